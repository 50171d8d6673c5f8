#pragma once

// The middle layer of the per-client JSON API object: the client's
// subscriptions to update messages. Every subscription message leaves through
// SignalCallbackToClient, which the API object joins to its reply channel.

#include <api/BaseAPI.h>

#include <QJsonObject>
#include <QStringList>

class CallbackAPI : public BaseAPI
{
	Q_OBJECT

public:
	CallbackAPI(Logger* log, bool localConnection, QObject* parent);
	~CallbackAPI() override;

	QStringList getSubscribedCommands() const { return _subscribedCommands; }

public slots:
	// A report of the LUT calibration this client started, sent as
	// "lut-calibration-update" whatever the subscriptions.
	void lutCalibrationUpdateHandler(const QJsonObject& data);

signals:
	void SignalCallbackToClient(QJsonObject message);

protected:
	// Ends every subscription; the list ends empty.
	void removeSubscriptions() override;
	// Detaches and attaches every subscription again, so that each follows
	// the current instance.
	void refreshSubscriptions() override;

	QStringList _subscribedCommands;
};
