#pragma once

// The middle layer of the per-client JSON API object: the client's
// subscriptions to update messages. For every subscribed name the signal of
// the object that produces the update is connected (uniquely) to a slot that
// turns it into one message {"command": name, "data": ...}. Every message
// leaves through SignalCallbackToClient, which the API object joins to its
// reply channel.
//
// The producers live in the main thread, in the instances' threads or in
// the grabber's thread; their signals arrive queued in the API object's
// thread, where all of this runs.

#include <api/AccessManager.h>
#include <api/BaseAPI.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/DiscoveryRecord.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

class CallbackAPI : public BaseAPI
{
	Q_OBJECT

public:
	CallbackAPI(Logger* log, bool localConnection, QObject* parent);
	~CallbackAPI() override;

	// The "subscribe" array of "serverinfo": "all" stands for every name;
	// without admin rights "settings-update", "token-update" and
	// "live-video" are left out.
	void subscribe(const QJsonArray& subscriptions);

	// Subscribes (unsubscribe false) or unsubscribes one name; false for a
	// name that is not one of the 16.
	bool setSubscription(const QString& name, bool unsubscribe);

	// The client's subscriptions in the order made (a name subscribed twice stands twice).
	QStringList getSubscribedCommands() const { return _subscribedCommands; }
	bool isSubscribed(const QString& name) const { return _subscribedCommands.contains(name); }

	// Sends {"command": command, "data": data}: data as an array when the
	// variant holds one, else as an object.
	void doCallback(const QString& command, const QVariant& data);

	// "sessions-update": a list of the discovery registry changed.
	void sessionsUpdateHandler(DiscoveryRecord::Service type, const QList<DiscoveryRecord>& records);

signals:
	void SignalCallbackToClient(QJsonObject message);

protected slots:
	// "leds-colors" and "live-video", streamed by the API object.
	virtual void handleIncomingColors(const std::vector<ColorRgb>& ledValues) = 0;
	virtual void handlerInstanceImageUpdated(const Image<ColorRgb>& image) = 0;

private slots:
	void componentStateHandler(orvexium::Components component, bool state);
	void priorityUpdateHandler();
	void imageToLedsMappingChangeHandler(int mappingType);
	void signalAdjustmentUpdatedHandler(const QJsonArray& newConfig);
	void videoModeHdrChangeHandler(orvexium::Components component, bool enable);
	void videoStreamChangedHandler(const QString& device, const QString& videoMode);
	void settingsChangeHandler(settings::type type, const QJsonDocument& data);
	void ledsConfigChangeHandler(settings::type type, const QJsonDocument& data);
	void instancesListChangedHandler();
	void tokenChangeHandler(const QList<AccessManager::AuthDefinition>& tokens);
	void signalBenchmarkUpdateHandler(int status, const QString& message);
	void performanceUpdateHandler(const QJsonObject& report);

public slots:
	// "lut-calibration-update": connected by the "lut-calibration" command.
	void lutCalibrationUpdateHandler(const QJsonObject& data);

protected:
	// One instance of the manager's list: "friendly_name", "instance", "running".
	QJsonArray instanceList();
	// One discovered service: "name", "host", "address", "port".
	static QJsonObject sessionEntry(const DiscoveryRecord& record);

	// Ends every subscription; the list ends empty.
	void removeSubscriptions() override;
	// Ends the subscriptions that need the admin right; the others go on.
	void removeAdminSubscriptions();
	// Detaches and attaches every subscription again, so that each follows
	// the current instance.
	void refreshSubscriptions() override;

	// The instance's latest picture not yet sent to the client (1 x 1 when none waits).
	Image<ColorRgb> _liveImage;

private:
	// Connects (or disconnects) the producer of one name; false when it does not exist.
	void attach(int name, bool unsubscribe);
	QObject* videoGrabberWrapper() const;

	QStringList _availableCommands;
	QStringList _subscribedCommands;
};
