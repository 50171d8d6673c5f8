#pragma once

// FadeCandy driver ("fadecandy"): every frame is one Open Pixel Control
// message over a TCP connection to a FadeCandy (or any OPC) server. On every
// new connection it can send the server its colour correction and firmware
// configuration. A lost connection is tried again with the next frame; a
// server not there when the device starts is retried by the retry timer.

#include <led-drivers/LedDevice.h>

#include <QByteArray>

class QTcpSocket;

class DriverNetFadeCandy : public LedDevice
{
	Q_OBJECT

public:
	static constexpr int OPC_DEFAULT_PORT = 7890;
	static constexpr int MAX_LEDS = 10000;
	// One connection attempt waits this long.
	static constexpr int CONNECT_TIMEOUT_MS = 1000;
	// A server that cannot be reached when the device starts is tried again at this interval.
	static constexpr int OPEN_RETRY_INTERVAL_MS = 3000;

	explicit DriverNetFadeCandy(const QJsonObject& deviceConfig);
	~DriverNetFadeCandy() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;
	int write(const std::vector<ColorRgb>& ledValues) override;

	// Connects an unconnected socket, waiting up to CONNECT_TIMEOUT_MS; sends
	// the configuration on a new connection. True when connected.
	bool tryConnect();
	void sendFadeCandyConfiguration();
	// Bytes written, or -1 when not connected.
	qint64 sendSysEx(uint16_t systemId, uint16_t messageId, const QByteArray& payload);

	// A child of the driver; made by the first successful init.
	QTcpSocket* _client = nullptr;
	QString _host;
	int _port = OPC_DEFAULT_PORT;
	int _channel = 0;
	// Header and pixels of the frame message.
	QByteArray _opcMessage;

	bool _setFcConfig = false;
	double _gamma = 1.0;
	double _whitePointRed = 1.0;
	double _whitePointGreen = 1.0;
	double _whitePointBlue = 1.0;
	bool _ditheringDisabled = true;
	bool _interpolationDisabled = true;
	bool _manualLed = false;
	bool _ledOn = false;
};
