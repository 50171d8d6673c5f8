#pragma once

// Philips Hue driver ("philipshue"): one LED colour per light of a Hue
// bridge, in one of three ways:
// - REST (API version 1): a state request per changed light, at most one
//   colour per light every 100 ms, lights switched off after a run of black
//   and on again after a run of colour;
// - Entertainment, version 1: the lights of an entertainment group are
//   streamed over DTLS, 50 frames a second, with the same black handling;
// - Entertainment, version 2: the channels of an entertainment configuration
//   are streamed.
// Streaming activates the group at the bridge, opens the DTLS stream keyed
// by "clientkey" with "username" as identity, and at switch-off sends two
// black frames and deactivates the group again.

#include <led-drivers/net/LedDevicePhilipsHueBridge.h>
#include <led-drivers/net/PhilipsHueLight.h>

#include <atomic>
#include <cstdint>
#include <vector>

class DriverNetPhilipsHue : public LedDevicePhilipsHueBridge
{
	Q_OBJECT

public:
	static constexpr int STREAM_PORT = 2100;
	static constexpr int STREAM_REFRESH_MS = 20;
	static constexpr int REST_REFRESH_PER_LIGHT_MS = 100;
	// Colour requests of one light in REST mode come at most this often.
	static constexpr int64_t REST_COLOR_INTERVAL_MS = 100;

	explicit DriverNetPhilipsHue(const QJsonObject& deviceConfig);
	~DriverNetPhilipsHue() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	QJsonObject discover(const QJsonObject& params) override;
	QJsonObject getProperties(const QJsonObject& params) override;
	void identify(const QJsonObject& params) override;

public slots:
	void stop() override;
	bool switchOn() override;
	bool switchOff() override;

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;
	bool storeState() override;
	bool restoreState() override;

	bool setLights();
	bool updateLights(const QMap<quint16, QJsonObject>& map);
	void applyColors(const std::vector<ColorRgb>& ledValues);
	void setColor(PhilipsHueLight& light, CiColor color);
	void setOnOffState(PhilipsHueLight& light, bool on, bool force = false);
	void setState(PhilipsHueLight& light, bool on, const CiColor& color);

	// The Entertainment stream.
	bool openStream();
	bool startStream();
	bool stopStream();
	bool setStreamGroupState(bool active);
	bool getGroupState();
	void writeStream();

	bool _switchOffOnBlack = true;
	double _brightnessFactor = 1.0;
	int _transitionTime = 1;
	bool _isInitLeds = false;
	std::vector<quint16> _lightIds;
	std::vector<PhilipsHueLight> _lights;
	unsigned int _lightsCount = 0;
	QString _groupIdV2;
	// Its bytes as the version-2 datagram carries them.
	QByteArray _groupIdV2Bytes;
	quint16 _groupId = 0;
	double _blackLevel = 0.0;
	int _onBlackTimeToPowerOff = 100;
	int _onBlackTimeToPowerOn = 100;
	bool _candyGamma = true;
	int _handshakeTimeoutMin = 300;
	int _handshakeTimeoutMax = 1000;
	QString _groupName;
	QString _streamOwner;
	bool _isStreamActive = false;
	QJsonObject _configBackup;
	std::atomic<uint8_t> _streamSequence{ 0 };

	// The bridge's stream port.
	int _streamPort = STREAM_PORT;

private:
	// The brightness of a colour as a REST request sends it (1..254).
	int restBrightness(double bri) const;
	// The colour as a REST request (kept out of setColor, which runs per
	// channel and frame while streaming).
	Q_DECL_COLD_FUNCTION void sendColor(const PhilipsHueLight& light, const CiColor& color);
	// Switches every light on or off (when the device is ready).
	bool setPowerOfAll(bool on);
	// The power state as a REST request per light.
	Q_DECL_COLD_FUNCTION void sendPower(const PhilipsHueLight& light, bool on);
	// The stream owner as it may be logged.
	QString ownerText() const;
	// Notes a change of the light's lamps (LedDevice::noteLampChange): false
	// when nothing is to be sent.
	bool noteChangeOf(const PhilipsHueLight& light);

	// The datagram of the last frame, kept from frame to frame.
	std::vector<uint8_t> _streamPacket;
};
