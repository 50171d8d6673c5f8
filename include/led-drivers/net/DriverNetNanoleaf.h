#pragma once

// Nanoleaf driver ("nanoleaf"): each LED is one light panel. The controller's
// REST interface gives the panel layout, switches the panels on and off and
// into external-control streaming; the colours go as one UDP datagram per
// frame to the streaming port. The panels are ordered by their position:
// rows top down or bottom up, left to right or right to left within a row,
// and the instance's LEDs may begin at any panel of that order.

#include <led-drivers/net/ProviderUdp.h>

#include <QByteArray>
#include <QJsonDocument>

#include <memory>
#include <vector>

class ProviderRestApi;

class DriverNetNanoleaf : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int API_DEFAULT_PORT = 16021;
	static constexpr int STREAM_CONTROL_DEFAULT_PORT = 60222;
	// A controller that cannot be reached when the device starts is tried again at this interval.
	static constexpr int INIT_RETRY_INTERVAL_MS = 3000;

	explicit DriverNetNanoleaf(const QJsonObject& deviceConfig);
	~DriverNetNanoleaf() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	// Controllers found by an SSDP search.
	QJsonObject discover(const QJsonObject& params) override;
	// The controller's description (or the part named by "filter").
	QJsonObject getProperties(const QJsonObject& params) override;
	void identify(const QJsonObject& params) override;

	// "host", "host:port", "[v6]" or "[v6]:port"; a text with several ':'
	// and no brackets is a host without port. A text that names no host
	// gives an empty host (hostport::parse).
	static void splitHostPort(const QString& text, int defaultPort, QString& host, int& port);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;

	// Creates the REST client, or points the existing one at host and token.
	bool openRestAPI(const QString& hostName, int port, const QString& token);
	// The controller's answer, empty without a client or after an error.
	QJsonDocument changeToExternalControlMode();
	bool initLedsConfiguration();
	QString getOnOffRequest(bool isOn) const;

	std::unique_ptr<ProviderRestApi> _restApi;
	QString _hostName;
	// The port of the controller's REST interface; init takes it from _defaultApiPort.
	int _apiPort = API_DEFAULT_PORT;
	int _defaultApiPort = API_DEFAULT_PORT;
	QString _authToken;
	bool _topDown = true;
	bool _leftRight = true;
	int _startPos = 0;
	int _endPos = 0;
	QString _deviceModel;
	QString _deviceFirmwareVersion;
	int _panelLedCount = 0;
	// Panel ids in display order.
	std::vector<int> _panelIds;
	// The streaming datagram, its ids set by init; each frame sets the colours.
	QByteArray _datagram;
};
