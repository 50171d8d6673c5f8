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
#include <sys/types.h>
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
	void endGroup(int graceMs = kGraceMs)
	{
		if (_group <= 0)
			return;
		if (state() != QProcess::NotRunning)
		{
			::kill(-_group, SIGTERM);
			if (!waitForFinished(graceMs))
			{
				::kill(-_group, SIGKILL);
				waitForFinished(graceMs);
			}
		}
		// While a member lives, the group's number is not given to another
		// process, so this reaches only what the program left behind.
		::kill(-_group, SIGKILL);
		peerprocess_detail::Watchdog::instance().remove(_group);
		_group = 0;
	}

	// Ends the group at once with SIGKILL, as a crash would; waits for the program.
	void killGroup()
	{
		if (_group <= 0)
			return;
		::kill(-_group, SIGKILL);
		if (state() != QProcess::NotRunning)
			waitForFinished(kGraceMs);
		peerprocess_detail::Watchdog::instance().remove(_group);
		_group = 0;
	}

private:
	void remember()
	{
		_group = static_cast<pid_t>(processId());
		peerprocess_detail::Watchdog::instance().add(_group);
	}

	pid_t _group = 0;
};

} // namespace testsupport
