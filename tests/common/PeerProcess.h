#pragma once

// A QProcess for the peers a test starts (brokers, DTLS and HTTP servers, X
// servers, bus daemons, browsers and their drivers) that ends with the test,
// also when the test fails, crashes or is killed by the runner's time-out:
// - the program leads a process group of its own, and this object ends the
//   whole group when it goes (SIGTERM, SIGKILL to what is left after a
//   grace time), so what the peer started itself goes with it;
// - between fork and exec the child asks for SIGTERM when the thread that
//   started it ends (PR_SET_PDEATHSIG; start peers from a thread that lives
//   as long as they do), and does not start at all when that thread's
//   process is gone already;
// - one watchdog process per test program knows the groups still running.
//   When the program ends without ending them (SIGKILL, an abort), the end
//   of its connection to the watchdog makes the watchdog end them, the
//   helpers of a peer included. Its output goes to /dev/null, so it never
//   holds the test runner's output open.
// Free of GoogleTest, so that the benchmarks can use it too.
//
//     testsupport::PeerProcess broker;     // instead of QProcess
//     broker.start("mosquitto", {...});    // as QProcess::start
//     broker.endGroup();                   // or let it go out of scope

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <mutex>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace peerprocess_detail {

// Reads "+ <group>" and "- <group>" lines; at the end of its input (the test
// program is gone) it ends the groups it still knows: SIGTERM, then SIGKILL.
// (Plain literals: a raw string with quotes in it confuses moc in the files
// that include this.)
constexpr const char* kWatchdogScript =
	"groups=' '\n"
	"while read -r op group; do\n"
	"\tcase \"$op\" in\n"
	"\t+) groups=\"$groups$group \" ;;\n"
	"\t-) case \"$groups\" in *\" $group \"*) groups=\"${groups%% \"$group\" *} ${groups#* \"$group\" }\" ;; esac ;;\n"
	"\tesac\n"
	"done\n"
	"set -- $groups\n"
	"[ $# -eq 0 ] && exit 0\n"
	"for group; do kill -s TERM -- \"-$group\" 2>/dev/null; done\n"
	"sleep 2\n"
	"for group; do kill -s KILL -- \"-$group\" 2>/dev/null; done\n";

class Watchdog
{
public:
	static Watchdog& instance()
	{
		static Watchdog watchdog;
		return watchdog;
	}

	void add(pid_t group) { tell('+', group); }
	void remove(pid_t group) { tell('-', group); }

private:
	Watchdog()
	{
		// A socket rather than a pipe: a write to a watchdog that is gone
		// fails with an error instead of raising SIGPIPE in the test.
		int ends[2];
		if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
			return;

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_adddup2(&actions, 1, 2);
		posix_spawnattr_t attributes;
		posix_spawnattr_init(&attributes);
		// a group of its own: a signal to the test's group does not reach it
		posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
		posix_spawnattr_setpgroup(&attributes, 0);
		// nothing blocked, and the usual signals with their usual effect
		sigset_t set;
		sigemptyset(&set);
		posix_spawnattr_setsigmask(&attributes, &set);
		sigaddset(&set, SIGTERM);
		sigaddset(&set, SIGINT);
		sigaddset(&set, SIGHUP);
		sigaddset(&set, SIGPIPE);
		posix_spawnattr_setsigdefault(&attributes, &set);

		// posix_spawn does not write to its arguments
		char* arguments[] = { const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kWatchdogScript),
			nullptr };
		pid_t pid = 0;
		const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environ);
		posix_spawn_file_actions_destroy(&actions);
		posix_spawnattr_destroy(&attributes);
		::close(ends[1]);
		if (spawned != 0)
		{
			::close(ends[0]);
			return;
		}
		_socket = ends[0];
	}

	// Left open on purpose: it closes when the program ends, however it ends.
	~Watchdog() = default;

	void tell(char what, pid_t group)
	{
		if (group <= 0)
			return;
		std::lock_guard<std::mutex> lock(_mutex);
		if (_socket < 0)
			return;
		char line[32];
		const int length = std::snprintf(line, sizeof(line), "%c %d\n", what, int(group));
		(void)::send(_socket, line, size_t(length), MSG_NOSIGNAL);
	}

	std::mutex _mutex;
	int _socket = -1;
};

} // namespace peerprocess_detail

class PeerProcess : public QProcess
{
public:
	// How long a peer may take to end on SIGTERM before it is killed.
	static constexpr int kGraceMs = 5000;

	explicit PeerProcess(QObject* parent = nullptr)
		: QProcess(parent)
	{
		const pid_t parentPid = ::getpid();
		// In the child, between fork and exec: only calls that are safe there.
		setChildProcessModifier([parentPid]() {
			::setpgid(0, 0);
			::prctl(PR_SET_PDEATHSIG, SIGTERM);
			// the test went before the request took hold: nobody would end this peer
			if (::getppid() != parentPid)
				::_exit(127);
		});
	}

	~PeerProcess() override { endGroup(); }

	PeerProcess(const PeerProcess&) = delete;
	PeerProcess& operator=(const PeerProcess&) = delete;

	// As QProcess::start; what is left of an earlier start goes first, and
	// the new group is made known to the watchdog.
	void start(const QString& program, const QStringList& arguments = {}, OpenMode mode = ReadWrite)
	{
		endGroup();
		QProcess::start(program, arguments, mode);
		remember();
	}
	void start(OpenMode mode = ReadWrite)
	{
		endGroup();
		QProcess::start(mode);
		remember();
	}

	// The process group of the last start (the program's process id), 0 before.
	pid_t group() const { return _group; }

	// Ends the program and everything in its group: SIGTERM, and SIGKILL
	// after `graceMs` when the program is still there; then SIGKILL to what
	// it left behind. Waits for the program.
	//
	// The group is signalled only while its leader is not reaped (running,
	// or ended and not yet waited for): until then the leader's number names
	// no other process or group. The program is reaped afterwards.
	void endGroup(int graceMs = kGraceMs)
	{
		if (_group <= 0)
			return;
		if (state() != QProcess::NotRunning)
		{
			::kill(-_group, SIGTERM);
			if (!leaderEndsWithin(graceMs))
			{
				::kill(-_group, SIGKILL);
				leaderEndsWithin(graceMs);
			}
			// what the program left behind, while its number is still its own
			::kill(-_group, SIGKILL);
			waitForFinished(graceMs);
		}
		else
		{
			killLeftBehind(_group);
		}
		peerprocess_detail::Watchdog::instance().remove(_group);
		_group = 0;
	}

	// Ends the group at once with SIGKILL, as a crash would; waits for the program.
	void killGroup()
	{
		if (_group <= 0)
			return;
		if (state() != QProcess::NotRunning)
		{
			::kill(-_group, SIGKILL);
			waitForFinished(kGraceMs);
		}
		else
		{
			killLeftBehind(_group);
		}
		peerprocess_detail::Watchdog::instance().remove(_group);
		_group = 0;
	}

private:
	void remember()
	{
		_group = static_cast<pid_t>(processId());
		peerprocess_detail::Watchdog::instance().add(_group);
	}

	// Waits up to `ms` for the leader to end, without reaping it; true when it did.
	bool leaderEndsWithin(int ms) const
	{
		for (int waited = 0;; waited += 5)
		{
			siginfo_t info{};
			const int result = ::waitid(P_PID, static_cast<id_t>(_group), &info, WEXITED | WNOHANG | WNOWAIT);
			// ECHILD: reaped already (it cannot be anything but ended)
			if ((result == 0 && info.si_pid == _group) || (result != 0 && errno == ECHILD))
				return true;
			if (waited >= ms)
				return false;
			::usleep(5000);
		}
	}

	// The program ended and was reaped before the group was ended: its number
	// may name a new process (and group) now. What it left behind keeps the
	// number from being given again, so while no process has that number the
	// members of the group are the program's own; each one is signalled
	// through a handle that holds it, after its group is read once more.
	static void killLeftBehind(pid_t group)
	{
		if (::access(QByteArray("/proc/" + QByteArray::number(group)).constData(), F_OK) == 0)
			return;
		const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
		for (const QString& entry : entries)
		{
			bool number = false;
			const pid_t pid = static_cast<pid_t>(entry.toInt(&number));
			if (!number || pid <= 0 || groupOf(pid) != group)
				continue;
			const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
			if (handle < 0)
				continue;
			if (groupOf(pid) == group)
				(void)::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
			::close(handle);
		}
	}

	// The process group of a process, from /proc; -1 when it is gone.
	static pid_t groupOf(pid_t pid)
	{
		QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
		if (!stat.open(QIODevice::ReadOnly))
			return -1;
		const QByteArray line = stat.read(4096);
		// "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses
		const qsizetype end = line.lastIndexOf(')');
		if (end < 0)
			return -1;
		const QList<QByteArray> fields = line.mid(end + 2).split(' ');
		return fields.size() > 2 ? static_cast<pid_t>(fields.at(2).toInt()) : -1;
	}

	pid_t _group = 0;
};

} // namespace testsupport
