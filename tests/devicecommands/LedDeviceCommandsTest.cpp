// "leddevice" over the JSON TCP server: serial boards found by a discovery
// (on a port list the test stands in) and kept in the registry, the fallback
// driver for an unknown type, the admin right where the daemon would contact
// a host, a blink on the current instance's own LEDs, and the LED clock; the
// requests that wait on a device never hold the server's thread, whose other
// clients are answered meanwhile, and the replies behind them keep the order
// of the requests.

#include <control/ControlTestSupport.h>

#include "OrbPorts.h"

#include <api/DeviceRequestPool.h>
#include <api/PendingAnswers.h>
#include <common/LogSpy.h>
#include <led-drivers/serial/SerialPortSelection.h>
#include <netdrivers/NetnsTest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

QJsonObject ledDevice(const char* subcommand, const char* type, const QJsonObject& params = QJsonObject())
{
	QJsonObject request{ { "command", "leddevice" }, { "subcommand", subcommand }, { "ledDeviceType", type } };
	if (!params.isEmpty())
		request["params"] = params;
	return request;
}

// The serial ports every driver lists while it lives.
class ListedPorts
{
public:
	explicit ListedPorts(QList<serialport::PortDescription> ports)
	{
		serialport::setSystemPortSource([ports]() { return ports; });
	}
	~ListedPorts() { serialport::setSystemPortSource({}); }

	ListedPorts(const ListedPorts&) = delete;
	ListedPorts& operator=(const ListedPorts&) = delete;
};

serialport::PortDescription esp32s2Board()
{
	serialport::PortDescription port;
	port.portName = "ttyORVTEST0";
	port.systemLocation = "/dev/ttyORVTEST0";
	port.description = "ESP32-S2 test board";
	port.vendorIdentifier = 0x303A;
	port.productIdentifier = 0x80C2;
	port.hasVendorIdentifier = port.hasProductIdentifier = true;
	return port;
}

// A WLED controller that takes every connection and never answers: each
// call of the driver waits until its REST client gives up.
class SilentController
{
public:
	SilentController()
	{
		_server.listen(QHostAddress::LocalHost, 0);
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
				QObject::connect(socket, &QTcpSocket::readyRead, [this, socket]() {
					if (socket->readAll().contains("GET /json"))
						++_requests;
				});
		});
	}

	quint16 port() const { return _server.serverPort(); }
	int requests() const { return _requests; }

private:
	QTcpServer _server;
	int _requests = 0;
};

bool sessionsList(Session& session, const QString& address)
{
	const QJsonObject info = session.request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject();
	for (const QJsonValue& entry : info.value("sessions").toArray())
	{
		if (entry.toObject().value("address").toString() == address)
			return true;
	}
	return false;
}

} // namespace

TEST(LedDeviceCommands, ASerialDiscoveryListsTheBoardAndRegistersIt)
{
	const ListedPorts ports({ esp32s2Board() });
	Session session; // no admin right needed

	const QJsonObject reply = session.request(ledDevice("discover", "adalight"));
	EXPECT_EQ(reply.value("command"), "leddevice-discover");
	const QJsonObject info = reply.value("info").toObject();
	EXPECT_EQ(info.value("ledDeviceType"), "adalight");
	bool listed = false;
	for (const QJsonValue& device : info.value("devices").toArray())
		listed |= device.toObject().value("value") == "ttyORVTEST0";
	EXPECT_TRUE(listed) << jsonText(reply);

	EXPECT_TRUE(waitFor([&session]() { return sessionsList(session, "ttyORVTEST0"); }));
}

TEST(LedDeviceCommands, AnUnknownTypeAnswersAsTheFallbackDriver)
{
	Session session;
	const QJsonObject reply = session.request(ledDevice("discover", "no-such-driver"));
	EXPECT_EQ(reply.value("info").toObject(), (QJsonObject{ { "ledDeviceType", "file" }, { "devices", QJsonArray() } }));
}

// Reading properties and identifying a device make the daemon contact the
// host the caller names: admins only.
TEST(LedDeviceCommands, ContactingADeviceNeedsTheAdminRight)
{
	const QJsonObject params{ { "host", "127.0.0.1" } };
	Session user;
	for (const char* subcommand : { "getProperties", "identify" })
	{
		const QJsonObject reply = user.request(ledDevice(subcommand, "udpraw", params));
		EXPECT_EQ(reply, errorReply("No Authorization", QString("leddevice-") + subcommand, reply.value("tan").toInt()));
	}

	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject properties = admin.request(ledDevice("getProperties", "udpraw", params));
	EXPECT_EQ(properties.value("command"), "leddevice-getProperties");
	EXPECT_TRUE(properties.value("info").toObject().contains("properties")) << jsonText(properties);
	const QJsonObject identified = admin.request(ledDevice("identify", "udpraw", params));
	EXPECT_EQ(identified, successReply("leddevice-identify", identified.value("tan").toInt()));
}

TEST(LedDeviceCommands, BlinkIdentifiesTheCurrentInstanceWithoutADriver)
{
	testsupport::LogSpy registry({ QStringLiteral("LEDDEVICE") });
	e2e::ArtNetPeer& leds = *Environment::get().artNet;
	Session session;
	session.request(QJsonObject{ { "command", "color" }, { "color", QJsonArray{ 0, 255, 0 } }, { "priority", 50 } });
	ASSERT_TRUE(leds.waitForFrame([](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, ColorRgb::GREEN); }));

	const QJsonObject reply = session.request(ledDevice("identify", "blink", QJsonObject{ { "blinkIndex", 1 } }));
	EXPECT_EQ(reply, successReply("leddevice-identify", reply.value("tan").toInt()));
	EXPECT_TRUE(leds.waitForFrame([](const e2e::Frame& frame) {
		return frame.size() == static_cast<size_t>(kLeds) && frame[0] == ColorRgb::BLACK && frame[1] == ColorRgb::RED
			&& frame[2] == ColorRgb::BLACK;
	}));
	// a driver of the registry would have been built before the reply
	EXPECT_TRUE(registry.lines().filter("Dummy device type").isEmpty()) << registry.lines().join('\n').toStdString();
	clearInputs(Environment::instance(0).get());
}

TEST(LedDeviceCommands, TheLedClockIsAnsweredAsAnUpdate)
{
	OrvexiumInstance* zero = Environment::instance(0).get();
	auto answered = std::make_shared<std::atomic<int>>(-1);
	inInstance(zero, [zero, answered]() { zero->hasLedClock([answered](int clock) { answered->store(clock); }); });
	ASSERT_TRUE(waitFor([&answered]() { return answered->load() >= 0; }));
	const int clock = answered->load();

	Session session;
	const QJsonObject reply = session.request(ledDevice("hasLedClock", "udpartnet"));
	EXPECT_EQ(reply, (QJsonObject{ { "success", true }, { "command", "hasLedClock-update" },
						 { "tan", reply.value("tan").toInt() }, { "info", QJsonObject{ { "hasLedClock", clock } } } }));
}

// A blink and the LED clock of a device whose controller never answers wait
// on the device, not on the server's thread: another client's "sysinfo" is
// answered while they wait, and their replies still come. A client that goes
// before its answer leaves nothing behind, and one that asks for more than a
// few at once is told so at once.
TEST(LedDeviceCommands, RequestsWaitingOnADeviceHoldNoOtherClient)
{
	const SilentController controller;
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	const QJsonObject wled{ { "type", "wled" }, { "host", QString("127.0.0.1:%1").arg(controller.port()) },
		{ "hardwareLedCount", 3 }, { "colorOrder", "rgb" }, { "refreshTime", 0 } };
	saveSection(second.get(), settings::type::device, QJsonDocument(wled));
	ASSERT_TRUE(waitFor([&controller]() { return controller.requests() > 0; })) << "the device never called its controller";

	Session blinker;
	const QJsonObject switched = blinker.request(
		QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" }, { "instance", second->getInstanceIndex() } });
	ASSERT_TRUE(switched.value("success").toBool()) << jsonText(switched);
	Session other;
	const QJsonObject sysinfo{ { "command", "sysinfo" } };
	ASSERT_TRUE(other.request(sysinfo).value("success").toBool());

	const qsizetype from = blinker.mark();
	blinker.send(QJsonObject{ { "command", "leddevice" }, { "subcommand", "identify" }, { "ledDeviceType", "blink" },
		{ "params", QJsonObject{ { "blinkIndex", 0 } } }, { "tan", 7 } });
	blinker.send(QJsonObject{ { "command", "leddevice" }, { "subcommand", "hasLedClock" }, { "ledDeviceType", "wled" },
		{ "tan", 8 } });
	const auto replyTo = [&blinker, from](int tan) {
		for (qsizetype i = from; i < blinker.messages.size(); ++i)
			if (blinker.messages.at(i).value("tan").toInt() == tan)
				return true;
		return false;
	};

	// the controller holds the device for half a second per call; the other
	// client is answered in the meantime, again and again
	int answeredMeanwhile = 0;
	while (!replyTo(7))
	{
		ASSERT_TRUE(other.request(sysinfo).value("success").toBool());
		if (!replyTo(7))
			++answeredMeanwhile;
	}
	EXPECT_GE(answeredMeanwhile, 1) << "the server's thread waited for the blink";

	const std::optional<QJsonObject> blinked =
		blinker.waitMessage([](const QJsonObject& m) { return m.value("tan").toInt() == 7; }, from);
	ASSERT_TRUE(blinked.has_value());
	EXPECT_EQ(*blinked, errorReply("The LED device is not ready: the LED cannot blink", "leddevice-identify", 7));
	const std::optional<QJsonObject> clock =
		blinker.waitMessage([](const QJsonObject& m) { return m.value("tan").toInt() == 8; }, from);
	ASSERT_TRUE(clock.has_value()) << "the LED clock was not answered";
	EXPECT_EQ(clock->value("command"), "hasLedClock-update");

	// gone before the answer: the device answers into nothing
	{
		Session leaving;
		leaving.request(QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" },
			{ "instance", second->getInstanceIndex() } });
		leaving.send(QJsonObject{ { "command", "leddevice" }, { "subcommand", "identify" }, { "ledDeviceType", "blink" },
			{ "params", QJsonObject{ { "blinkIndex", 0 } } }, { "tan", 9 } });
		leaving.socket().flush();
		ASSERT_TRUE(waitFor([&leaving]() { return leaving.socket().bytesToWrite() == 0; }));
	}

	// six at once: the two beyond what one client may have waiting are
	// refused at once, the others answered when the device is done (after
	// the blink of the client that went), or at their bound when the device
	// is still busy with the blinks before them
	const qsizetype burst = blinker.mark();
	for (int tan = 20; tan < 26; ++tan)
		blinker.send(QJsonObject{ { "command", "leddevice" }, { "subcommand", "identify" }, { "ledDeviceType", "blink" },
			{ "params", QJsonObject{ { "blinkIndex", 0 } } }, { "tan", tan } });
	ASSERT_TRUE(waitFor([&blinker, burst]() { return blinker.mark() - burst >= 6; }, 30000))
		<< "not every request was answered";
	int refused = 0;
	for (qsizetype i = burst; i < blinker.messages.size(); ++i)
	{
		const QJsonObject& reply = blinker.messages.at(i);
		EXPECT_FALSE(reply.value("success").toBool()) << jsonText(reply);
		const QString error = reply.value("error").toString();
		if (error.startsWith("Too many LED device requests"))
			++refused;
		else
		{
			const QString late = QString("The LED device of instance %1 did not answer within").arg(second->getInstanceIndex());
			EXPECT_TRUE(error == "The LED device is not ready: the LED cannot blink" || error.startsWith(late))
				<< jsonText(reply);
		}
	}
	EXPECT_EQ(refused, 2);

	// the device waits on nobody now
	saveSection(second.get(), settings::type::device, QJsonDocument(QJsonObject{ { "type", "file" }, { "output", "/dev/null" } }));
}

namespace {

QByteArray lines(const QList<QJsonObject>& requests)
{
	QByteArray text;
	for (const QJsonObject& request : requests)
		text += (text.isEmpty() ? "" : "\n") + QJsonDocument(request).toJson(QJsonDocument::Compact);
	return text;
}

QJsonObject tanned(QJsonObject request, int tan)
{
	request["tan"] = tan;
	return request;
}

// The replies from index `from` on, waited for until there are `count`.
QList<QJsonObject> replies(Session& session, qsizetype from, qsizetype count)
{
	waitFor([&]() { return session.mark() - from >= count; }, 30000);
	return session.messages.mid(from);
}

// Keeps the instance's thread busy until released (at the latest when it
// goes): what is queued to the instance meanwhile, a blink or the LED clock,
// waits for it.
class HeldInstance
{
public:
	explicit HeldInstance(OrvexiumInstance* instance)
	{
		QMetaObject::invokeMethod(instance, [released = _released]() {
			while (!released->load())
				QThread::msleep(1);
		}, Qt::QueuedConnection);
	}
	~HeldInstance() { release(); }

	HeldInstance(const HeldInstance&) = delete;
	HeldInstance& operator=(const HeldInstance&) = delete;

	void release() { *_released = true; }

private:
	std::shared_ptr<std::atomic<bool>> _released = std::make_shared<std::atomic<bool>>(false);
};

// Signs the session in, moves it to the instance and subscribes it to
// "instance-update", which a rename brings.
void watchRenamesOn(Session& session, const OrvexiumInstance& instance)
{
	ASSERT_TRUE(session.login());
	ASSERT_TRUE(session.request(QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" },
										{ "instance", instance.getInstanceIndex() } })
					.value("success")
					.toBool());
	const QJsonObject subscribe{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "instance-update" } } };
	ASSERT_TRUE(session.request(subscribe).value("success").toBool());
}

// A request that renames instance 0 (to a name not taken yet).
QJsonObject renameFirst(int tan)
{
	static int renames = 0;
	return QJsonObject{ { "command", "instance" }, { "subcommand", "saveName" }, { "instance", 0 },
		{ "name", QString("first, renamed %1").arg(++renames) }, { "tan", tan } };
}

} // namespace

// Requests sent together, one of them waiting for a device: their replies
// come in the order of the requests, each after the one before, also when
// the device's answer is the slowest (a controller that never answers).
TEST(LedDeviceCommands, RepliesComeInTheOrderOfTheRequests)
{
	const SilentController controller;
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	saveSection(second.get(), settings::type::device,
		QJsonDocument(QJsonObject{ { "type", "wled" }, { "host", QString("127.0.0.1:%1").arg(controller.port()) },
			{ "hardwareLedCount", 3 }, { "colorOrder", "rgb" }, { "refreshTime", 0 } }));

	const QJsonObject sysinfo{ { "command", "sysinfo" } };
	const QJsonObject serverinfo{ { "command", "serverinfo" } };
	const QJsonObject help{ { "command", "help" } };
	const QJsonObject blink = ledDevice("identify", "blink", QJsonObject{ { "blinkIndex", 0 } });
	struct Case
	{
		const char* name;
		int instance;
		QList<QJsonObject> requests;
		QStringList commands;
	};
	const Case cases[] = {
		{ "the LED clock, then sysinfo and serverinfo", 0,
			{ ledDevice("hasLedClock", "file"), sysinfo, serverinfo },
			{ "hasLedClock-update", "sysinfo", "serverinfo" } },
		{ "a blink and the LED clock of a silent controller among others", second->getInstanceIndex(),
			{ help, blink, sysinfo, ledDevice("hasLedClock", "wled"), serverinfo, help },
			{ "help", "leddevice-identify", "sysinfo", "hasLedClock-update", "serverinfo", "help" } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Session session;
		ASSERT_TRUE(session.request(QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" },
											{ "instance", c.instance } })
						.value("success")
						.toBool());
		QList<QJsonObject> requests;
		for (qsizetype i = 0; i < c.requests.size(); ++i)
			requests.append(tanned(c.requests.at(i), int(i) + 1));
		const qsizetype from = session.mark();
		session.sendLine(lines(requests));

		const QList<QJsonObject> got = replies(session, from, requests.size());
		ASSERT_EQ(got.size(), requests.size());
		for (qsizetype i = 0; i < got.size(); ++i)
		{
			EXPECT_EQ(got.at(i).value("tan").toInt(), i + 1) << jsonText(got.at(i));
			EXPECT_EQ(got.at(i).value("command").toString().toStdString(), c.commands.at(i).toStdString());
		}
	}

	saveSection(second.get(), settings::type::device, QJsonDocument(QJsonObject{ { "type", "file" }, { "output", "/dev/null" } }));
}

// While a reply waits behind a device's answer, the client's update
// messages go on: a rename's "instance-update" arrives before the rename's
// own reply, which keeps its place behind the blink's.
TEST(LedDeviceCommands, UpdatesGoOnWhileRepliesWaitForADevice)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	Session session;
	watchRenamesOn(session, *second);

	HeldInstance held(second.get());
	const qsizetype from = session.mark();
	session.sendLine(
		lines({ tanned(ledDevice("identify", "blink", QJsonObject{ { "blinkIndex", 0 } }), 10), renameFirst(11) }));

	ASSERT_TRUE(session.waitUpdate("instance-update", from).has_value());
	for (qsizetype i = from; i < session.messages.size(); ++i)
	{
		if (session.messages.at(i).value("command") == "instance-update")
			break;
		EXPECT_FALSE(session.messages.at(i).contains("tan")) << "a reply came before the device's answer: "
															<< jsonText(session.messages.at(i));
	}

	held.release();
	const std::optional<QJsonObject> renamed =
		session.waitMessage([](const QJsonObject& m) { return m.value("tan") == 11; }, from);
	ASSERT_TRUE(renamed.has_value());
	EXPECT_EQ(*renamed, successReply("instance-saveName", 11));
	QList<int> tans;
	for (qsizetype i = from; i < session.messages.size(); ++i)
	{
		if (session.messages.at(i).contains("tan"))
			tans.append(session.messages.at(i).value("tan").toInt());
	}
	EXPECT_EQ(tans, (QList<int>{ 10, 11 }));
}

// A client whose replies wait behind a device's answer is read no further
// once they pass what a client may leave unsent: a rename sent behind twenty
// schema requests (160 KB each) is handled only after the device has
// answered, although the server answers another client meanwhile again and
// again; then every reply comes, in order.
TEST(LedDeviceCommands, RepliesWaitingForADeviceHoldTheirClientBack)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	Session session;
	watchRenamesOn(session, *second);

	HeldInstance held(second.get());
	QList<QJsonObject> requests{ tanned(ledDevice("identify", "blink", QJsonObject{ { "blinkIndex", 0 } }), 20) };
	for (int tan = 21; tan <= 40; ++tan)
		requests.append(QJsonObject{ { "command", "config" }, { "subcommand", "getschema" }, { "tan", tan } });
	requests.append(renameFirst(41));
	const qsizetype from = session.mark();
	session.sendLine(lines(requests));

	Session other;
	for (int round = 0; round < 20; ++round)
		ASSERT_TRUE(other.request(QJsonObject{ { "command", "help" } }).value("success").toBool());
	held.release();

	ASSERT_TRUE(session.waitMessage([](const QJsonObject& m) { return m.value("tan") == 41; }, from).has_value());
	ASSERT_TRUE(session.waitUpdate("instance-update", from).has_value());
	QList<int> tans;
	qsizetype blinked = -1;
	qsizetype renamed = -1;
	for (qsizetype i = from; i < session.messages.size(); ++i)
	{
		const QJsonObject& message = session.messages.at(i);
		if (message.value("command") == "instance-update" && renamed < 0)
			renamed = i;
		if (!message.contains("tan"))
			continue;
		tans.append(message.value("tan").toInt());
		if (tans.last() == 20)
			blinked = i;
	}
	QList<int> expected;
	for (int tan = 20; tan <= 41; ++tan)
		expected.append(tan);
	EXPECT_EQ(tans, expected);
	EXPECT_GT(renamed, blinked) << "the rename was read while the replies waited for the device";
}

// A client whose request waits for a device's answer has a request in
// progress: when all 256 slots are taken, it does not give way to a
// newcomer, although it has been quiet the longest, and it gets its answer.
TEST(LedDeviceCommands, AClientWaitingForADeviceKeepsItsSlotInAFullServer)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	Session waiting;
	watchRenamesOn(waiting, *second);

	HeldInstance held(second.get());
	const qsizetype from = waiting.mark();
	waiting.sendLine(lines({ tanned(ledDevice("identify", "blink", QJsonObject{ { "blinkIndex", 0 } }), 70) }));

	// 255 more clients of 8 addresses (32 each with the waiting one), each
	// answered once and quiet since
	const quint16 port = Environment::get().port();
	const auto sysinfo = [](jsontest::LineClient& client) {
		client.send("{\"command\":\"sysinfo\",\"tan\":1}\n");
		const std::optional<QJsonObject> reply = client.reply();
		return reply.has_value() && reply->value("success").toBool();
	};
	std::vector<std::unique_ptr<jsontest::LineClient>> crowd;
	for (int i = 1; i < 256; ++i)
	{
		crowd.push_back(std::make_unique<jsontest::LineClient>());
		ASSERT_TRUE(crowd.back()->connectTo(port, QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i / 32)))) << i;
		ASSERT_TRUE(sysinfo(*crowd.back())) << i;
	}

	// a newcomer of a ninth address gets the place of an idle client: it is
	// tried again only when it is turned away (closed without a word), and
	// one let in waits for its answer, so that no second client gives way
	std::unique_ptr<jsontest::LineClient> newcomer;
	ASSERT_TRUE(waitFor(
		[&]() {
			newcomer = std::make_unique<jsontest::LineClient>();
			if (!newcomer->connectTo(port, QHostAddress(QStringLiteral("127.0.0.9"))))
				return false;
			newcomer->send("{\"command\":\"sysinfo\",\"tan\":1}\n");
			QTcpSocket& socket = newcomer->socket();
			waitFor([&socket]() { return socket.canReadLine() || socket.state() != QAbstractSocket::ConnectedState; });
			const std::optional<QJsonObject> reply = socket.canReadLine() ? newcomer->reply() : std::nullopt;
			return reply.has_value() && reply->value("success").toBool();
		},
		3 * testsupport::kWaitMs));
	EXPECT_TRUE(waitFor([&]() {
		return std::count_if(crowd.begin(), crowd.end(), [](const std::unique_ptr<jsontest::LineClient>& client) {
			return client->socket().state() != QAbstractSocket::ConnectedState;
		}) == 1;
	})) << "one client of the crowd gave way";

	held.release();
	EXPECT_TRUE(waiting.waitMessage([](const QJsonObject& m) { return m.value("tan") == 70; }, from).has_value())
		<< "the client waiting for the device kept its slot and got its answer";
}

namespace {

// A search for AtmoOrbs on `port` of the multicast group.
QByteArray orbSearchLine(quint16 port, int tan)
{
	const QJsonObject params{ { "multiCastGroup", "239.255.255.250" }, { "multiCastPort", port } };
	return QJsonDocument(tanned(ledDevice("discover", "atmoorb", params), tan)).toJson(QJsonDocument::Compact) + "\n";
}

// Reads replies of the client until `count` have come (or the wait ends).
QList<QJsonObject> lineReplies(jsontest::LineClient& client, int count)
{
	QList<QJsonObject> got;
	while (got.size() < count)
	{
		const std::optional<QJsonObject> reply = client.reply();
		if (!reply.has_value())
			break;
		got.append(*reply);
	}
	return got;
}

bool listsOrb(const QJsonObject& reply)
{
	for (const QJsonValue& device : reply.value("info").toObject().value("devices").toArray())
	{
		if (device.toObject().value("id").toInt() == devicetest::OrbPorts::ORB_ID)
			return true;
	}
	return false;
}

// The searches send multicast: only inside the test's own network namespace.
class LedDeviceCommandsMulticast : public nettest::InTestNamespace
{
};

} // namespace

// A crowd of clients each queue four searches, each client on a port of its
// own, whose orbs keep them going until the test lets them end; once every
// worker runs one, a newcomer asks for a search and "sysinfo". The workers
// take the waiting searches in turns: before the newcomer's search starts,
// at most one search of each other client does (of another address, at most
// one of that address in all), however many each has queued; the newcomer's
// search is answered by its driver within its bound, and "sysinfo" follows
// it at once. Each search of the crowd is answered by its driver when it
// ran, else at its bound, saying that no worker was free.
TEST_F(LedDeviceCommandsMulticast, ASearchWaitsBehindOneTurnOfEachOtherClientOnly)
{
	struct Case
	{
		const char* name;
		int crowd;
		const char* newcomerAddress;
		// most searches of the crowd that may start while the newcomer's waits
		int mostBefore;
	};
	const Case cases[] = {
		{ "fifteen clients of one address, the newcomer of another", 15, "127.0.0.2", 1 },
		{ "seven clients of the newcomer's own address", 7, "127.0.0.1", 7 },
	};
	const quint16 port = Environment::get().port();
	const QString noWorker = QString("No LED device worker was free within %1 ms: the device requests of other clients "
									 "had their turns first")
								 .arg(OrvexAPI::DEVICE_REQUEST_BOUND_MS);
	const QString searchLate =
		QString("The LED device search did not end within %1 ms").arg(OrvexAPI::DEVICE_REQUEST_BOUND_MS);
	constexpr quint16 kNewcomerPort = 49700;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QList<quint16> ports{ kNewcomerPort };
		for (int i = 0; i < c.crowd; ++i)
			ports.append(static_cast<quint16>(kNewcomerPort + 1 + i));
		devicetest::OrbPorts orbs(ports);
		ASSERT_TRUE(orbs.isOpen());

		// the answers of earlier requests are given, so that the count tells this case's alone
		ASSERT_TRUE(waitFor([]() { return PendingAnswers::pendingEverywhere() == 0; }));
		std::vector<std::unique_ptr<jsontest::LineClient>> crowd;
		for (int i = 0; i < c.crowd; ++i)
		{
			crowd.push_back(std::make_unique<jsontest::LineClient>());
			ASSERT_TRUE(crowd.back()->connectTo(port, QHostAddress(QStringLiteral("127.0.0.1"))));
			QByteArray searches;
			for (int tan = 1; tan <= 4; ++tan)
				searches += orbSearchLine(ports.at(1 + i), tan);
			crowd.back()->send(searches);
		}
		const int crowdWaiting = 4 * c.crowd;
		ASSERT_TRUE(waitFor([crowdWaiting]() { return PendingAnswers::pendingEverywhere() == crowdWaiting; }))
			<< "the crowd's searches did not all come to wait";
		ASSERT_TRUE(orbs.waitForSearches(DeviceRequestPool::THREADS)) << "the workers did not begin";

		jsontest::LineClient newcomer;
		ASSERT_TRUE(newcomer.connectTo(port, QHostAddress(QString::fromLatin1(c.newcomerAddress))));
		QElapsedTimer asked;
		asked.start();
		newcomer.send(orbSearchLine(kNewcomerPort, 1) + "{\"command\":\"sysinfo\",\"tan\":2}\n");
		ASSERT_TRUE(waitFor([crowdWaiting]() { return PendingAnswers::pendingEverywhere() == crowdWaiting + 1; }))
			<< "the newcomer's search did not come to wait";
		const size_t running = orbs.searches().size();
		ASSERT_EQ(running, static_cast<size_t>(DeviceRequestPool::THREADS))
			<< "a search of the crowd ended before the newcomer's came: its orb stopped keeping it going";
		// The held searches end one at a time, each freeing one worker that
		// starts the next turn before the next ends: the order in which the
		// searches reach the orbs is then the order of the pool's turns (were
		// several workers freed at once, their searches could reach the orbs
		// in any order).
		const auto newcomerStarted = [&orbs, running, newcomerPort = kNewcomerPort]() {
			const std::vector<quint16> searches = orbs.searches();
			return std::find(searches.begin() + static_cast<std::ptrdiff_t>(running), searches.end(), newcomerPort)
				!= searches.end();
		};
		while (!newcomerStarted())
		{
			const size_t started = orbs.searches().size();
			ASSERT_TRUE(orbs.releaseOldest()) << "no search was held";
			ASSERT_TRUE(orbs.waitForSearches(started + 1)) << "the freed worker started no search";
		}
		orbs.release();

		const QList<QJsonObject> got = lineReplies(newcomer, 2);
		const qint64 answeredMs = asked.elapsed();
		RecordProperty(std::string("answered_ms_") + std::to_string(c.crowd), static_cast<int>(answeredMs));
		ASSERT_EQ(got.size(), 2);
		EXPECT_EQ(got.at(0).value("command"), "leddevice-discover");
		EXPECT_TRUE(got.at(0).value("success").toBool()) << "the search did not get its turn: " << jsonText(got.at(0));
		EXPECT_TRUE(listsOrb(got.at(0))) << jsonText(got.at(0));
		EXPECT_LT(answeredMs, OrvexAPI::DEVICE_REQUEST_BOUND_MS);
		EXPECT_EQ(got.at(1).value("command"), "sysinfo");
		EXPECT_TRUE(got.at(1).value("success").toBool());

		// the crowd's searches that started after the newcomer's came and before it
		const std::vector<quint16> searches = orbs.searches();
		const auto cameAfter = searches.begin() + static_cast<std::ptrdiff_t>(running);
		const auto newcomerStart = std::find(cameAfter, searches.end(), kNewcomerPort);
		ASSERT_NE(newcomerStart, searches.end()) << "the newcomer's search never reached its orb";
		std::map<quint16, int> before;
		for (auto it = cameAfter; it != newcomerStart; ++it)
			++before[*it];
		int startedBefore = 0;
		for (const auto& [client, count] : before)
		{
			EXPECT_LE(count, 1) << "the client searching on port " << client << " had more than one turn first";
			startedBefore += count;
		}
		EXPECT_LE(startedBefore, c.mostBefore);

		// every search of the crowd is answered: by its driver when it ran, at its bound when it did not
		std::vector<QList<QJsonObject>> crowdAnswers;
		for (const auto& client : crowd)
			crowdAnswers.push_back(lineReplies(*client, 4));
		const std::vector<quint16> ranInAll = orbs.searches();
		for (int i = 0; i < c.crowd; ++i)
		{
			SCOPED_TRACE(i);
			const QList<QJsonObject>& answers = crowdAnswers.at(static_cast<size_t>(i));
			ASSERT_EQ(answers.size(), 4);
			const auto ran = static_cast<int>(std::count(ranInAll.begin(), ranInAll.end(), ports.at(1 + i)));
			int byDriver = 0;
			int unstarted = 0;
			for (const QJsonObject& answer : answers)
			{
				const QString error = answer.value("error").toString();
				if (answer.value("success").toBool())
				{
					++byDriver;
				}
				else if (error == noWorker)
				{
					++unstarted;
				}
				else
				{
					// one that a worker took as its bound passed
					EXPECT_EQ(error, searchLate) << jsonText(answer);
				}
			}
			EXPECT_LE(byDriver, ran) << "a search answered by its driver never reached its orb";
			EXPECT_LE(unstarted, 4 - ran) << "a search that ran was said to have had no worker";
		}
	}
}

// The thread of the client's instance is held busy, so a question to its LED
// device is never taken: it is answered at its bound with an error that
// names what did not answer, "help" behind it follows at once, and the
// device's answer that comes once the thread is free again goes nowhere.
TEST(LedDeviceCommands, AQuestionToADeviceThatDoesNotAnswerIsAnsweredAtItsBound)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	ASSERT_NE(second, nullptr);
	const int index = second->getInstanceIndex();
	Session session;
	const QJsonObject switchTo{ { "command", "instance" }, { "subcommand", "switchTo" }, { "instance", index } };
	ASSERT_TRUE(session.request(switchTo).value("success").toBool());

	HeldInstance held(second.get());
	const qsizetype from = session.mark();
	session.sendLine(
		lines({ tanned(ledDevice("hasLedClock", "file"), 1), QJsonObject{ { "command", "help" }, { "tan", 2 } } }));
	const QList<QJsonObject> got = replies(session, from, 2);
	ASSERT_EQ(got.size(), 2);
	EXPECT_EQ(got.at(0), errorReply(QString("Instance %1 did not take the request within %2 ms: its thread is busy")
										.arg(index)
										.arg(OrvexAPI::DEVICE_REQUEST_BOUND_MS),
							 "hasLedClock-update", 1));
	EXPECT_EQ(got.at(1).value("command"), "help");
	EXPECT_TRUE(got.at(1).value("success").toBool());

	// the client's next request after the late answer comes alone
	held.release();
	ASSERT_TRUE(testsupport::runQueuedCalls(second.get()));
	const QJsonObject next = session.request(QJsonObject{ { "command", "help" } });
	EXPECT_TRUE(next.value("success").toBool());
	QList<int> tans;
	for (qsizetype i = from; i < session.messages.size(); ++i)
		tans.append(session.messages.at(i).value("tan").toInt());
	EXPECT_EQ(tans, (QList<int>{ 1, 2, next.value("tan").toInt() }));
}
