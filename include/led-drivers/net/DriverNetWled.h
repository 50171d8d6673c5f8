#pragma once

// WLED driver ("wled"): switches the controller on and into live mode over its
// JSON REST interface, streams the frames over its realtime UDP protocol
// (DRGB up to 490 LEDs, DNRGB chunks above) and switches it off again, or
// back to the state it had before.

#include <led-drivers/net/NetFrames.h>
#include <led-drivers/net/ProviderUdp.h>

#include <QJsonDocument>

#include <array>
#include <memory>

class ProviderRestApi;

class DriverNetWled : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int WLED_DEFAULT_API_PORT = 80;
	static constexpr int WLED_DEFAULT_UDP_PORT = 21324;
	static constexpr int WLED_POWER_ON_RETRY_MS = 1500;

	explicit DriverNetWled(const QJsonObject& deviceConfig);
	~DriverNetWled() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	// The controllers the discovery registry found by mDNS.
	QJsonObject discover(const QJsonObject& params) override;

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;

	// Created by the first init, pointed at the configured host by each later one.
	std::unique_ptr<ProviderRestApi> _restApi;
	QString _hostName;
	int _apiPort = WLED_DEFAULT_API_PORT;
	int _udpPort = WLED_DEFAULT_UDP_PORT;

private:
	// The JSON text that switches the controller on or off.
	QString buildStateRequest(bool isOn) const;

	bool _isBrightnessOverwrite = true;
	int _brightnessLevel = 255;
	bool _isRestoreSavedState = false;
	// The controller's "state" as read at power on, "live" false.
	QJsonDocument _originalStateProperties;

	// Datagrams are built so that their colours start on a 64-byte boundary.
	static constexpr size_t DATAGRAM_LEAD = 64;
	alignas(64) std::array<uint8_t, DATAGRAM_LEAD + netframes::WLED_MAX_DATAGRAM> _datagram{};
};
