// The program with an LED device whose output takes nothing: the file device
// on a named pipe that no program reads, an Adalight strip on a port whose
// other end is never read. The device's requests and the replies behind them
// are answered, and SIGTERM ends the program within the 10 s it promises,
// through its ordered release, without the port being opened again.

#include "DaemonProcess.h"

#include <common/FreePort.h>
#include <serial/PtyPeer.h>
#include <utils/WaitBounds.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString PASSWORD = QStringLiteral("stalled-device-password");

// A device request is answered within its own bound, at the latest within the answers' upper bound.
constexpr int REQUEST_BOUND_MS = WaitBounds::ANSWER_MAX_MS;

// A JSON line client of the program that keeps every message it reads.
class LineClient
{
public:
	explicit LineClient(quint16 port)
	{
		_socket.connectToHost(QHostAddress::LocalHost, port);
		EXPECT_TRUE(_socket.waitForConnected(PROCESS_TIMEOUT_MS));
	}

	// Sends the request under the given tan.
	void send(QJsonObject request, int tan)
	{
		request[QStringLiteral("tan")] = tan;
		_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
		_socket.flush();
	}

	// The reply of that tan, when it comes within the time.
	std::optional<QJsonObject> reply(int tan, int timeoutMs)
	{
		QDeadlineTimer deadline(timeoutMs);
		while (true)
		{
			while (_socket.canReadLine())
				_messages.append(QJsonDocument::fromJson(_socket.readLine()).object());
			for (const QJsonObject& message : _messages)
			{
				if (message.value(QStringLiteral("tan")).toInt() == tan && message.contains(QStringLiteral("success")))
					return message;
			}
			if (deadline.hasExpired() || _socket.state() != QAbstractSocket::ConnectedState)
				return std::nullopt;
			_socket.waitForReadyRead(50);
		}
	}

	bool login()
	{
		send(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" }, { "password", PASSWORD } }, 1);
		const std::optional<QJsonObject> answer = reply(1, PROCESS_TIMEOUT_MS);
		return answer.has_value() && answer->value(QStringLiteral("success")).toBool();
	}

private:
	QTcpSocket _socket;
	QList<QJsonObject> _messages;
};

class StalledDeviceEnd : public ::testing::Test
{
protected:
	void SetUp() override
	{
		QDir().mkpath(userData() + QStringLiteral("/db"));
		serversOnOwnPorts(database(), _port);
		_environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), PASSWORD);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }

	void setDevice(const QJsonObject& device) { changeStoredSetting(database(), false, settings::type::device, device); }

	// `level`: "--verbose", or "--debug" for the lines of every write.
	std::unique_ptr<DaemonProcess> start(const QString& level = QStringLiteral("--verbose"))
	{
		auto daemon = std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ level, QStringLiteral("--service"), QStringLiteral("--userdata"), userData() }, _environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		return daemon;
	}

	QTemporaryDir _userData;
	ProgramCopy _program;
	quint16 _port = testsupport::freePort();
	QProcessEnvironment _environment = DaemonProcess::defaultEnvironment();
};

} // namespace

TEST_F(StalledDeviceEnd, FileDeviceOnAPipeThatNoProgramReads)
{
	QTemporaryDir pipeDir;
	const QString pipe = pipeDir.filePath(QStringLiteral("leds.fifo"));
	ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
	setDevice({ { "type", "file" }, { "output", pipe } });

	std::unique_ptr<DaemonProcess> daemon = start();
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Start LedDevice 'file'"))) << daemon->out().toStdString();

	LineClient client(_port);
	ASSERT_TRUE(client.login());
	client.send(QJsonObject{ { "command", "leddevice" }, { "subcommand", "hasLedClock" }, { "ledDeviceType", "file" },
					{ "params", QJsonObject() } },
		3);
	client.send(QJsonObject{ { "command", "sysinfo" } }, 4);
	const std::optional<QJsonObject> clock = client.reply(3, REQUEST_BOUND_MS);
	ASSERT_TRUE(clock.has_value()) << "the device request was not answered";
	EXPECT_EQ(clock->value("info").toObject().value("hasLedClock"), 0) << QJsonDocument(*clock).toJson().toStdString();
	EXPECT_TRUE(client.reply(4, REQUEST_BOUND_MS).has_value()) << "the reply behind the device request did not follow";
	EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("No program has the pipe open for reading")))
		<< daemon->out().toStdString();

	endsInOrder(*daemon);
}

TEST_F(StalledDeviceEnd, AdalightOnAPortNobodyReads)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	// open and never read: once the pty's buffers are full, writes stall
	const int neverRead = ::open(QFile::encodeName(socat.endB()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(neverRead, 0);
	setDevice({ { "type", "adalight" }, { "output", socat.endA() }, { "rate", 115200 }, { "hardwareLedCount", 3000 },
		{ "maxRetry", 10 } });
	// an animation that never ends keeps the frames coming
	changeStoredSetting(database(), false, settings::type::backgroundEffect, { { "enable", true } });

	std::unique_ptr<DaemonProcess> daemon = start(QStringLiteral("--debug"));
	// The third write that timed out: the strip's next frames, its black
	// frame at the end among them, bring it to the sixth, which puts it in
	// error while it switches off.
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Timeout after 1000ms: 2 frames already dropped")))
		<< daemon->out().toStdString();

	endsInOrder(*daemon);
	const QString out = daemon->out();
	const qsizetype ending = out.indexOf(QStringLiteral("Cleaning up Orvexium before quit"));
	ASSERT_GE(ending, 0);
	EXPECT_LT(out.lastIndexOf(QStringLiteral("Opening UART")), ending) << "the port was opened again during the end";
	::close(neverRead);
}
