// The program under a low descriptor limit, beside a crowd that opens
// connections faster than they close: every socket counts until it is
// closed, the crowd never takes the descriptors the program needs for
// itself, and clients of other addresses are served all along.

#include "DaemonProcess.h"

#include <utils/DescriptorLimit.h>

#include <common/FreePort.h>
#include <common/SlowReaderSocket.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

// Opens `perSecond` connections a second from 127.0.0.1 that never send
// anything and are never closed by it while they are younger than `keepMs`
// (longer than the program waits for a peer to end its side), until stopped.
class SilentCrowd
{
public:
	SilentCrowd(quint16 port, int perSecond, int keepMs)
		: _thread([this, port, perSecond, keepMs]() { run(port, perSecond, keepMs); })
	{
	}
	~SilentCrowd() { stop(); }

	void stop()
	{
		_stop = true;
		if (_thread.joinable())
			_thread.join();
	}

	int opened() const { return _opened; }

private:
	void run(quint16 port, int perSecond, int keepMs)
	{
		using Clock = std::chrono::steady_clock;
		std::deque<std::pair<Clock::time_point, int>> open;
		const Clock::time_point start = Clock::now();
		while (!_stop)
		{
			const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
			const long due = static_cast<long>(elapsedMs * perSecond / 1000);
			while (_opened < due && !_stop)
			{
				const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
				if (fd < 0)
					break;
				sockaddr_in server{};
				server.sin_family = AF_INET;
				server.sin_port = htons(port);
				server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
				open.emplace_back(Clock::now(), fd);
				++_opened;
			}
			while (!open.empty() && Clock::now() - open.front().first > std::chrono::milliseconds(keepMs))
			{
				::close(open.front().second);
				open.pop_front();
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		for (const auto& [since, fd] : open)
			::close(fd);
	}

	std::atomic<bool> _stop{ false };
	std::atomic<int> _opened{ 0 };
	std::thread _thread;
};

// The descriptors the process holds now; -1 when it is gone.
int descriptorsOf(qint64 pid)
{
	QDir dir(QStringLiteral("/proc/%1/fd").arg(pid));
	if (!dir.exists())
		return -1;
	return static_cast<int>(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// The heartbeat of the web server, asked from 127.0.0.2.
bool heartBeatFromAnotherAddress(quint16 port)
{
	QTcpSocket client;
	if (!client.bind(QHostAddress(QStringLiteral("127.0.0.2"))))
		return false;
	client.connectToHost(QHostAddress::LocalHost, port);
	if (!client.waitForConnected(PROCESS_TIMEOUT_MS))
		return false;
	client.write("GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
	QByteArray reply;
	QDeadlineTimer deadline(PROCESS_TIMEOUT_MS);
	// a loaded machine may take longer than a second to answer: only the
	// deadline, or the server's close, ends the wait
	while (!reply.contains("alive") && !deadline.hasExpired())
	{
		if (!client.waitForReadyRead(200) && client.state() != QAbstractSocket::ConnectedState)
			break;
		reply += client.readAll();
	}
	reply += client.readAll();
	return reply.startsWith("HTTP/1.1 200") && reply.contains("alive");
}

class DescriptorCrowdTest : public ::testing::Test
{
protected:
	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }

	QTemporaryDir _userData;
	ProgramCopy _program;
};

} // namespace

// One address opens 300 connections a second to the web server for 20 s and
// neither sends nor closes any, with the program's descriptor limit at
// 1,024: the program lives, the reserve of descriptors stays free, the web
// server holds no more than its share, another address is served all along,
// and the program ends on SIGTERM with code 0. (Before, the connections that
// gave way were not counted while they closed: their descriptors filled the
// limit within seconds and the program ended when a thread needed one.)
TEST_F(DescriptorCrowdTest, SilentConnectionsFasterThanTheyCloseLeaveTheProgramItsDescriptors)
{
	constexpr qint64 kLimit = 1024;
	// the crowd's own sockets, up to 300 a second for 12 s
	struct rlimit own {};
	ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
	own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 8192));
	::setrlimit(RLIMIT_NOFILE, &own);
	const int keepMs = static_cast<int>(std::min<qint64>(12000, (static_cast<qint64>(own.rlim_cur) - 256) * 1000 / 300));

	const quint16 webPort = testsupport::freePort();
	ASSERT_TRUE(QDir().mkpath(userData() + QStringLiteral("/db")));
	changeStoredSetting(userData() + QStringLiteral("/db/orvexium.db"), true, settings::type::webConfig,
		{ { "port", webPort }, { "sslPort", testsupport::freePort() } });
	DaemonProcess daemon(QStringLiteral("prlimit"),
		{ QStringLiteral("--nofile=%1:%1").arg(kLimit), _program.path(), QStringLiteral("--verbose"),
			QStringLiteral("--userdata"), userData() });
	ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("on port: %1").arg(webPort))) << daemon.out().toStdString();
	ASSERT_TRUE(heartBeatFromAnotherAddress(webPort));
	const int before = descriptorsOf(daemon.pid());
	ASSERT_GT(before, 0);

	int most = before;
	int probes = 0;
	int served = 0;
	{
		SilentCrowd crowd(webPort, 300, keepMs);
		QElapsedTimer running;
		running.start();
		while (running.elapsed() < 20000 && daemon.isRunning())
		{
			served += heartBeatFromAnotherAddress(webPort) ? 1 : 0;
			++probes;
			for (int i = 0; i < 4; ++i)
			{
				most = std::max(most, descriptorsOf(daemon.pid()));
				QThread::msleep(100);
			}
		}
		ASSERT_TRUE(daemon.isRunning()) << daemon.out().toStdString() << daemon.err().toStdString();
		EXPECT_GT(crowd.opened(), 3000);
	}

	std::cout << "descriptors before the crowd " << before << ", at most " << most << "; another address served " << served
			  << " of " << probes << " times" << std::endl;
	EXPECT_EQ(served, probes);
	EXPECT_LE(most, kLimit - DescriptorLimit::reserveOf(kLimit)) << "before the crowd: " << before;
	EXPECT_LE(most - before, DescriptorLimit::serverShareOf(kLimit)) << "before the crowd: " << before;

	daemon.signal(SIGTERM);
	EXPECT_TRUE(daemon.waitForFinished(60000));
	EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(daemon.exitCode(), 0) << daemon.err().toStdString();
}
