#pragma once

// Base of the drivers that send their frames as UDP datagrams to one target.
// init resolves "host" once and checks "port"; open binds the socket to a
// free local port; writeBytes sends one datagram. Drivers store their default
// port (and host) in _port (_defaultHost) before calling ProviderUdp::init.

#include <led-drivers/LedDevice.h>

#include <QHostAddress>

class QUdpSocket;

class ProviderUdp : public LedDevice
{
	Q_OBJECT

public:
	explicit ProviderUdp(const QJsonObject& deviceConfig);
	~ProviderUdp() override;

	// Changes the target port at run time (1..65535).
	void setPort(int port);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;

	// One datagram to the target: 0 when sent whole, -1 otherwise.
	int writeBytes(const QByteArray& data);
	int writeBytes(unsigned int size, const uint8_t* data);

	QUdpSocket* _udpSocket = nullptr;
	QHostAddress _address;
	quint16 _port = 1;
	QString _defaultHost = QStringLiteral("127.0.0.1");

private:
	// Interval of the base retry timer after the target could not be set up.
	static constexpr int INIT_RETRY_INTERVAL_MS = 3000;

	// The write error logged last; a frame that goes through clears it. A
	// target that keeps failing fails with every frame: said once.
	QString _reportedWriteError;
};
