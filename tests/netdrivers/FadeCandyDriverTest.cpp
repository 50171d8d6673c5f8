// The FadeCandy driver against an Open Pixel Control server: a QTcpServer on
// loopback that keeps what each connection sent.

#include "NetDriverTestSupport.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/DriverNetFadeCandy.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using nettest::countingFrame;
using nettest::frameBytes;

namespace {

// Besides the protected calls it shows the socket's side: how much is still queued and whether it
// is connected.
class TestFadeCandy : public DriverNetFadeCandy
{
public:
	using DriverNetFadeCandy::DriverNetFadeCandy;
	using DriverNetFadeCandy::init;
	using DriverNetFadeCandy::write;
	bool isInError() const { return _isDeviceInError; }
	bool retryPending() const { return _retryTimer != nullptr; }
	// Counts the bytes Qt still holds for the socket, not those already handed to the kernel.
	qint64 unsent() const { return _client != nullptr ? _client->bytesToWrite() : 0; }
	QAbstractSocket::SocketState socketState() const
	{
		return _client != nullptr ? _client->state() : QAbstractSocket::UnconnectedState;
	}
};

// An OPC server: the bytes of every connection it accepted, in order.
class OpcServer
{
public:
	// Runs in the test's own thread, so connections and bytes come in only while events are
	// processed, as in bytes(). One newConnection signal may stand for several connections, hence
	// the loop.
	OpcServer()
	{
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
			{
				// The handler keeps the index and not a reference, since _received may move its
				// elements when it grows. Entries of closed connections stay, so a reconnect has
				// index 1.
				const size_t index = _received.size();
				_received.emplace_back();
				_sockets.push_back(socket);
				QObject::connect(socket, &QTcpSocket::readyRead, socket,
					[this, socket, index]() { _received[index].append(socket->readAll()); });
			}
		});
	}

	bool listen(quint16 port = 0) { return _server.listen(QHostAddress::LocalHost, port); }
	quint16 port() const { return _port != 0 ? _port : _server.serverPort(); }

	// Stops listening and closes every connection; the port is kept for listen(port()).
	void shutDown()
	{
		// Has to come before close(), after which serverPort() returns 0.
		_port = _server.serverPort();
		_server.close();
		// Closing the server only ends the listening; accepted sockets live on until they are
		// aborted here.
		for (QTcpSocket* socket : _sockets)
			socket->abort();
	}

	// Waits until connection `index` has sent `size` bytes; returns what it sent.
	QByteArray bytes(size_t index, qsizetype size)
	{
		// Returns all that came, so bytes beyond size make a comparison fail; after a timeout it
		// is a shorter array or an empty one.
		testsupport::waitFor([&]() { return _received.size() > index && _received[index].size() >= size; });
		return _received.size() > index ? _received[index] : QByteArray();
	}

	size_t connections() const { return _received.size(); }

private:
	QTcpServer _server;
	quint16 _port = 0;
	std::vector<QByteArray> _received;
	std::vector<QTcpSocket*> _sockets;
};

// The length counts the two-byte system id 1 and the two-byte message id too, hence the 4: message
// 2 with the single byte 03 is 00 FF 00 05 00 01 00 02 03.
QByteArray sysEx(uint16_t messageId, const QByteArray& payload)
{
	const int length = int(payload.size()) + 4;
	QByteArray message;
	message.append(char(0)).append(char(0xFF)).append(char(length >> 8)).append(char(length & 0xFF));
	message.append(char(0)).append(char(1)).append(char(messageId >> 8)).append(char(messageId & 0xFF));
	return message + payload;
}

// Channel, command 0 and the length in bytes, high byte first, then the colours: two LEDs give a
// length of 00 06. Only the first leds colours of the frame are taken.
QByteArray pixels(uint8_t channel, const std::vector<ColorRgb>& frame, size_t leds)
{
	const int length = int(3 * leds);
	QByteArray message;
	message.append(char(channel)).append(char(0)).append(char(length >> 8)).append(char(length & 0xFF));
	return message + frameBytes(frame, 0, leds);
}

QJsonObject config(quint16 port, int leds)
{
	QJsonObject config;
	config["type"] = "fadecandy";
	config["output"] = "127.0.0.1";
	config["port"] = port;
	config["currentLedCount"] = leds;
	return config;
}

} // namespace

TEST(FadeCandy, ConfigurationGoesFirstOnEveryNewConnection)
{
	OpcServer server;
	ASSERT_TRUE(server.listen());
	QJsonObject deviceConfig = config(server.port(), 2);
	deviceConfig["channel"] = 3;
	deviceConfig["setFcConfig"] = true;
	deviceConfig["gamma"] = 2.5;
	// Sent as parts of 255: 128 / 255 is 0.50196 and goes out as 0.502.
	deviceConfig["whitepoint"] = QJsonArray{ 255, 128, 0 };

	TestFadeCandy device(deviceConfig);
	device.start();
	ASSERT_TRUE(device.componentState());

	const QByteArray configuration = sysEx(1, R"({"gamma": 2.5, "whitepoint": [1, 0.502, 0]})") +
									 sysEx(2, QByteArray(1, char(0x03)));
	const std::vector<ColorRgb> frame = countingFrame(2);
	ASSERT_EQ(device.write(frame), 0);
	// The header is spelled out here instead of taken from pixels(): channel 3, command 0, six
	// bytes.
	const QByteArray expected = configuration + QByteArray::fromHex("03000006") + frameBytes(frame, 0, 2);
	EXPECT_EQ(server.bytes(0, expected.size()).toHex(' '), expected.toHex(' '));

	// The server goes: the next frame finds nobody and fails.
	server.shutDown();
	// Until the driver's socket has seen the close, a write could still succeed into its buffer.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.socketState() == QAbstractSocket::UnconnectedState; }));
	EXPECT_EQ(device.write(frame), -1);

	// Back again: the next frame connects, sends the configuration again, then itself.
	ASSERT_TRUE(server.listen(server.port()));
	const std::vector<ColorRgb> second = countingFrame(5);
	ASSERT_EQ(device.write(std::vector<ColorRgb>(second.begin() + 3, second.end())), 0);
	const QByteArray expectedAgain = configuration + pixels(3, std::vector<ColorRgb>(second.begin() + 3, second.end()), 2);
	EXPECT_EQ(server.bytes(1, expectedAgain.size()).toHex(' '), expectedAgain.toHex(' '));
	EXPECT_EQ(server.connections(), 2u);
	device.stop();
}

TEST(FadeCandy, ConfigurationMessagesFollowTheSettings)
{
	// In the firmware byte the two low bits are set while dither and interpolation are off, 0x04
	// is manualLed and 0x08 is ledOn: 0x03 by default, 0x0C with all four on, 0x07 with manualLed
	// alone. A white point of two entries falls back to 1, 1, 1 while gamma still counts. 200 /
	// 255 is 0.78431, sent with four digits as 0.7843.
	struct Case
	{
		const char* name;
		QJsonObject settings;
		QByteArray correction;
		uint8_t firmware;
	} cases[] = {
		{ "defaults", {}, R"({"gamma": 1, "whitepoint": [1, 1, 1]})", 0x03 },
		{ "everything on", { { "dither", true }, { "interpolation", true }, { "manualLed", true }, { "ledOn", true } },
			R"({"gamma": 1, "whitepoint": [1, 1, 1]})", 0x0C },
		{ "white point of two entries", { { "whitepoint", QJsonArray{ 200, 100 } }, { "gamma", 1.8 } },
			R"({"gamma": 1.8, "whitepoint": [1, 1, 1]})", 0x03 },
		{ "white point 200/255", { { "whitepoint", QJsonArray{ 200, 255, 0 } }, { "manualLed", true } },
			R"({"gamma": 1, "whitepoint": [0.7843, 1, 0]})", 0x07 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		OpcServer server;
		ASSERT_TRUE(server.listen());
		QJsonObject deviceConfig = config(server.port(), 1);
		deviceConfig["setFcConfig"] = true;
		for (auto it = c.settings.begin(); it != c.settings.end(); ++it)
			deviceConfig[it.key()] = it.value();

		TestFadeCandy device(deviceConfig);
		device.start();
		ASSERT_TRUE(device.componentState());
		// No frame is written, so the configuration goes out with the connection itself.
		const QByteArray expected = sysEx(1, c.correction) + sysEx(2, QByteArray(1, char(c.firmware)));
		EXPECT_EQ(server.bytes(0, expected.size()), expected);
	}
}

TEST(FadeCandy, WithoutConfigurationOnlyFramesAndOnlyTheLedCount)
{
	OpcServer server;
	ASSERT_TRUE(server.listen());
	TestFadeCandy device(config(server.port(), 2));
	device.start();
	ASSERT_TRUE(device.componentState());

	// A frame longer than the LED count: its first two colours go.
	const std::vector<ColorRgb> frame = countingFrame(7);
	ASSERT_EQ(device.write(frame), 0);
	const QByteArray expected = pixels(0, frame, 2);
	EXPECT_EQ(server.bytes(0, expected.size()), expected);

	// Switching off sends two black frames on the same connection.
	device.stop();
	const QByteArray black = pixels(0, std::vector<ColorRgb>(2), 2);
	// Each message is a header of 4 and 6 bytes of colour, so the three of them are 30 bytes.
	EXPECT_EQ(server.bytes(0, 3 * expected.size()), expected + black + black);
	EXPECT_EQ(server.connections(), 1u);
}

TEST(FadeCandy, SettingsThatCannotWork)
{
	// 10000 LEDs is the last count accepted. init checks the settings without connecting, so no
	// server is needed on the port.
	struct Case
	{
		const char* name;
		QJsonObject settings;
		bool accepted;
		QString error;
	} cases[] = {
		{ "10000 LEDs", { { "currentLedCount", 10000 } }, true, {} },
		{ "10001 LEDs", { { "currentLedCount", 10001 } }, false, "More LED configured than allowed (10000)" },
		{ "empty output", { { "output", "" } }, false, "No target hostname nor IP defined" },
		{ "port out of range", { { "port", 70000 } }, false, "Invalid target port [70000]!" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QJsonObject deviceConfig = config(7890, 3);
		for (auto it = c.settings.begin(); it != c.settings.end(); ++it)
			deviceConfig[it.key()] = it.value();
		LogRecorder log("LEDDEVICE_FADECANDY");
		TestFadeCandy device(deviceConfig);
		EXPECT_EQ(device.init(deviceConfig), c.accepted);
		EXPECT_EQ(device.isInError(), !c.accepted);
		if (!c.accepted)
		{
			EXPECT_TRUE(log.contains(QString("Device 'fadecandy' is disabled due to an error: '%1'").arg(c.error)))
				<< log.lines().join("\n").toStdString();
		}
	}
}

TEST(FadeCandy, ServerMissingAtStartIsRetried)
{
	// A port that was free a moment ago and nobody listens on now.
	OpcServer server;
	ASSERT_TRUE(server.listen());
	// Listening once and closing again yields a port number that port() still returns.
	server.shutDown();

	LogRecorder log("LEDDEVICE_FADECANDY");
	TestFadeCandy device(config(server.port(), 1));
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(log.contains("Device 'fadecandy' is disabled due to an error: 'Failed to open device.'"));
	EXPECT_TRUE(device.retryPending());

	// The server comes up (a controller done booting): the retry timer connects.
	ASSERT_TRUE(server.listen(server.port()));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }));
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/60)."));
	// The timer is removed after the start has worked.
	EXPECT_FALSE(device.retryPending());

	const std::vector<ColorRgb> frame = countingFrame(1);
	ASSERT_EQ(device.write(frame), 0);
	// Seven bytes are the header and one colour. The failed start never reached the server, so
	// this is connection 0.
	EXPECT_EQ(server.bytes(0, 7), pixels(0, frame, 1));
	device.stop();
}

TEST(FadeCandy, ServerThatStopsReadingCostsABoundedBuffer)
{
	// A server that never takes its connection: once the kernel's buffers are
	// full, frames wait in the driver until it drops them.
	QTcpServer silent;
	ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
	// The largest frame, 30004 bytes, fills the buffers soonest.
	TestFadeCandy device(config(silent.serverPort(), DriverNetFadeCandy::MAX_LEDS));
	device.start();
	ASSERT_TRUE(device.componentState());

	const std::vector<ColorRgb> frame = countingFrame(DriverNetFadeCandy::MAX_LEDS);
	const qint64 frameSize = 4 + 3 * qint64(frame.size());
	int dropped = -1;
	// 5000 frames are about 150 MB; the limit ends the loop even if no frame is ever dropped.
	for (int i = 0; i < 5000 && dropped < 0; ++i)
	{
		if (device.write(frame) == -1)
			dropped = i;
	}
	ASSERT_GE(dropped, 0) << "no frame was ever dropped";
	// After the first refused write the queue may hold five frames at most, 150020 bytes.
	EXPECT_LE(device.unsent(), 5 * frameSize);
	// Still connected: a frame is dropped, not the connection.
	EXPECT_EQ(device.socketState(), QAbstractSocket::ConnectedState);
}
