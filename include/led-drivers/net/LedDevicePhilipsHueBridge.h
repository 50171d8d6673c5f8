#pragma once

// The Philips Hue bridge side of the Hue driver: the REST client for the
// bridge's interface in API version 1 (paths below "/api/<user>/") or 2
// (below "/clip/v2/resource", the key in the "hue-application-key" header),
// the bridge's facts (name, model, software and API version, whether it can
// stream), the maps of its lights and groups (version 1) or lights and
// entertainment configurations (version 2), the state requests the driver
// sends, and the check of version-1 replies for an error object.
//
// The user name is the bridge's key for this program: it is masked in every
// log line, and the verbose dumps of bridge replies leave out the keys of
// the other paired apps.

#include <led-drivers/net/ProviderUdpSSL.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class ProviderRestApi;

class LedDevicePhilipsHueBridge : public ProviderUdpSSL
{
	Q_OBJECT

public:
	explicit LedDevicePhilipsHueBridge(const QJsonObject& deviceConfig);
	~LedDevicePhilipsHueBridge() override;

	// The process-wide verbose flag of every Hue object (the "verbose" setting).
	static bool isVerbose();
	static void setVerbose(bool verbose);

	// A text that can be one part of a request path (the user name in
	// "/api/<user>/", a resource id): not made only of dots, without "/", "\\",
	// "?", "#", "%", blanks or control characters. An empty text passes.
	static bool isPathPart(const QString& text);

	// Another app's key as it may be logged: its first 4 characters and "***".
	static QString shortKey(const QString& key);

protected:
	static constexpr int BRIDGE_RETRY_MS = 2000;

	bool init(const QJsonObject& deviceConfig) override;

	// Creates or re-targets the REST client; always true.
	bool initRestAPI(const QString& hostname, int port, const QString& user);
	// Reads the bridge and fills the maps.
	bool initMaps();

	QJsonDocument get(const QString& route);
	QJsonDocument put(const QString& route, const QString& content, bool suppressError = false);
	// PUTs of (route, content) made together, each reply checked as by put;
	// whether each was answered without an error, in the requests' order.
	// `replyTimeoutMs` below 0: the REST client's reply budget.
	std::vector<bool> putAll(const QList<QPair<QString, QString>>& requests, int replyTimeoutMs = -1);
	// True when a version-1 reply carries an error that counts.
	bool checkApiError(const QJsonDocument& response, bool suppressError = false);

	void setBridgeConfig(const QJsonDocument& doc);
	void setLightsMap(const QJsonDocument& doc);
	void setGroupMap(const QJsonDocument& doc);
	void setLightsMapV2(const QJsonDocument& doc);
	void setGroupMapV2(const QJsonDocument& doc);
	void setApplicationIdV2();

	QString getGroupName(quint16 groupId) const;
	QString getGroupNameV2(const QString& groupId) const;
	QJsonArray getGroupLights(quint16 groupId);
	QJsonArray getGroupChannelsV2(const QString& groupId);
	QStringList getChannelLightIdsV2(const QJsonObject& channel);

	QJsonDocument getLightState(unsigned int lightId);
	QJsonDocument getLightStateV2(const QString& lightId);
	void setLightState(unsigned int lightId, const QString& state);
	void setLightStateV2(const QString& lightId, const QString& state);
	// The states of several lights (id, state), sent together; whether each
	// was answered without an error, in the states' order.
	std::vector<bool> setLightStates(const QList<QPair<unsigned int, QString>>& states, int replyTimeoutMs = -1);
	std::vector<bool> setLightStatesV2(const QList<QPair<QString, QString>>& states, int replyTimeoutMs = -1);
	QJsonDocument setGroupState(quint16 groupId, bool isActive);
	QJsonDocument getGroupStateV2(const QString& groupId);
	QJsonDocument setGroupStateV2(const QString& groupId, bool isActive);

	bool isStreamOwner(const QString& owner) const;

	// One name-value DEBUG line, the name padded to 30 characters.
	void log(const char* name, const char* format, ...) const __attribute__((format(printf, 3, 4)));

	// Compact JSON of a bridge reply or setting for a log line or standard
	// output: without "whitelist", the stream owners cut short, the user
	// name and client key masked.
	QString dumpJson(const QJsonValue& value) const;
	// The text with the user name, the client key and the REST client's secrets masked.
	QString maskText(QString text) const;

	std::unique_ptr<ProviderRestApi> _restApi;
	QString _hostName;
	int _apiPort = -1;
	QString _userName;
	QString _clientKey;
	bool _useEntertainmentAPI = false;

	QString _deviceModel;
	QString _deviceFirmwareVersion;
	QString _deviceAPIVersion;
	unsigned int _apiMajor = 0;
	unsigned int _apiMinor = 0;
	unsigned int _apiPatch = 0;
	bool _isEntertainmentReady = false;

	QMap<quint16, QJsonObject> _lightsMap;
	QMap<quint16, QJsonObject> _groupsMap;

	QString _applicationID;
	QMap<QString, QJsonObject> _lightsMapV2;
	// Version 2: the lights of the streamed channels, each once, in the order found.
	QStringList _streamedLightsV2;
	QMap<QString, QJsonObject> _groupsMapV2;
	bool _useApiV2 = false;

	// The port of the version-2 interface (HTTPS).
	int _apiPortV2 = 443;
};
