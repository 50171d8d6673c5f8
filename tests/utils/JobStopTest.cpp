// The waits of a job whose stop is requested end at once, whatever they wait
// for, and answer as waits whose time ran out; until then, and in a thread
// without a stop flag, they answer as the Qt waits they stand for. A job's
// deadline tells it what is left of its time.

#include <gtest/gtest.h>

#include <utils/JobStop.h>

#include <common/WaitFor.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using testsupport::waitFor;

namespace {

// Far longer than any wait of a test: a wait that ends was cut or answered.
constexpr int kLongMs = 600000;

// Runs `wait` in a thread of its own with a stop flag bound to it.
class Job
{
public:
	explicit Job(std::function<bool()> wait)
		: _flag(std::make_shared<std::atomic<bool>>(false))
	{
		_thread = std::thread([this, wait = std::move(wait)]() {
			const JobStop::Scope scope(_flag);
			_waiting.store(true);
			_answer.store(wait());
			_ended.store(true);
		});
	}

	~Job()
	{
		stop();
		_thread.join();
	}

	Job(const Job&) = delete;
	Job& operator=(const Job&) = delete;

	bool waiting() const { return _waiting.load(); }
	void stop() { _flag->store(true); }
	bool ended() const { return _ended.load(); }
	bool answer() const { return _answer.load(); }

private:
	JobStop::Flag _flag;
	std::atomic<bool> _waiting{ false };
	std::atomic<bool> _ended{ false };
	std::atomic<bool> _answer{ true };
	std::thread _thread;
};

// A TCP server on loopback that takes connections and never answers.
struct SilentServer
{
	SilentServer() { EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }
	quint16 port() const { return server.serverPort(); }
	QTcpServer server;
};

struct StoppedWait
{
	const char* name;
	std::function<bool(quint16 silentPort)> wait;
};

} // namespace

TEST(JobStop, EveryWaitOfAStoppedJobEndsAtOnceAsOneWhoseTimeRanOut)
{
	const StoppedWait waits[] = {
		{ "sleep", [](quint16) { return JobStop::sleep(kLongMs); } },
		{ "semaphore", [](quint16) {
			 QSemaphore never;
			 return JobStop::tryAcquire(never, kLongMs);
		 } },
		{ "semaphore without a limit", [](quint16) {
			 QSemaphore never;
			 return JobStop::tryAcquire(never, -1);
		 } },
		{ "UDP datagram", [](quint16) {
			 QUdpSocket socket;
			 return socket.bind(QHostAddress::LocalHost, 0) && JobStop::waitForReadyRead(socket, kLongMs);
		 } },
		{ "TCP reply", [](quint16 port) {
			 QTcpSocket socket;
			 socket.connectToHost(QHostAddress::LocalHost, port);
			 return socket.waitForConnected(kLongMs) && JobStop::waitForReadyRead(socket, kLongMs);
		 } },
		{ "TCP connection", [](quint16) {
			 QTcpServer server;
			 bool timedOut = false;
			 const bool arrived =
				 server.listen(QHostAddress::LocalHost, 0) && JobStop::waitForNewConnection(server, kLongMs, &timedOut);
			 return arrived || !timedOut;
		 } },
		{ "events", [](quint16) {
			 JobStop::serveEvents(kLongMs);
			 return false;
		 } },
	};

	SilentServer silent;
	for (const StoppedWait& stopped : waits)
	{
		SCOPED_TRACE(stopped.name);
		const quint16 port = silent.port();
		Job job([&stopped, port]() { return stopped.wait(port); });
		ASSERT_TRUE(waitFor([&job]() { return job.waiting(); }));
		EXPECT_FALSE(job.ended());
		job.stop();
		EXPECT_TRUE(waitFor([&job]() { return job.ended(); })) << "the wait went on after the stop";
		EXPECT_FALSE(job.answer());
	}
}

// A stop requested before the job waits cuts its waits as well: none of them begins.
TEST(JobStop, AJobStoppedBeforeItWaitsDoesNotWait)
{
	auto flag = std::make_shared<std::atomic<bool>>(true);
	const JobStop::Scope scope(flag);
	EXPECT_TRUE(JobStop::isBound());
	EXPECT_TRUE(JobStop::requested());
	EXPECT_FALSE(JobStop::sleep(kLongMs));
	QSemaphore available(1);
	EXPECT_FALSE(JobStop::tryAcquire(available, kLongMs));
	EXPECT_EQ(available.available(), 1) << "a stopped job took what it waited for";
}

TEST(JobStop, UntilTheStopTheWaitsAnswerAsTheirQtCounterparts)
{
	SilentServer listening;
	// a peer that answers once, then closes
	QObject::connect(&listening.server, &QTcpServer::newConnection, [&listening]() {
		while (QTcpSocket* peer = listening.server.nextPendingConnection())
		{
			QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer]() {
				peer->readAll();
				peer->write("answer\n");
				peer->disconnectFromHost();
			});
		}
	});
	const quint16 port = listening.port();
	auto released = std::make_shared<QSemaphore>();

	Job job([port, released]() {
		QTcpSocket socket;
		socket.connectToHost(QHostAddress::LocalHost, port);
		if (!socket.waitForConnected(kLongMs))
			return false;
		socket.write("question\n");
		if (!JobStop::waitForBytesWritten(socket, kLongMs) || !JobStop::waitForReadyRead(socket, kLongMs)
			|| socket.readAll() != "answer\n")
			return false;
		// the peer's end ends the wait for more, long before its time
		if (JobStop::waitForReadyRead(socket, kLongMs) && !socket.readAll().isEmpty())
			return false;
		return JobStop::tryAcquire(*released, kLongMs) && !JobStop::requested();
	});
	ASSERT_TRUE(waitFor([&job]() { return job.waiting(); }));
	released->release();
	EXPECT_TRUE(waitFor([&job]() { return job.ended(); }));
	EXPECT_TRUE(job.answer());
}

TEST(JobStop, WithoutAFlagAWaitIsAsLongAsAsked)
{
	EXPECT_FALSE(JobStop::isBound());
	EXPECT_FALSE(JobStop::requested());
	EXPECT_TRUE(JobStop::sleep(1));
	QSemaphore none;
	EXPECT_FALSE(JobStop::tryAcquire(none, 1));
	QUdpSocket socket;
	ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
	EXPECT_FALSE(JobStop::waitForReadyRead(socket, 1));
	EXPECT_EQ(socket.error(), QAbstractSocket::SocketTimeoutError);
}

// What a job has left of its time is counted from its deadline, less what it
// keeps back, and never more than the wait asked; a thread whose job has no
// deadline (or no job) waits as long as asked. A scope gives the thread the
// deadline it had back when it ends.
TEST(JobStop, AJobsDeadlineLeavesWhatIsLeftOfItsTime)
{
	struct Case
	{
		const char* name;
		// the job's deadline from now; -1: none
		int deadlineMs;
		int askedMs;
		int keepMs;
		// what is left: at least, at most
		int least;
		int most;
	};
	// the time the checks themselves take on a loaded machine
	constexpr int kSlackMs = 1000;
	const Case cases[] = {
		{ "no deadline: as asked", -1, 500, 100, 500, 500 },
		{ "no deadline, no limit", -1, -1, 100, -1, -1 },
		{ "the wait ends first", 60000, 500, 100, 500, 500 },
		{ "the deadline ends first", 3000, 60000, 1000, 2000 - kSlackMs, 2000 },
		{ "no limit: up to the deadline", 3000, -1, 0, 3000 - kSlackMs, 3000 },
		{ "more kept than is left", 3000, 60000, 5000, 0, 0 },
		{ "a deadline passed", 0, 500, 0, 0, 0 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const QDeadlineTimer deadline =
			c.deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(c.deadlineMs);
		const JobStop::Scope scope(std::make_shared<std::atomic<bool>>(false), deadline);
		const int left = JobStop::remaining(c.askedMs, c.keepMs);
		EXPECT_GE(left, c.least);
		EXPECT_LE(left, c.most);
	}

	const QDeadlineTimer outer(60000);
	const JobStop::Scope job(std::make_shared<std::atomic<bool>>(false), outer);
	{
		const JobStop::Scope inner(std::make_shared<std::atomic<bool>>(false), QDeadlineTimer(0));
		EXPECT_EQ(JobStop::remaining(500), 0);
	}
	EXPECT_EQ(JobStop::deadline(), outer);
	EXPECT_EQ(JobStop::remaining(500), 500);
}
