#include <api/CallbackAPI.h>

CallbackAPI::CallbackAPI(Logger* log, bool localConnection, QObject* parent)
	: BaseAPI(log, localConnection, parent)
{
}

CallbackAPI::~CallbackAPI() = default;

void CallbackAPI::removeSubscriptions()
{
	// no update source is attached in this build; the list simply ends empty
	_subscribedCommands.clear();
}

void CallbackAPI::refreshSubscriptions()
{
	const QStringList subscribed = _subscribedCommands;
	removeSubscriptions();
	_subscribedCommands = subscribed;
}

void CallbackAPI::lutCalibrationUpdateHandler(const QJsonObject& data)
{
	emit SignalCallbackToClient(
		QJsonObject{ { QStringLiteral("command"), QStringLiteral("lut-calibration-update") }, { QStringLiteral("data"), data } });
}
