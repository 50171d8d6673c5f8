// The program as a user runs it ends on SIGTERM within 10 s, through its
// ordered end ("Goodbye!"), with exit code 0 and without a sanitizer report,
// leaving no device request running, whatever device requests wait then:
// tunnel calls to a host that takes the connection and never answers, 64
// Cololight searches queued behind each other, Yeelight property reads from a
// bulb that never answers. Runs in the ctest entry devicecommands_netns: the
// silent peers hold 10.200.0.2 on its loopback, and the searches' broadcast
// stays there.

#include <control/ControlTestSupport.h>
#include <daemon/DaemonProcess.h>
#include <utils/WaitBounds.h>

#include <led-drivers/net/DriverNetCololight.h>

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace controltest;

namespace {

const QHostAddress PEER("10.200.0.2");
constexpr quint16 JSON_PORT = 19444;

// What the README promises for the end.
constexpr int END_BOUND_MS = WaitBounds::END_MS;

// The log line of the end's last resort: a device request that did not stop.
const QString LEFT_RUNNING = QStringLiteral("An LED device request did not stop within");

// Takes every connection (Home Assistant 8123, Yeelight 55443) and every
// search datagram and never answers; counts them.
class SilentPeers
{
public:
	SilentPeers()
	{
		for (const quint16 port : { quint16(8123), quint16(55443) })
		{
			auto server = std::make_unique<QTcpServer>();
			EXPECT_TRUE(server->listen(PEER, port)) << port;
			QTcpServer* listening = server.get();
			QObject::connect(listening, &QTcpServer::newConnection, [this, listening]() {
				while (listening->nextPendingConnection() != nullptr)
					++_contacts;
			});
			_servers.push_back(std::move(server));
		}
		EXPECT_TRUE(_searches.bind(QHostAddress::AnyIPv4, DriverNetCololight::DISCOVERY_PORT, QUdpSocket::ShareAddress));
		QObject::connect(&_searches, &QUdpSocket::readyRead, [this]() {
			while (_searches.hasPendingDatagrams())
			{
				_searches.receiveDatagram();
				++_contacts;
			}
		});
	}

	int contacts() const { return _contacts; }

private:
	std::vector<std::unique_ptr<QTcpServer>> _servers;
	QUdpSocket _searches;
	int _contacts = 0;
};

bool jsonServerAnswers()
{
	QTcpSocket probe;
	probe.connectToHost(QHostAddress::LocalHost, JSON_PORT);
	return probe.waitForConnected(200);
}

struct WaitingRequests
{
	const char* name;
	QJsonObject request;
	int count;
};

class NetnsProgramEnd : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (qgetenv("ORVEXIUM_TEST_NETNS") != "1")
			GTEST_SKIP() << "needs 10.200.0.2 on loopback: runs in the ctest entry devicecommands_netns only";
	}

	// SIGTERM: the program ends within the README's 10 s, through its ordered
	// end, with exit code 0, no request left running and no sanitizer report.
	void expectOrderedEnd(DaemonProcess& daemon, const std::string& property)
	{
		QElapsedTimer ending;
		ending.start();
		daemon.signal(SIGTERM);
		ASSERT_TRUE(daemon.waitForFinished(END_BOUND_MS)) << "still running " << END_BOUND_MS << " ms after SIGTERM";
		RecordProperty(property, static_cast<int>(ending.elapsed()));
		EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
		EXPECT_EQ(daemon.exitCode(), 0);
		EXPECT_TRUE(daemon.out().contains(QStringLiteral("Goodbye!"))) << daemon.out().toStdString();
		EXPECT_FALSE(daemon.out().contains(LEFT_RUNNING) || daemon.err().contains(LEFT_RUNNING))
			<< daemon.out().toStdString() << daemon.err().toStdString();
		EXPECT_FALSE(daemon.err().contains(QStringLiteral("Sanitizer"))) << daemon.err().toStdString();
		EXPECT_FALSE(daemon.err().contains(QStringLiteral("runtime error"))) << daemon.err().toStdString();
	}
};

// The program in a user data directory of its own, started and listening.
struct RunningProgram
{
	RunningProgram()
	{
		QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
		environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), QString::fromLatin1(kInitialPassword));
		daemon = std::make_unique<DaemonProcess>(program.path(),
			QStringList{ QStringLiteral("--service"), QStringLiteral("--userdata"), userData.path() }, environment);
		EXPECT_TRUE(waitFor(jsonServerAnswers, PROCESS_TIMEOUT_MS))
			<< daemon->out().toStdString() << daemon->err().toStdString();
	}

	QTemporaryDir userData;
	ProgramCopy program;
	std::unique_ptr<DaemonProcess> daemon;
};

} // namespace

TEST_F(NetnsProgramEnd, EndsWithCodeZeroWhateverDeviceRequestsWait)
{
	const WaitingRequests cases[] = {
		{ "tunnels to a silent host",
			QJsonObject{ { "command", "tunnel" }, { "subcommand", "get" }, { "service", "home_assistant" },
				{ "ip", "10.200.0.2:8123" }, { "path", "/api/states" }, { "data", "" } },
			16 },
		{ "64 queued searches",
			QJsonObject{ { "command", "leddevice" }, { "subcommand", "discover" }, { "ledDeviceType", "cololight" } }, 64 },
		{ "property reads of a silent bulb",
			QJsonObject{ { "command", "leddevice" }, { "subcommand", "getProperties" }, { "ledDeviceType", "yeelight" },
				{ "params", QJsonObject{ { "hostname", "10.200.0.2" }, { "port", 55443 } } } },
			12 },
	};

	int index = 0;
	for (const WaitingRequests& waiting : cases)
	{
		SCOPED_TRACE(waiting.name);
		++index;
		SilentPeers peers;
		RunningProgram running;
		ASSERT_TRUE(jsonServerAnswers()) << "the program does not listen";

		// a client may have four requests waiting
		std::vector<std::unique_ptr<Session>> clients;
		for (int sent = 0; sent < waiting.count; ++sent)
		{
			if (sent % 4 == 0)
			{
				clients.push_back(std::make_unique<Session>(JSON_PORT));
				ASSERT_TRUE(clients.back()->login());
			}
			QJsonObject request = waiting.request;
			request["tan"] = 100 + sent;
			clients.back()->send(request);
		}
		ASSERT_TRUE(waitFor([&peers]() { return peers.contacts() > 0; })) << "no request reached its peer";

		expectOrderedEnd(*running.daemon, "end_ms_" + std::to_string(index));
		for (const auto& client : clients)
		{
			for (const QJsonObject& message : client->messages)
				EXPECT_FALSE(message.value("error").toString().startsWith("Too many")) << jsonText(message);
		}
	}
}
