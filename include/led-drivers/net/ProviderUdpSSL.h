#pragma once

// Base of the drivers that stream their frames as DTLS-encrypted datagrams
// authenticated by a pre-shared key. init resolves "host" and checks
// "sslport"; initNetwork starts a new DTLS client connection and its
// handshake, which then runs on the device thread's events; writeBytes sends
// one encrypted datagram once the connection is encrypted (dropping frames
// before that); closeNetwork ends the connection. Every network or DTLS
// failure disables the device and retries after 3000 ms.
//
// The key ("psk", hexadecimal text) and its identity ("psk_identity") are
// settings; the provider holds no key of its own and never logs them.

#include <led-drivers/LedDevice.h>

#include <QHostAddress>
#include <QStringList>

class QDtls;
class QSslPreSharedKeyAuthenticator;
class QUdpSocket;

class ProviderUdpSSL : public LedDevice
{
	Q_OBJECT

public:
	static constexpr int DEFAULT_SSL_PORT = 2100;
	static constexpr int DEFAULT_HANDSHAKE_ATTEMPTS = 5;
	static constexpr int ERROR_RETRY_MS = 3000;
	// The custom label drivers may put into the configuration ("seed_custom").
	static constexpr const char* DEFAULT_SEED_CUSTOM = "dtls_client";

	explicit ProviderUdpSSL(const QJsonObject& deviceConfig);
	~ProviderUdpSSL() override;

protected:
	bool init(const QJsonObject& deviceConfig) override;

	// The cipher suites offered in the handshake.
	virtual QStringList getCiphersuites() const;

	// Starts a new connection and its handshake: false when a cipher is
	// missing or the handshake cannot be started.
	bool initNetwork();
	// Ends the connection; safe when nothing is open. Always 0.
	int closeNetwork();
	// One encrypted datagram of the caller's bytes, sent without a copy.
	// Dropped silently before the connection is encrypted.
	void writeBytes(unsigned int size, const uint8_t* data);

	// The connection is encrypted and frames go out.
	bool isStreamReady() const { return _streamReady; }
	// writeBytes would send now: the connection is encrypted.
	bool canWriteBytes() const;

protected slots:
	void pskRequired(QSslPreSharedKeyAuthenticator* authenticator);
	void handshakeTimeout();
	// Closes the connection, reports the error and retries after 3000 ms.
	void errorHandling(QString message);

protected:
	QHostAddress _address = QHostAddress(QHostAddress::LocalHost);
	QString _defaultHost = QStringLiteral("127.0.0.1");
	int _port = 1;
	QDtls* _dtls = nullptr;
	QUdpSocket* _socket = nullptr;

private:
	void readDatagrams();
	void queueError(const QString& message);

	QString _psk;
	QString _pskIdentity;
	int _handshakeAttempts = DEFAULT_HANDSHAKE_ATTEMPTS;
	int _attemptsLeft = DEFAULT_HANDSHAKE_ATTEMPTS;
	bool _streamReady = false;
	// Counts the connections made, so that a queued error of one already
	// replaced is recognised.
	quint64 _connection = 0;
};
