// The raw UDP server of a real instance (file LED driver, identity
// calibration, smoothing off), fed with datagrams from sockets on loopback.
// What reaches the LEDs is read from the frames the instance hands to its
// LED device; a last datagram of another colour marks the end of a batch.

#include <base/RawUdpServer.h>
#include <utils/NetOrigin.h>

#include <instance/InstanceTestSupport.h>

#include <common/FreePort.h>
#include <common/RefusedUdpFlood.h>
#include <common/StdoutCapture.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QUdpSocket>

#include <atomic>
#include <memory>

using namespace instance_test;
using testsupport::freeUdpPort;
using testsupport::waitFor;

namespace {

QByteArray colours(int count, ColorRgb colour)
{
	QByteArray bytes;
	for (int i = 0; i < count; ++i)
		bytes.append(char(colour.red)).append(char(colour.green)).append(char(colour.blue));
	return bytes;
}

const ColorRgb kRed(255, 0, 0);
const ColorRgb kGreen(0, 255, 0);
const ColorRgb kBlue(0, 0, 255);

class RawUdpServerTest : public InstanceTest
{
protected:
	void configure(int leds, const QJsonObject& rawUdp)
	{
		_port = freeUdpPort();
		QJsonObject section{ { "enable", true }, { "port", _port }, { "priority", 109 } };
		for (auto it = rawUdp.begin(); it != rawUdp.end(); ++it)
			section[it.key()] = it.value();
		seed(settings::leds, compact(ledRow(leds)));
		seed(settings::rawUdpServer, compact(section));
	}

	// Starts instance 0 and waits until it has settled and its server listens.
	void start()
	{
		startInstance();
		expectBound();
	}

	// 10 LEDs and the server on its defaults, behind the origin rule of the
	// default network settings (senders outside the receiver's /24 refused).
	void startWithOriginRule()
	{
		configure(10, {});
		createInstance(false).setNetOrigin(std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK"))));
		_instance->start();
		waitUntilSettled();
		expectBound();
	}

	// The server listens on the port it was given.
	void expectBound()
	{
		ASSERT_TRUE(_serverLog.contains(QStringLiteral("Started on port %1.").arg(_port)))
			<< _serverLog.lines().join(QLatin1Char('\n')).toStdString();
	}

	void send(const QByteArray& payload, const QHostAddress& from = QHostAddress::LocalHost, quint16 port = 0)
	{
		QUdpSocket sender;
		// no proxy lookup: it runs in a thread of its own and is slow on a busy machine
		sender.setProxy(QNetworkProxy::NoProxy);
		ASSERT_TRUE(sender.bind(from, 0));
		sender.writeDatagram(payload, QHostAddress::LocalHost, port != 0 ? port : _port);
	}

	// Waits until the LEDs show `colour` everywhere.
	bool waitForLeds(int leds, ColorRgb colour)
	{
		const std::vector<ColorRgb> expected(size_t(leds), colour);
		return waitFor([&] { return lastFrame() == expected; });
	}

	bool everShown(int leds, ColorRgb colour) const
	{
		const std::vector<ColorRgb> shown(size_t(leds), colour);
		for (const auto& frame : frames())
			if (frame == shown)
				return true;
		return false;
	}

	QJsonObject input(int priority)
	{
		QJsonObject info;
		_instance->putJsonInfo(info, false);
		for (const QJsonValue& entry : info["priorities"].toArray())
			if (entry["priority"].toInt() == priority)
				return entry.toObject();
		return {};
	}

	// before the instance: its server logs the bind when it is made
	LogLines _serverLog{ QStringLiteral("RAW_UDP_SERVER") };
	quint16 _port = 0;
};

} // namespace

TEST_F(RawUdpServerTest, UsableDatagramsSetTheLedsAndOthersAreDropped)
{
	configure(500, {});
	start();

	send(colours(500, kRed));
	ASSERT_TRUE(waitForLeds(500, kRed)) << "1500 bytes: 500 LEDs";
	EXPECT_EQ(input(109)["componentId"], "RAWUDPSERVER");
	EXPECT_EQ(input(109)["origin"], "127.0.0.1");
	EXPECT_EQ(_instance->getCurrentPriority(), 109);

	QByteArray tooLong = colours(501, kGreen);
	QByteArray notTriples = colours(1, kGreen) + "x";
	send(tooLong);
	send(QByteArray());
	send(notTriples);
	send(colours(500, kBlue));
	ASSERT_TRUE(waitForLeds(500, kBlue));
	EXPECT_FALSE(everShown(500, kGreen)) << "1503, 0 and 4 bytes are dropped";
}

// Another colour count changes nothing, and is logged once per change of
// the count, not with every datagram; after a fitting one it is news again.
TEST_F(RawUdpServerTest, ColourCountMustMatchTheLedCount)
{
	configure(100, {});
	start();
	LogLines log(QStringLiteral("ORVEXIUM0"));
	const auto discrepancies = [&](int count) {
		return log.count(QStringLiteral("Discrepancy between the number of colors in the input (%1) and the current ones (100)").arg(count));
	};

	for (int i = 0; i < 5; ++i)
		send(colours(20, kRed));
	for (int i = 0; i < 5; ++i)
		send(colours(30, kRed));
	send(colours(100, kBlue));
	ASSERT_TRUE(waitForLeds(100, kBlue));
	EXPECT_FALSE(everShown(100, kRed));
	EXPECT_EQ(discrepancies(20), 1);
	EXPECT_EQ(discrepancies(30), 1);

	for (int i = 0; i < 5; ++i)
		send(colours(20, kRed));
	send(colours(100, kGreen));
	ASSERT_TRUE(waitForLeds(100, kGreen));
	EXPECT_EQ(discrepancies(20), 2);
}

// The end of a server: "Stopped" when it was bound, and its last line on
// standard output either way.
TEST_F(RawUdpServerTest, StopLines)
{
	configure(10, {});
	start();
	struct Case
	{
		bool enable;
		int stopped;
	};
	for (const Case& c : { Case{ true, 1 }, Case{ false, 0 } })
	{
		SCOPED_TRACE(c.enable);
		auto server = std::make_unique<RawUdpServer>(
			QJsonDocument(QJsonObject{ { "enable", c.enable }, { "port", freeUdpPort() } }), _instance.get());
		EXPECT_EQ(server->boundPort() != 0, c.enable);
		LogLines log(QStringLiteral("RAW_UDP_SERVER"));
		StdoutCapture output;
		server.reset();
		EXPECT_EQ(output.finish().count(QStringLiteral("RawUdpServer exits now\n")), 1);
		EXPECT_EQ(log.count(QStringLiteral("INFO Stopped")), c.stopped);
	}
}

TEST_F(RawUdpServerTest, OneColourForAOneLedInstance)
{
	configure(1, {});
	start();
	send(colours(1, kGreen));
	EXPECT_TRUE(waitForLeds(1, kGreen));
}

TEST_F(RawUdpServerTest, SilenceMakesTheInputInactiveUntilTheNextDatagram)
{
	configure(10, {});
	start();
	_instance->setColor(200, { kBlue }, -1, "below");
	ASSERT_TRUE(waitForLeds(10, kBlue));

	send(colours(10, kRed));
	ASSERT_TRUE(waitForLeds(10, kRed));
	ASSERT_TRUE(waitFor([&] { return _instance->getCurrentPriority() == 200; }, RawUdpServer::DATA_TIMEOUT_MS + 10000))
		<< "3000 ms without data";
	EXPECT_TRUE(waitForLeds(10, kBlue));
	EXPECT_FALSE(input(109)["active"].toBool());

	// another sender revives the same input: no new registration
	send(colours(10, kGreen), QHostAddress("127.0.0.2"));
	ASSERT_TRUE(waitForLeds(10, kGreen));
	EXPECT_EQ(_instance->getCurrentPriority(), 109);
	EXPECT_EQ(input(109)["origin"], "127.0.0.1");
}

TEST_F(RawUdpServerTest, SettingsChangesMoveTheServer)
{
	configure(10, {});
	start();
	LogLines log(QStringLiteral("RAW_UDP_SERVER"));
	send(colours(10, kRed));
	ASSERT_TRUE(waitForLeds(10, kRed));

	// a new priority: the old input goes inactive instead of keeping its colours
	_instance->setColor(200, { kBlue }, -1, "below");
	_instance->setSetting(settings::rawUdpServer, compact(QJsonObject{ { "enable", true }, { "port", _port }, { "priority", 150 } }));
	ASSERT_TRUE(waitForLeds(10, kBlue));
	EXPECT_FALSE(input(109)["active"].toBool());
	send(colours(10, kGreen));
	ASSERT_TRUE(waitForLeds(10, kGreen));
	EXPECT_EQ(_instance->getCurrentPriority(), 150);

	// a new port: stopped, then started there
	const quint16 newPort = freeUdpPort();
	_instance->setSetting(settings::rawUdpServer, compact(QJsonObject{ { "enable", true }, { "port", newPort }, { "priority", 150 } }));
	EXPECT_TRUE(log.contains("INFO Stopped"));
	EXPECT_TRUE(log.contains(QStringLiteral("Started on port %1").arg(newPort)));
	send(colours(10, kRed), QHostAddress::LocalHost, newPort);
	EXPECT_TRUE(waitForLeds(10, kRed));

	// a port in use: the error, and the server stays stopped
	QUdpSocket holder;
	ASSERT_TRUE(holder.bind(QHostAddress::Any, 0));
	_instance->setSetting(settings::rawUdpServer,
		compact(QJsonObject{ { "enable", true }, { "port", holder.localPort() }, { "priority", 150 } }));
	EXPECT_TRUE(log.contains(QStringLiteral("Failed to bind port %1").arg(holder.localPort())));

	// a section without "enable" (stored sections always have it) starts the server
	const quint16 otherPort = freeUdpPort();
	RawUdpServer withoutEnable(QJsonDocument(QJsonObject{ { "port", otherPort } }), _instance.get());
	EXPECT_EQ(withoutEnable.boundPort(), otherPort);
}

TEST_F(RawUdpServerTest, SendersTheOriginRuleRefusesAreDropped)
{
	startWithOriginRule();

	// 127.0.1.5 is outside the receiving address's /24 and not whitelisted
	send(colours(10, kRed), QHostAddress("127.0.1.5"));
	send(colours(10, kGreen), QHostAddress("127.0.0.3"));
	ASSERT_TRUE(waitForLeds(10, kGreen));
	EXPECT_FALSE(everShown(10, kRed));
	EXPECT_EQ(input(109)["origin"], "127.0.0.3");
}

// A burst longer than what one turn reads is read over two turns, and the
// datagram after it is shown: reading the rest of a burst leaves the socket
// announcing the next one. (The burst is sent while the instance's thread,
// this one, reads nothing, so it waits in the socket whole.)
TEST_F(RawUdpServerTest, TheDatagramAfterABurstOfMoreThanOneTurnIsShown)
{
	configure(10, {});
	start();

	QUdpSocket sender;
	sender.setProxy(QNetworkProxy::NoProxy);
	ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
	// the second turn's datagrams are blue: any of them shown proves it ran
	for (int i = 0; i < RawUdpServer::DATAGRAMS_PER_TURN + 16; ++i)
	{
		const ColorRgb colour = i < RawUdpServer::DATAGRAMS_PER_TURN ? kRed : kBlue;
		ASSERT_EQ(sender.writeDatagram(colours(10, colour), QHostAddress::LocalHost, _port), 30) << "datagram " << i;
	}
	ASSERT_TRUE(waitForLeds(10, kBlue)) << "the burst's second turn";

	EXPECT_TRUE(waitFor([&] {
		send(colours(10, kGreen));
		return lastFrame() == std::vector<ColorRgb>(10, kGreen);
	})) << "the datagrams after the burst";
}

// A flood of datagrams from addresses the origin rule refuses holds up
// nothing else of the instance's thread: calls queued to it run, one after
// another, while the flood goes on, and the datagrams of an allowed sender
// among the flood are shown.
TEST_F(RawUdpServerTest, AFloodFromRefusedAddressesHoldsUpNothingElse)
{
	startWithOriginRule();

	testsupport::RefusedUdpFlood flood(_port);
	ASSERT_TRUE(waitFor([&] { return flood.sent() > 100000; }));
	for (int call = 0; call < 20; ++call)
	{
		auto ran = std::make_shared<std::atomic<bool>>(false);
		QMetaObject::invokeMethod(_instance.get(), [ran]() { *ran = true; }, Qt::QueuedConnection);
		ASSERT_TRUE(waitFor([&] { return ran->load(); })) << "call " << call;
		// the flood goes on past the call (it did not end first)
		const qint64 atCall = flood.sent();
		ASSERT_TRUE(waitFor([&] { return flood.sent() > atCall; })) << "call " << call;
	}
	flood.stop();
	// an allowed sender streams beside a flood the thread keeps up with, also
	// on a busy machine where it shares a core with the flood's threads: one
	// it cannot keep up with keeps the socket's buffer full, and the kernel
	// drops the allowed datagrams with the flood's before the server could
	// see them
	testsupport::RefusedUdpFlood paced(_port, 5000);
	EXPECT_TRUE(waitFor([&] {
		send(colours(10, kGreen), QHostAddress("127.0.0.3"));
		return lastFrame() == std::vector<ColorRgb>(10, kGreen);
	}));
	EXPECT_GT(paced.stop(), 0.0);
	// the flood's colour
	EXPECT_FALSE(everShown(10, ColorRgb(0x40, 0x40, 0x40)));
}
