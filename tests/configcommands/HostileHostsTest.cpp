// Every network LED driver given hostile targets through "setconfig", the
// way an administrator's client stores them: the daemon answers on, a value
// outside the driver schema's bounds is refused with the member named, every
// other value makes the device report its error, and a usable target given
// afterwards is reached (a datagram, a connection or a request arrives).

#include <control/ControlTestSupport.h>

#include <common/HttpTestPeer.h>
#include <common/LogSpy.h>

#include <QTcpServer>
#include <QUdpSocket>

#include <ostream>
#include <vector>

using namespace controltest;
using testsupport::HttpTestPeer;
using testsupport::LogSpy;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// Values an administrator's client could send as a target.
struct Hostile
{
	QString text;
	// no host in it at all
	bool namesNoHost;
};

const std::vector<Hostile>& hostileValues()
{
	static const std::vector<Hostile> values = { { "", true }, { ":", true }, { ":8080", true }, { "[", false },
		{ "[::1", false }, { "::::", false }, { QString(300, 'a'), false }, { " ", true },
		// a name that no name server here knows
		{ QStringLiteral("лампа-в-гостиной"), false } };
	return values;
}

// What answers a device of the kind at a usable target on loopback.
enum class Peer
{
	Udp,
	Http,
	Tcp,
	// multicast: no usable target is tried
	None
};

struct Driver
{
	const char* type;
	// the device's key that names the target, or, with inLights, the
	// "host" of each of its lights
	const char* key;
	bool inLights;
	// the keys such a device needs besides its target
	QJsonObject extra;
	Peer peer;
	// a device without a target stays off without an error (its driver's rule)
	bool silentWithoutHost;
};

void PrintTo(const Driver& driver, std::ostream* out)
{
	*out << driver.type;
}

std::string driverName(const ::testing::TestParamInfo<Driver>& info)
{
	return QString::fromLatin1(info.param.type).replace('_', QString()).toStdString();
}

QJsonObject setConfig(const QJsonObject& sections)
{
	return QJsonObject{ { "command", "config" }, { "subcommand", "setconfig" }, { "config", sections } };
}

QJsonObject storedDevice(Session& admin)
{
	return admin.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } })
		.value("info")
		.toObject()
		.value("device")
		.toObject();
}

class HostileHosts : public ::testing::TestWithParam<Driver>
{
protected:
	void TearDown() override
	{
		// the other tests of this program expect instance 0 on its Art-Net receiver
		saveSection(Environment::instance(0).get(), settings::type::device,
			QJsonDocument(e2e::artNetDevice(Environment::get().artNet->port())));
	}

	// The device with `target` where the driver reads it; `port` where the
	// driver takes the port in a key of its own (0: none).
	QJsonObject device(const QString& target, int port = 0) const
	{
		const Driver& driver = GetParam();
		QJsonObject config = driver.extra;
		config["type"] = driver.type;
		if (driver.inLights)
		{
			QJsonArray lights;
			for (int i = 0; i < kLeds; ++i)
			{
				QJsonObject light{ { "host", target }, { "name", QString("bulb %1").arg(i) } };
				if (port != 0)
					light["port"] = port;
				lights.append(light);
			}
			config["lights"] = lights;
		}
		else
		{
			config[driver.key] = target;
			if (port != 0)
				config["port"] = port;
		}
		return config;
	}

	// The bound the driver's schema sets on its target (0: none).
	int maxLength(Session& session) const { return targetBound(session, "maxLength"); }
	int minLength(Session& session) const { return targetBound(session, "minLength"); }

	int targetBound(Session& session, const char* bound) const
	{
		const Driver& driver = GetParam();
		const QJsonObject reply = session.request(QJsonObject{ { "command", "config" }, { "subcommand", "getschema" } });
		QJsonObject schema = reply.value("info")
								 .toObject()
								 .value("properties")
								 .toObject()
								 .value("alldevices")
								 .toObject()
								 .value(driver.type)
								 .toObject()
								 .value("properties")
								 .toObject();
		if (driver.inLights)
			schema = schema.value("lights").toObject().value("items").toObject().value("properties").toObject();
		return schema.value(driver.key).toObject().value(QLatin1String(bound)).toInt(0);
	}
};

} // namespace

TEST_P(HostileHosts, TheDaemonAnswersOnTheDeviceReportsItsErrorAndAUsableHostIsReachedLater)
{
	const Driver& driver = GetParam();
	const QString logger = QStringLiteral("LEDDEVICE0_") + QString::fromLatin1(driver.type).toUpper();
	const QString errorLine = QStringLiteral("Device '%1' is disabled due to an error: '").arg(driver.type);
	LogSpy log({ logger });

	Session admin;
	ASSERT_TRUE(admin.login());
	const int bound = maxLength(admin);
	const int shortest = minLength(admin);

	for (const Hostile& hostile : hostileValues())
	{
		const QString& value = hostile.text;
		const std::string shown = value.left(20).toStdString();
		log.clear();
		const QJsonObject before = storedDevice(admin);
		const QJsonObject reply = admin.request(setConfig(QJsonObject{ { "device", device(value) } }));

		// a target outside the driver's bounds is refused, not stored
		if ((bound > 0 && value.size() > bound) || value.size() < shortest)
		{
			EXPECT_TRUE(reply.value("error").toString().startsWith("Save settings failed: [root].device."))
				<< shown << ": " << jsonText(reply);
			EXPECT_EQ(storedDevice(admin), before) << shown;
			continue;
		}

		EXPECT_TRUE(reply.value("success").toBool()) << shown << ": " << jsonText(reply);
		if (!(driver.silentWithoutHost && hostile.namesNoHost))
		{
			EXPECT_TRUE(waitFor([&]() {
				for (const QString& line : log.lines(Logger::ERROR))
					if (line.startsWith(errorLine))
						return true;
				return false;
			})) << shown << ": no device error\n"
				<< log.lines().join("\n").toStdString();
		}
		// the daemon still answers
		EXPECT_TRUE(admin.request(QJsonObject{ { "command", "serverinfo" } }).value("success").toBool()) << shown;
	}

	// a usable target afterwards
	switch (driver.peer)
	{
	case Peer::Udp:
	{
		QUdpSocket receiver;
		ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
		admin.request(setConfig(QJsonObject{ { "device", device("127.0.0.1", receiver.localPort()) } }));
		EXPECT_TRUE(waitFor([&receiver]() { return receiver.hasPendingDatagrams(); })) << "nothing sent to the target";
		break;
	}
	case Peer::Http:
	{
		HttpTestPeer server;
		ASSERT_TRUE(server.isListening());
		admin.request(
			setConfig(QJsonObject{ { "device", device(QString("127.0.0.1:%1").arg(server.port())) } }));
		EXPECT_TRUE(server.waitForRequests(1)) << "no request reached the target";
		break;
	}
	case Peer::Tcp:
	{
		QTcpServer server;
		ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
		admin.request(setConfig(QJsonObject{ { "device", device("127.0.0.1", server.serverPort()) } }));
		EXPECT_TRUE(waitFor([&server]() { return server.hasPendingConnections(); })) << "no connection to the target";
		break;
	}
	case Peer::None:
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(NetworkDrivers, HostileHosts,
	::testing::Values(Driver{ "udpartnet", "host", false, {}, Peer::Udp, false },
		Driver{ "udpe131", "host", false, {}, Peer::Udp, false },
		Driver{ "udpraw", "host", false, {}, Peer::Udp, false },
		Driver{ "tpm2net", "host", false, {}, Peer::Udp, false },
		Driver{ "udph801", "host", false, { { "lightIds", QJsonArray{ "0a0b0c" } } }, Peer::Udp, false },
		Driver{ "cololight", "host", false, {}, Peer::Udp, false },
		Driver{ "wled", "host", false, {}, Peer::Http, false },
		Driver{ "nanoleaf", "host", false, { { "token", "abc" } }, Peer::Http, false },
		Driver{ "philipshue", "output", false,
			{ { "username", "user" }, { "useEntertainmentAPI", false }, { "lightIds", QJsonArray{ "1" } } }, Peer::Http,
			false },
		Driver{ "home_assistant", "homeAssistantHost", false,
			{ { "longLivedAccessToken", "token" }, { "lamps", QJsonArray{ QJsonObject{ { "name", "light.desk" } } } } },
			Peer::Http, true },
		Driver{ "fadecandy", "output", false, {}, Peer::Tcp, false },
		Driver{ "yeelight", "host", true, {}, Peer::Tcp, false },
		Driver{ "atmoorb", "output", false, { { "orbIds", "1,2,3" } }, Peer::None, false }),
	driverName);
