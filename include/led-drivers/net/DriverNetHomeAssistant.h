#pragma once

// Home Assistant driver ("home_assistant"): every LED colour of a frame
// becomes one call of the server's REST light service for one lamp (a light
// entity), the i-th colour for the i-th configured lamp, authorised by a
// long-lived access token. It can save the lamps' state when switched on and
// put it back when switched off, and can hold the lamps at a constant
// brightness.

#include <led-drivers/LedDevice.h>

#include <QJsonArray>
#include <QList>

#include <memory>

class ProviderRestApi;

class DriverNetHomeAssistant : public LedDevice
{
	Q_OBJECT

public:
	static constexpr int API_DEFAULT_PORT = 8123;
	// A failed call is retried after this long.
	static constexpr int RETRY_INTERVAL_MS = 5000;
	// A lamp's unchanged brightness is sent again after this long.
	static constexpr int BRIGHTNESS_REFRESH_MS = 10000;

	explicit DriverNetHomeAssistant(const QJsonObject& deviceConfig);
	~DriverNetHomeAssistant() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	// The servers the discovery registry found.
	QJsonObject discover(const QJsonObject& params) override;

protected:
	struct HomeAssistantLamp
	{
		enum Mode
		{
			RGB = 0,
			HSV = 1
		};

		QString name;
		int colorModel = RGB;
		int currentBrightness = 0;
	};

	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;
	// Puts every lamp the program changed back (restoring configured).
	bool restoreState() override;

	// Switches every lamp on or off in one call.
	bool setPowerState(bool on);
	// Reads the state of every lamp that wants it (_lamps).
	bool saveStates();
	// Sends every changed lamp its kept state, or switches it off when none
	// is known; the calls together.
	void restoreStates();

	QString _hostName;
	int _apiPort = API_DEFAULT_PORT;
	QString _bearerToken;
	int _transition = 0;
	int _constantBrightness = 255;
	QList<HomeAssistantLamp> _lightsInfo;
	std::unique_ptr<ProviderRestApi> _restApi;
	int64_t _lastUpdate = 0;
};
