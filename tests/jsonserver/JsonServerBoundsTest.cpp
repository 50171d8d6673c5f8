// What the JSON TCP server holds for its clients is bounded: the replies a
// client leaves unread (a log stream drops lines first), the number of
// clients in all and from one address, and (through TCP keep-alive) the time
// a vanished client keeps its connection. Real clients on loopback.

#include "JsonServerFixture.h"

#include <jsonserver/JsonClientConnection.h>

#include <utils/ClientLimits.h>
#include <utils/PeerLogKind.h>
#include <utils/TcpKeepAlive.h>

#include <common/HeapPeak.h>
#include <common/PartialBodySender.h>
#include <common/SlowReaderSocket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

// The WARNING lines of every logger, as the log relay passes them on in the
// main thread (the test's waits run its events).
class LoggedWarnings
{
public:
	LoggedWarnings()
		: _relay(LoggerManager::getInstance())
	{
		QObject::connect(_relay.get(), &LoggerManager::newLogMessage, &_receiver, [this](const Logger::T_LOG_MESSAGE& message) {
			if (message.level == Logger::WARNING)
				_lines.append(message.message);
		});
	}

	bool waitFor(const QRegularExpression& pattern)
	{
		return testsupport::waitFor([&]() { return !_lines.filter(pattern).isEmpty(); });
	}

	QString text() const { return _lines.join(QLatin1Char('\n')); }

private:
	std::shared_ptr<LoggerManager> _relay;
	QObject _receiver;
	QStringList _lines;
};

// A client on a plain non-blocking socket that sends requests and never reads.
// Its receive buffer is made as small as the kernel allows, so the replies
// back up into the server after a few kilobytes rather than megabytes.
class NonReadingClient
{
public:
	explicit NonReadingClient(quint16 port)
		: _fd(testsupport::connectWithSmallestReceiveBuffer(port))
	{
		_connected = _fd >= 0 && ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK) == 0;
		sockaddr_in local{};
		socklen_t length = sizeof(local);
		if (_connected && ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
			_localPort = ntohs(local.sin_port);
	}

	~NonReadingClient() { ::close(_fd); }

	NonReadingClient(const NonReadingClient&) = delete;
	NonReadingClient& operator=(const NonReadingClient&) = delete;

	bool connected() const { return _connected; }

	quint16 localPort() const { return _localPort; }

	// Writes whole copies of `requests` for as long as the socket takes them
	// without blocking. False once the server has closed the connection.
	bool send(const QByteArray& requests)
	{
		while (true)
		{
			if (_pending.isEmpty())
				_pending = requests;
			const ssize_t written = ::send(_fd, _pending.constData(), static_cast<size_t>(_pending.size()), MSG_NOSIGNAL);
			if (written < 0)
				return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
			_sent += written;
			_pending.remove(0, written);
		}
	}

	qint64 sent() const { return _sent; }

private:
	int _fd;
	bool _connected = false;
	quint16 _localPort = 0;
	QByteArray _pending;
	qint64 _sent = 0;
};

class JsonServerBoundsTest : public ::testing::Test
{
protected:
	JsonServerBoundsTest()
		: server(freePort())
	{
	}

	// Asks "help" and checks that the reply to exactly this request comes back.
	static bool answers(LineClient& client, int tan)
	{
		client.send(QStringLiteral("{\"command\":\"help\",\"tan\":%1}\n").arg(tan).toUtf8());
		const std::optional<QJsonObject> reply = client.reply();
		return reply.has_value() && reply->value("command").toString() == "help" && reply->value("tan").toInt() == tan
			&& reply->value("success").toBool();
	}

	ServerInThread server;
};

} // namespace

// A client that sends requests and never reads their replies is no longer
// read once its replies wait beyond a small bound; another client is served
// all along and afterwards.
TEST_F(JsonServerBoundsTest, ClientThatNeverReadsIsNotRead)
{
	LineClient reader;
	ASSERT_TRUE(reader.connectTo(server.port()));
	NonReadingClient flooder(server.port());
	ASSERT_TRUE(flooder.connected());

	QByteArray requests;
	for (int i = 0; i < 100; ++i)
		requests += "{\"command\":\"help\",\"tan\":7}\n";
	const qint64 halfway = 512 * 1024;
	ASSERT_TRUE(waitFor([&]() { return !flooder.send(requests) || flooder.sent() > halfway; }));
	EXPECT_TRUE(answers(reader, 1)) << "served while the replies of another client pile up";

	// it is not read while its replies wait: its requests stay in the
	// kernel's buffers until its sending stalls, and it costs nothing more
	EXPECT_TRUE(waitFor([&]() {
		const qint64 before = flooder.sent();
		return flooder.send(requests) && flooder.sent() == before;
	}, 3 * kWaitMs)) << flooder.sent() << " bytes of requests sent";
	EXPECT_TRUE(answers(reader, 2));
}

namespace {

// A client with a receive buffer of 64 KiB that reads its replies at a
// steady pace, whatever the server writes.
class PacedReader
{
public:
	PacedReader(quint16 port, qint64 bytesPerSecond)
		: _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
		, _bytesPerSecond(bytesPerSecond)
	{
		const int receiveBuffer = 64 * 1024;
		::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
		sockaddr_in server{};
		server.sin_family = AF_INET;
		server.sin_port = htons(port);
		server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		_connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0
			&& ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK) == 0;
	}
	~PacedReader() { ::close(_fd); }

	PacedReader(const PacedReader&) = delete;
	PacedReader& operator=(const PacedReader&) = delete;

	bool connected() const { return _connected; }

	// Sends all of `bytes`; false when the connection fails.
	bool send(const QByteArray& bytes)
	{
		qsizetype sent = 0;
		return waitFor([&]() {
			const ssize_t written = ::send(_fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
			if (written > 0)
				sent += written;
			return sent == bytes.size() || (written < 0 && errno != EAGAIN && errno != EINTR);
		}) && sent == bytes.size();
	}

	// Reads what the pace allows by now; the replies complete so far.
	const QList<QJsonObject>& read()
	{
		if (!_clock.isValid())
			_clock.start();
		char buffer[16384];
		qint64 allowed = _clock.elapsed() * _bytesPerSecond / 1000 - _consumed;
		while (allowed > 0)
		{
			const ssize_t got = ::recv(_fd, buffer, static_cast<size_t>(std::min<qint64>(allowed, sizeof(buffer))), 0);
			if (got <= 0)
				break;
			_consumed += got;
			allowed -= got;
			_pending.append(buffer, got);
		}
		qsizetype end = 0;
		while ((end = _pending.indexOf('\n')) >= 0)
		{
			_replies.append(QJsonDocument::fromJson(_pending.left(end)).object());
			_pending.remove(0, end + 1);
		}
		return _replies;
	}

private:
	int _fd;
	bool _connected = false;
	qint64 _bytesPerSecond;
	QElapsedTimer _clock;
	qint64 _consumed = 0;
	QByteArray _pending;
	QList<QJsonObject> _replies;
};

} // namespace

// A client that sends many requests at once and reads steadily through a
// small receive buffer falls behind the server, is held back, and is read on
// as it takes its replies: every request is answered, in order.
TEST_F(JsonServerBoundsTest, AClientThatReadsIsAnsweredEveryRequest)
{
	struct Case
	{
		const char* command;
		int requests;
	};
	for (const Case& c : { Case{ "{\"command\":\"config\",\"subcommand\":\"getschema\",\"tan\":%1}\n", 60 },
			 Case{ "{\"command\":\"serverinfo\",\"tan\":%1}\n", 200 } })
	{
		SCOPED_TRACE(c.command);
		PacedReader client(server.port(), 3 * 1000 * 1000);
		ASSERT_TRUE(client.connected());
		QByteArray requests;
		for (int tan = 0; tan < c.requests; ++tan)
			requests += QString::fromLatin1(c.command).arg(tan).toUtf8();
		ASSERT_TRUE(client.send(requests));

		ASSERT_TRUE(waitFor([&]() { return client.read().size() >= c.requests; }, 6 * kWaitMs))
			<< client.read().size() << " of " << c.requests << " answered";
		const QList<QJsonObject>& replies = client.read();
		ASSERT_EQ(replies.size(), c.requests);
		for (int tan = 0; tan < c.requests; ++tan)
		{
			EXPECT_EQ(replies[tan].value("tan").toInt(), tan);
			EXPECT_TRUE(replies[tan].value("success").toBool()) << tan;
		}
	}
}

// Every client socket probes its peer after a minute of silence, five times
// ten seconds apart, so a vanished client is found while an idle one stays.
TEST_F(JsonServerBoundsTest, KeepAliveOnClientSockets)
{
	LineClient overIPv4;
	ASSERT_TRUE(overIPv4.connectTo(server.port()));
	LineClient overIPv6;
	ASSERT_TRUE(overIPv6.connectTo(server.port(), QHostAddress(), QHostAddress::LocalHostIPv6));

	for (LineClient* client : { &overIPv4, &overIPv6 })
	{
		// answered: the server has set the socket up
		ASSERT_TRUE(answers(*client, 3));
		const ServerEnd end(server.port(), client->localPort());
		ASSERT_TRUE(end.found());

		struct Option
		{
			int level;
			int name;
			const char* text;
			int expected;
		};
		const Option options[] = {
			{ SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1 },
			{ IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", 60 },
			{ IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", 10 },
			{ IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", 5 },
		};
		for (const Option& option : options)
		{
			int value = -1;
			socklen_t length = sizeof(value);
			ASSERT_EQ(::getsockopt(end.descriptor(), option.level, option.name, &value, &length), 0) << option.text;
			EXPECT_EQ(value, option.expected) << option.text << " of client port " << client->localPort();
		}
	}
}

// A socket that does not take the options is reported with the option and the
// reason, not as success.
TEST(TcpKeepAlive, FailureNamesOptionAndReason)
{
	QString error;
	EXPECT_FALSE(TcpKeepAlive::enable(-1, error));
	EXPECT_EQ(error, "SO_KEEPALIVE 1: " + qt_error_string(EBADF));

	// a datagram socket takes SO_KEEPALIVE but none of TCP's own options
	const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(udp, 0);
	EXPECT_FALSE(TcpKeepAlive::enable(udp, error));
	EXPECT_TRUE(error.startsWith("TCP_KEEPIDLE 60: ")) << error.toStdString();
	::close(udp);
}

// At most 256 clients at once, all of which have spoken: the request of a
// newcomer of an address that holds its 32 is refused at once, answered with
// the reason, with a warning that names it (nobody of another address is
// closed for it); one of an address holding
// none (here over IPv6) is served in the place of the longest idle client,
// and a client that leaves makes room for the next one of its address. The
// bound holds all along.
TEST_F(JsonServerBoundsTest, AtMost256Clients)
{
	LoggedWarnings warnings;
	std::vector<std::unique_ptr<LineClient>> clients;
	for (int i = 0; i < 256; ++i)
	{
		// at most 32 from one address
		clients.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(clients.back()->connectTo(server.port(), QHostAddress(QString("127.0.0.%1").arg(1 + i / 32))))
			<< "client " << i;
		ASSERT_TRUE(answers(*clients.back(), i)) << "client " << i;
	}

	LineClient refused;
	ASSERT_TRUE(refused.connectTo(server.port(), QHostAddress("127.0.0.1")));
	refused.send("{\"command\":\"help\",\"tan\":1}\n");
	// answered with the reason, then closed
	const std::optional<QJsonObject> refusal = refused.reply();
	ASSERT_TRUE(refusal.has_value());
	EXPECT_FALSE(refusal->value("success").toBool());
	EXPECT_EQ(refusal->value("error").toString(),
		"32 connections from 127.0.0.1 are open, no more are allowed; the connection is closed");
	EXPECT_TRUE(refused.waitClosed());
	EXPECT_TRUE(warnings.waitFor(QRegularExpression(
		QStringLiteral("^Client 127\\.0\\.0\\.1:%1 refused: 32 connections from 127\\.0\\.0\\.1 are open, no more are allowed$")
			.arg(refused.localPort()))))
		<< warnings.text().toStdString();

	// the longest idle is the first client, once it has been idle for a while
	const ServerEnd first(server.port(), clients.front()->localPort());
	ASSERT_TRUE(first.found());
	std::unique_ptr<LineClient> overIPv6;
	ASSERT_TRUE(waitFor([&]() {
		overIPv6 = std::make_unique<LineClient>();
		return overIPv6->connectTo(server.port(), QHostAddress(), QHostAddress::LocalHostIPv6) && answers(*overIPv6, 2);
	}));
	EXPECT_TRUE(clients.front()->waitClosed());
	EXPECT_TRUE(waitFor([&]() { return !first.isOpen(); }));

	// the server closes its end of a leaving client's connection and forgets
	// the client in one go in its thread; a newcomer is only looked at after
	const ServerEnd leaving(server.port(), clients[1]->localPort());
	ASSERT_TRUE(leaving.found());
	clients[1]->socket().disconnectFromHost();
	ASSERT_TRUE(waitFor([&]() { return !leaving.isOpen(); }));
	LineClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), QHostAddress("127.0.0.1")));
	EXPECT_TRUE(answers(newcomer, 300));

	for (size_t i = 2; i < clients.size(); i += 51)
		EXPECT_TRUE(answers(*clients[i], 400 + static_cast<int>(i))) << "client " << i;
}

// 300 silent connections from one address: it holds at most 32 of the room
// where connections wait for their first request (clients may stay silent
// for long, but its newest take the spots of its oldest), with one warning
// for the burst; a client from another address is served, and the silent
// ones kept are served once they speak. (The kernel hands silent
// connections over after a second, in the order of its timers rather than
// of the connects, so which 32 are the newest is the server's to see.)
TEST_F(JsonServerBoundsTest, OnePeerCannotTakeEverySlot)
{
	LoggedWarnings warnings;
	std::vector<std::unique_ptr<LineClient>> silent;
	for (int i = 0; i < 300; ++i)
	{
		silent.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(silent.back()->connectTo(server.port(), QHostAddress("127.0.0.1"))) << i;
	}
	const auto closed = [&]() {
		return std::count_if(silent.begin(), silent.end(), [](const std::unique_ptr<LineClient>& client) {
			return client->socket().state() == QAbstractSocket::UnconnectedState;
		});
	};
	ASSERT_TRUE(waitFor([&]() { return closed() == 300 - 32; })) << closed();

	LineClient other;
	ASSERT_TRUE(other.connectTo(server.port(), QHostAddress("127.0.0.2")));
	EXPECT_TRUE(answers(other, 1));

	// the ones kept are served, however long they were silent
	int tan = 10;
	for (size_t i = 0; i < silent.size(); ++i)
	{
		if (silent[i]->socket().state() == QAbstractSocket::ConnectedState)
		{
			EXPECT_TRUE(answers(*silent[i], tan++)) << i;
		}
	}
	EXPECT_EQ(tan, 10 + 32);
	EXPECT_EQ(closed(), 300 - 32);

	EXPECT_TRUE(warnings.waitFor(QRegularExpression(
		"^Client 127\\.0\\.0\\.1:\\d+ closed for a newer one: 32 connections from 127\\.0\\.0\\.1 have not finished a request yet, no more are allowed$")))
		<< warnings.text().toStdString();
	EXPECT_EQ(warnings.text().count("have not finished a request yet"), 1) << warnings.text().toStdString();
}

// A client that streams the log and does not read is not closed for it: the
// stream drops lines while the client is behind, and once it has caught up a
// record in the stream says how many it missed; the lines after that come.
TEST_F(JsonServerBoundsTest, ALogStreamThatCannotKeepUpDropsLines)
{
	LineClient streaming;
	ASSERT_TRUE(streaming.connectTo(server.port()));
	streaming.send(QStringLiteral("{\"command\":\"authorize\",\"subcommand\":\"login\",\"password\":\"%1\",\"tan\":1}\n")
					   .arg(kInitialPassword)
					   .toUtf8());
	ASSERT_TRUE(streaming.reply().has_value());
	streaming.send("{\"command\":\"logging\",\"subcommand\":\"start\",\"tan\":2}\n");
	ASSERT_EQ(streaming.reply()->value("command").toString(), "logging-start");
	const ServerEnd end = *serverEndOf(server.port(), streaming.localPort());

	// the client reads nothing more: what the kernel holds for it fills up
	streaming.socket().setReadBufferSize(64 * 1024);
	Logger* flood = Logger::getInstance("LOGFLOOD");
	const QString filler(4096, QLatin1Char('f'));
	// 40 MiB of lines, far more than may wait for one client (warnings: the
	// daemon's log level lets no less through)
	for (int i = 0; i < 10000; ++i)
	{
		Warning(flood, "line %d %s", i, QSTRING_CSTR(filler));
		if (i % 100 == 0)
			QCoreApplication::processEvents();
	}
	// every line has reached the client's API object in the server's thread
	server.runInServerThread([]() {});
	ASSERT_TRUE(end.isOpen()) << "the client was closed for what its stream left waiting";

	// it reads again: the lines that were sent, then, once it has caught up,
	// the notice with the next line (the lines until then are dropped as well)
	streaming.socket().setReadBufferSize(0);
	qint64 dropped = 0;
	qint64 streamed = 0;
	int after = 0;
	ASSERT_TRUE(waitFor([&]() {
		while (streaming.socket().canReadLine())
		{
			const QJsonObject message = QJsonDocument::fromJson(streaming.socket().readLine()).object();
			for (const QJsonValue& value : message.value("result").toObject().value("messages").toArray())
			{
				const QString text = value.toObject().value("message").toString();
				const QRegularExpressionMatch match =
					QRegularExpression("^(\\d+) log lines dropped: the client does not read fast enough$").match(text);
				if (match.hasMatch())
				{
					dropped += match.captured(1).toLongLong();
					EXPECT_EQ(value.toObject().value("levelString").toString(), "WARNING");
				}
				else if (text.startsWith("line "))
				{
					++streamed;
				}
				else if (text.startsWith("after the flood"))
				{
					return true;
				}
			}
		}
		Warning(flood, "after the flood %d", after++);
		return false;
	}, 60000));
	EXPECT_GT(dropped, 0);
	EXPECT_GT(streamed, 0);
	// each line of the flood came or was counted (other loggers' lines may be among the dropped)
	EXPECT_GE(dropped + streamed, 10000);
}

// 60 connections from two addresses each send the start of a request and
// then 9.9 MB of a line they never end: what the server holds of lines not
// handled yet stays within its bound for all clients (the addresses holding
// the most above their share are closed first, then the asking one is
// answered with an error and closed), a client of a third address is
// served meanwhile, and the memory comes back once the crowd has gone.
TEST_F(JsonServerBoundsTest, UnfinishedLinesOfACrowdStayWithinTheBound)
{
	const int64_t before = testsupport::heapInUse();
	testsupport::HeapPeak peak;
	std::vector<std::unique_ptr<testsupport::PartialBodySender>> crowd;
	for (int i = 0; i < 60; ++i)
		crowd.push_back(std::make_unique<testsupport::PartialBodySender>(server.port(), 2 + i % 2,
			QByteArray(R"({"command":"sysinfo","pad":")"), 9'900'000));
	ASSERT_TRUE(waitFor([&]() {
		bool done = true;
		for (auto& sender : crowd)
			done = sender->pump() && done;
		return done;
	}, 120000));

	LineClient other;
	ASSERT_TRUE(other.connectTo(server.port(), QHostAddress("127.0.0.4")));
	EXPECT_TRUE(answers(other, 1));

	// Sent is not yet read: on a busy machine the kernel still holds megabytes
	// of each line when the last send returns. The server has dealt with the
	// crowd once it has read every byte of each connection it kept open.
	const auto readByServer = [&](testsupport::PartialBodySender& sender) {
		if (sender.closed())
			return true;
		int unsent = -1;
		int unread = -1;
		const testsupport::ServerEnd end(server.port(), testsupport::localPortOf(sender.descriptor()));
		return ::ioctl(sender.descriptor(), TIOCOUTQ, &unsent) == 0 && unsent == 0 && end.found()
			&& ::ioctl(end.descriptor(), FIONREAD, &unread) == 0 && unread == 0;
	};
	EXPECT_TRUE(waitFor([&]() {
		return std::all_of(crowd.begin(), crowd.end(), [&](const auto& sender) { return readByServer(*sender); });
	}, 60000));
	const auto open = [&]() {
		return std::count_if(crowd.begin(), crowd.end(), [](const auto& sender) { return !sender->closed(); });
	};
	// (a connection the server closed after its last read is seen closed a moment later)
	EXPECT_TRUE(waitFor([&]() { return open() <= JsonClientConnection::MAX_UNHANDLED_TOTAL / 9'000'000 + 1; }))
		<< open() << " connections of the crowd kept open";
	// the bound, and what one read may bring beyond it
	EXPECT_LT(peak.growth(), 2 * JsonClientConnection::MAX_UNHANDLED_TOTAL + (32 << 20));

	crowd.clear();
	EXPECT_TRUE(waitFor([&]() { return testsupport::heapInUse() - before < (int64_t(16) << 20); }))
		<< (testsupport::heapInUse() - before) / (1024 * 1024) << " MiB more than before";
}

// 15 addresses each send an unfinished line of 4,190,000 bytes, within their
// share of the bound of all lines being read, and then nothing: every one is
// answered with an error and closed once it brought less than 1 KiB a second
// over 10 s, so what they held is free, and a picture line of 5 MB from
// another address is answered with success.
TEST_F(JsonServerBoundsTest, LinesWhoseBytesStopFreeTheBound)
{
	LoggedWarnings warnings;
	const QByteArray start = R"({"command":"sysinfo","pad":")";
	std::vector<std::unique_ptr<testsupport::PartialBodySender>> idle;
	for (int i = 0; i < 15; ++i)
		idle.push_back(std::make_unique<testsupport::PartialBodySender>(server.port(), 20 + i, start, 4'190'000 - start.size()));
	ASSERT_TRUE(waitFor([&]() {
		bool done = true;
		for (auto& sender : idle)
			done = sender->pump() && done;
		return done;
	}, 60000));

	// (every byte is the server's within the first window; the lines end one window after)
	const QByteArray error = R"({"success":false,"error":"The request did not arrive in time (at least 1024 bytes a second); the connection is closed","command":"","tan":0})" "\n";
	for (auto& sender : idle)
	{
		EXPECT_TRUE(waitFor([&]() { return sender->received() == error && sender->closed(); },
			3 * ClientLimits::READ_WINDOW_MS)) << sender->received().toStdString();
	}
	EXPECT_TRUE(warnings.waitFor(QRegularExpression(
		"Client 127\\.0\\.0\\.20:\\d+ sent less than 1024 bytes a second of its request over 10000 ms \\(4190000 bytes so far\\), connection closed")))
		<< warnings.text().toStdString();

	const QByteArray pixels(1024 * 1222 * 3, '\x20');
	const QByteArray picture = R"({"command":"image","imagewidth":1024,"imageheight":1222,"imagedata":")" + pixels.toBase64()
		+ R"(","format":"rgb","priority":60,"duration":2000,"origin":"check app","tan":9})" "\n";
	ASSERT_GT(picture.size(), 5'000'000);
	LineClient other;
	ASSERT_TRUE(other.connectTo(server.port(), QHostAddress("127.0.0.61")));
	other.send(picture);
	const std::optional<QJsonObject> reply = other.reply();
	ASSERT_TRUE(reply.has_value()) << other.socket().errorString().toStdString();
	EXPECT_EQ(reply->value("tan").toInt(), 9);
	EXPECT_TRUE(reply->value("success").toBool()) << QJsonDocument(*reply).toJson().toStdString();
}
