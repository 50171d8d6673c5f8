#pragma once

// Zigbee2MQTT driver ("zigbee2mqtt"): LED i of every frame becomes the colour
// of lamp i, published as JSON on the lamp's "zigbee2mqtt/<name>/set" topic.
// It has no connection of its own: it talks to the broker only through the
// MQTT signals of GlobalSignals, which the program's MQTT client serves.
// While the lamps are on, a last will registered with that client switches
// them off when the program ends.

#include <led-drivers/LedDevice.h>

#include <QJsonArray>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

class DriverNetZigbee2mqtt : public LedDevice
{
	Q_OBJECT

public:
	struct Zigbee2mqttLamp
	{
		QString name;
		// 0 RGB, any other value HSV
		int colorModel = 0;
		int currentBrightness = 0;
	};

	explicit DriverNetZigbee2mqtt(const QJsonObject& deviceConfig);
	~DriverNetZigbee2mqtt() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	// The bridge's lights as {"value": "RGB" or "HSV", "name": friendly name},
	// from its retained device list; waits at most 1.5 s for it.
	QJsonObject discover(const QJsonObject& params) override;
	// Switches the lamp params "name" on, shows a test colour for its "type"
	// ("RGB", else HSV) and switches it off again.
	void identify(const QJsonObject& params) override;

	// The devices listed in a bridge's device-list payload; an error text when it is not a JSON array.
	static QJsonArray devicesFromList(const QByteArray& payload, QString& error);

public slots:
	void handlerSignalMqttReceived(const QString& topic, const QString& payload);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;

private:
	bool sendPowerState(bool on);

	int _transition = 0;
	int _constantBrightness = 255;
	std::vector<Zigbee2mqttLamp> _lamps;
	// Written by the slot in the MQTT client's thread: the payload first, then
	// the flag, so the thread that sees the flag reads a complete payload.
	std::atomic<bool> _discoveryDone{ false };
	QString _discoveryPayload;
	QMutex _discoveryMutex;
	bool _discoveryListening = false;
	int _instanceNumber;
	int64_t _lastBrightnessRefresh = 0;
	int _logCounter = 0;
};
