// The DTLS transport against openssl s_server with a pre-shared key on
// loopback (and a silent UDP socket where no answer is the point): the
// handshake, encrypted datagrams, the bounded handshake attempts, and every
// failure turned into a device error with a retry.

#include "HueTestSupport.h"
#include "NetDriverTestSupport.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/ProviderUdpSSL.h>

#include <gtest/gtest.h>

#include <QDtls>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QUdpSocket>

#include <memory>

using huetest::DtlsPeer;

namespace {

// A DTLS server of the test's own (openssl s_server closes its socket before
// it could send its closing alert): answers a client with the pre-shared key,
// collects what it decrypts, and ends the connection on request.
class ClosingDtlsServer
{
public:
	// The slot captures `this`, so the object must stay where it was built. The handler runs only
	// while the test's event loop does, which is why the tests wait with waitFor.
	ClosingDtlsServer()
	{
		// Port 0 lets the system choose a free port; port() reports the one chosen.
		_socket.bind(QHostAddress::LocalHost, 0);
		QObject::connect(&_socket, &QUdpSocket::readyRead, [this]() { read(); });
	}

	quint16 port() const { return _socket.localPort(); }
	// False before the first client and again after close(), because both leave _dtls null.
	bool isEncrypted() const { return _dtls && _dtls->isConnectionEncrypted(); }
	QList<QByteArray> received() const { return _received; }

	// Sends the closing alert; the next client is answered anew.
	bool close()
	{
		// The alert needs the connection state, so shutdown comes before the reset. Dropping _dtls
		// makes the next datagram start a new server side; without a client nothing is sent and
		// the result is false.
		const bool sent = _dtls && _dtls->shutdown(&_socket);
		_dtls.reset();
		return sent;
	}

private:
	void read()
	{
		// Drains the socket completely, since QUdpSocket does not signal readyRead again while an
		// earlier datagram is left unread.
		while (_socket.hasPendingDatagrams())
		{
			QByteArray datagram(qsizetype(_socket.pendingDatagramSize()), Qt::Uninitialized);
			QHostAddress address;
			quint16 port = 0;
			// Cuts the uninitialised buffer to the bytes really read and records the sender, which
			// setPeer needs below.
			datagram.resize(_socket.readDatagram(datagram.data(), datagram.size(), &address, &port));
			// The sender of the first datagram becomes the peer, and the connection serves that
			// one client until close().
			if (!_dtls)
			{
				_dtls = std::make_unique<QDtls>(QSslSocket::SslServerMode);
				QSslConfiguration configuration = QSslConfiguration::defaultDtlsConfiguration();
				configuration.setCiphers({ QSslCipher("PSK-AES128-GCM-SHA256") });
				// With no cookie exchange, the client's first message can go straight to
				// doHandshake and no QDtlsClientVerifier is needed.
				configuration.setDtlsCookieVerificationEnabled(false);
				_dtls->setDtlsConfiguration(configuration);
				_dtls->setPeer(address, port);
				// The signal is emitted from within doHandshake, so it has to be connected before
				// the first call below. The key is kept as hex text and converted to raw bytes
				// here.
				QObject::connect(_dtls.get(), &QDtls::pskRequired, [](QSslPreSharedKeyAuthenticator* authenticator) {
					authenticator->setPreSharedKey(QByteArray::fromHex(huetest::CLIENT_KEY.toLatin1()));
				});
			}
			// The same socket carries both phases: until the handshake is complete datagrams feed
			// it, afterwards they are decrypted and kept for received().
			if (_dtls->isConnectionEncrypted())
				_received.append(_dtls->decryptDatagram(&_socket, datagram));
			else
				_dtls->doHandshake(&_socket, datagram);
		}
	}

	// Declared before _dtls and therefore destroyed after it.
	QUdpSocket _socket;
	std::unique_ptr<QDtls> _dtls;
	QList<QByteArray> _received;
};

// A driver on the transport: switching on opens the stream, a frame is sent
// as its bytes.
class TestDtls : public ProviderUdpSSL
{
public:
	using ProviderUdpSSL::ProviderUdpSSL;
	using ProviderUdpSSL::init;
	using ProviderUdpSSL::initNetwork;
	using ProviderUdpSSL::writeBytes;

	// Success means only that the handshake was started. The device counts as on from here, while
	// ready() turns true later, once the connection is encrypted.
	bool switchOn() override
	{
		if (!initNetwork())
			return false;
		_isOn = true;
		return true;
	}

	int write(const std::vector<ColorRgb>& ledValues) override
	{
		// Three bytes per LED, read straight from the vector's storage: 4 LEDs give 12 bytes. The
		// return value is always 0, so a failed send shows up in isInError() instead.
		writeBytes(static_cast<unsigned int>(3 * ledValues.size()), reinterpret_cast<const uint8_t*>(ledValues.data()));
		return 0;
	}

	// Goes around write() so that a test can choose the exact payload, whether readable text or
	// one that is too large.
	void send(const QByteArray& bytes) { writeBytes(static_cast<unsigned int>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.constData())); }

	bool ready() const { return isStreamReady(); }
	bool isInError() const { return _isDeviceInError; }
	// True from the start of the handshake, so it does not mean that data can be sent; ready()
	// tells that.
	bool hasConnection() const { return _dtls != nullptr; }
	int port() const { return _port; }
	QUdpSocket* socket() const { return _socket; }
};

// The type also shapes the log name LEDDEVICE_DTLSTEST and the device name in errorLine(), so the
// three have to change together.
QJsonObject dtlsConfig(quint16 port, const QString& psk)
{
	return QJsonObject{ { "type", "dtlstest" }, { "host", "127.0.0.1" }, { "sslport", port }, { "psk", psk },
		{ "psk_identity", huetest::USER }, { "currentLedCount", 4 } };
}

QString errorLine(const QString& reason)
{
	return QString("Device 'dtlstest' is disabled due to an error: '%1'").arg(reason);
}

} // namespace

TEST(DtlsProvider, HandshakeWithTheKeyInEitherCaseThenEncryptedDatagrams)
{
	// The hex digits of the key must give the same bytes in lower and upper case. Each round uses
	// its own server and device.
	for (const QString& psk : { huetest::CLIENT_KEY, huetest::CLIENT_KEY.toUpper() })
	{
		SCOPED_TRACE(psk.toStdString());
		DtlsPeer peer;
		ASSERT_TRUE(peer.start());

		LogRecorder log("LEDDEVICE_DTLSTEST");
		TestDtls device(dtlsConfig(peer.port(), psk));
		device.start();
		ASSERT_TRUE(device.componentState());
		// componentState() is already true at this point, so the end of the handshake has to be
		// waited for separately.
		ASSERT_TRUE(testsupport::waitFor([&]() { return device.ready(); })) << log.lines().join("\n").toStdString();
		EXPECT_TRUE(log.contains("Starting the handshake"));
		EXPECT_TRUE(log.contains("The server requested our PSK identity"));
		EXPECT_TRUE(log.contains("Established encrypted connection"));

		device.send("HueStream one");
		device.send("HueStream two");
		// Both texts are 13 bytes long, which is the length passed here; a changed text needs a
		// changed number.
		ASSERT_TRUE(peer.waitForPackets(2, 13));
		const std::vector<QByteArray> packets = peer.packets();
		ASSERT_EQ(packets.size(), 2u);
		EXPECT_EQ(packets[0], "HueStream one");
		EXPECT_EQ(packets[1], "HueStream two");
		EXPECT_FALSE(device.isInError());
		device.stop();
	}
}

// Calls init() without start(), so no handshake runs and the configurations need no key.
TEST(DtlsProvider, ConfiguredTarget)
{
	struct Case
	{
		const char* name;
		QJsonObject config;
		bool ok;
		QString error;
		// A rejected configuration is expected to leave the port at 1. The last case shows that a
		// bad address also keeps the default 2100 from being set.
		int port;
	} cases[] = {
		{ "no port", { { "type", "dtlstest" }, { "host", "127.0.0.1" } }, true, {}, 2100 },
		{ "port", { { "type", "dtlstest" }, { "host", "127.0.0.1" }, { "sslport", 2101 } }, true, {}, 2101 },
		{ "port 0", { { "type", "dtlstest" }, { "sslport", 0 } }, false, "Invalid target port [0]!", 1 },
		{ "port 70000", { { "type", "dtlstest" }, { "sslport", 70000 } }, false, "Invalid target port [70000]!", 1 },
		{ "no address", { { "type", "dtlstest" }, { "host", "no such host" } }, false,
			"Invalid target address [no such host]!", 1 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogRecorder log("LEDDEVICE_DTLSTEST");
		TestDtls device(c.config);
		EXPECT_EQ(device.init(c.config), c.ok);
		EXPECT_EQ(device.port(), c.port);
		if (!c.ok)
		{
			EXPECT_TRUE(log.contains(errorLine(c.error))) << log.lines().join("\n").toStdString();
		}
	}
}

TEST(DtlsProvider, FramesBeforeTheHandshakeAreDroppedAndTheConnectionKept)
{
	// Nothing answers on this socket, so the handshake stays unfinished for the whole test.
	UdpPeer silent;
	TestDtls device(dtlsConfig(silent.port(), huetest::CLIENT_KEY));
	device.start();
	ASSERT_TRUE(device.hasConnection());

	device.send("HueStream early");
	device.send("HueStream early");
	const auto datagrams = silent.receiveUpToMarker();
	ASSERT_TRUE(datagrams.has_value());
	// With no datagram at all, the loop below would pass without checking anything.
	ASSERT_FALSE(datagrams->empty());
	// Handshake records only (content type 22), no application data (23).
	for (const QByteArray& datagram : *datagrams)
		EXPECT_EQ(nettest::byteAt(datagram, 0), 22);
	EXPECT_TRUE(device.hasConnection());
	// Sending too early is no failure: the data is dropped, and the device stays on with its
	// handshake still running.
	EXPECT_FALSE(device.isInError());
	EXPECT_TRUE(device.componentState());
	device.stop();
}

TEST(DtlsProvider, SilentPeerEndsTheHandshakeAfterItsAttempts)
{
	// The time-outs of the handshake come 1 s and then 2 s apart.
	UdpPeer silent;
	QJsonObject config = dtlsConfig(silent.port(), huetest::CLIENT_KEY);
	// Allows one resumption: the first time-out, after 1 s, resumes the handshake, and the second,
	// 2 s later, ends it, about 3 s in all.
	config["hs_attempts"] = 1;
	// Without reconnects the device stays in its error state, so the checks below do not race a
	// new handshake.
	config["maxRetry"] = 0;

	LogRecorder log("LEDDEVICE_DTLSTEST");
	TestDtls device(config);
	device.start();
	ASSERT_TRUE(device.componentState());
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.isInError(); }));

	const QStringList lines = log.lines();
	const qsizetype resumed = lines.indexOf("Timeout. Resuming handshake (1/1)");
	const qsizetype givenUp = lines.indexOf(errorLine("Another timeout. Give up"));
	EXPECT_GE(resumed, 0) << lines.join("\n").toStdString();
	// indexOf gives -1 for a missing line, so together with the check above this proves that both
	// lines exist and are in order.
	EXPECT_GT(givenUp, resumed);
	EXPECT_FALSE(lines.contains("Timeout. Resuming handshake (2/1)"));
	EXPECT_FALSE(device.componentState());
	EXPECT_FALSE(device.hasConnection());
}

TEST(DtlsProvider, WrongKeyIsAnErrorAndRetried)
{
	// The server gets a key that differs from the client's, while the identity stays the usual
	// one.
	DtlsPeer peer(QStringLiteral("00112233445566778899aabbccddeeff"));
	ASSERT_TRUE(peer.start());

	// The server drops what it cannot decrypt: the handshake runs into its
	// time-outs (shortened here to one attempt).
	QJsonObject config = dtlsConfig(peer.port(), huetest::CLIENT_KEY);
	config["hs_attempts"] = 1;
	LogRecorder log("LEDDEVICE_DTLSTEST");
	TestDtls device(config);
	device.start();
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.isInError(); }));
	// Shows that the handshake got as far as the key, so the failure is not simply a server that
	// never answered.
	EXPECT_TRUE(log.contains("The server requested our PSK identity"));
	EXPECT_FALSE(log.contains("Established encrypted connection"));
	EXPECT_TRUE(log.contains(errorLine("Another timeout. Give up"))) << log.lines().join("\n").toStdString();
	EXPECT_FALSE(device.ready());
	EXPECT_FALSE(device.hasConnection());

	// 3000 ms later the stream is opened again.
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains("The LED device is not ready... trying to reconnect (try 1/60)."); }));
	// The first handshake logged this line once; the second occurrence comes from the reconnect.
	EXPECT_TRUE(testsupport::waitFor([&]() { return log.lines().count("Starting the handshake") == 2; }));
	device.stop();
}

TEST(DtlsProvider, FailedSendIsAnErrorAndRetried)
{
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());

	LogRecorder log("LEDDEVICE_DTLSTEST");
	TestDtls device(dtlsConfig(peer.port(), huetest::CLIENT_KEY));
	device.start();
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.ready(); }));

	// More than one record can carry.
	device.send(QByteArray(70000, 'x'));
	EXPECT_TRUE(device.isInError());
	EXPECT_FALSE(device.hasConnection());
	EXPECT_FALSE(device.componentState());
	// The server is still running, so the driver's own retry succeeds without any further call
	// from the test.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.ready(); })) << log.lines().join("\n").toStdString();
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/60)."));
	device.stop();
}

TEST(DtlsProvider, PeerClosingTheStreamIsAnErrorAndTheStreamIsOpenedAgain)
{
	ClosingDtlsServer server;
	LogRecorder log("LEDDEVICE_DTLSTEST");
	TestDtls device(dtlsConfig(server.port(), huetest::CLIENT_KEY));
	device.start();
	// The two ends finish the handshake at different moments, and close() needs the server's side
	// to be encrypted.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.ready() && server.isEncrypted(); }))
		<< log.lines().join("\n").toStdString();
	device.send("HueStream before");
	ASSERT_TRUE(testsupport::waitFor([&]() { return server.received().contains("HueStream before"); }));

	ASSERT_TRUE(server.close());
	// Nothing is sent after the close, so the error has to come from the received alert alone.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.isInError(); })) << log.lines().join("\n").toStdString();
	EXPECT_FALSE(device.hasConnection());
	EXPECT_FALSE(device.componentState());

	// 3000 ms later a new handshake opens the stream again.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.ready() && server.isEncrypted(); }))
		<< log.lines().join("\n").toStdString();
	EXPECT_TRUE(device.componentState());
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/60)."));
	// A delivered datagram proves that the reopened stream carries data, beyond both ends
	// reporting it as ready.
	device.send("HueStream again");
	EXPECT_TRUE(testsupport::waitFor([&]() { return server.received().contains("HueStream again"); }));
	device.stop();
}
