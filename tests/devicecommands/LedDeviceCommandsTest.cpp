// "leddevice" over the JSON TCP server: serial boards found by a discovery
// (on a port list the test stands in) and kept in the registry, the fallback
// driver for an unknown type, the admin right where the daemon would contact
// a host, a blink on the current instance's own LEDs, and the LED clock.

#include <control/ControlTestSupport.h>

#include <common/LogSpy.h>
#include <led-drivers/serial/SerialPortSelection.h>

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
	int clock = -1;
	inInstance(zero, [zero, &clock]() { clock = zero->hasLedClock(); });

	Session session;
	const QJsonObject reply = session.request(ledDevice("hasLedClock", "udpartnet"));
	EXPECT_EQ(reply, (QJsonObject{ { "success", true }, { "command", "hasLedClock-update" },
						 { "tan", reply.value("tan").toInt() }, { "info", QJsonObject{ { "hasLedClock", clock } } } }));
}
