/*
 * Turns signals from the LED instance, the instance manager, the video grabber, service discovery,
 * the access manager and the performance counters into JSON messages for one client. A
 * subscription name is looked up in _availableCommands, and its index tells attach() which
 * producer signal to connect to which handler. When that signal fires, the handler builds a
 * payload and doCallback() emits it through SignalCallbackToClient. The names in force are kept in
 * _subscribedCommands, which the removal and refresh methods walk to undo or rebuild the
 * connections.
 */
#include <api/CallbackAPI.h>

#include <base/ImageToLedManager.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <bonjour/DiscoveryWrapper.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>
#include <utils/Logger.h>

#include <QMetaObject>

namespace {

// The names a client can subscribe, in this order.
enum Subscription
{
	ComponentsUpdate,
	PerformanceUpdate,
	SessionsUpdate,
	PrioritiesUpdate,
	ImageToLedMappingUpdate,
	GrabberStateUpdate,
	LutCalibrationUpdate,
	AdjustmentUpdate,
	LedsColors,
	LiveVideo,
	VideoModeHdrUpdate,
	SettingsUpdate,
	LedsUpdate,
	InstanceUpdate,
	TokenUpdate,
	BenchmarkUpdate
};

// A name's position here has to equal its Subscription value, because attach() switches on the
// index found by name: "leds-colors" sits at index 8, and LedsColors is 8. Add or move a name in
// both places together, or a client is connected to the wrong producer.
const char* const SUBSCRIPTION_NAMES[] = { "components-update", "performance-update", "sessions-update",
	"priorities-update", "imageToLedMapping-update", "grabberstate-update", "lut-calibration-update",
	"adjustment-update", "leds-colors", "live-video", "videomodehdr-update", "settings-update", "leds-update",
	"instance-update", "token-update", "benchmark-update" };

// Subscriptions only a client with admin rights gets.
bool needsAdmin(const QString& name)
{
	// Consulted twice: subscribe() uses it to refuse a name, removeAdminSubscriptions() to pick
	// the names to drop.
	return name == QLatin1String("settings-update") || name == QLatin1String("token-update")
		|| name == QLatin1String("live-video");
}

// Connects a producer's signal to a receiver's slot once, or disconnects it.
template <typename Sender, typename Signal, typename Receiver, typename Slot>
void link(bool unsubscribe, const Sender* sender, Signal signal, const Receiver* receiver, Slot slot)
{
	// A producer that does not exist is skipped without an error. The name still stays in
	// _subscribedCommands, so a later refreshSubscriptions() can connect it once the producer is
	// there.
	if (sender == nullptr)
		return;
	// The slot has to be a member function pointer: Qt cannot recognise a repeated lambda, so
	// Qt::UniqueConnection would not hold for one. With it, subscribing twice still gives one
	// handler call per signal.
	if (unsubscribe)
		QObject::disconnect(sender, signal, receiver, slot);
	else
		QObject::connect(sender, signal, receiver, slot, Qt::UniqueConnection);
}

} // namespace

CallbackAPI::CallbackAPI(Logger* log, bool localConnection, QObject* parent)
	: BaseAPI(log, localConnection, parent)
{
	// Appending in array order is what makes indexOf() agree with the enum; this holds only while
	// nothing else is put in front of these names.
	for (const char* name : SUBSCRIPTION_NAMES)
		_availableCommands.append(QString::fromLatin1(name));
}

CallbackAPI::~CallbackAPI() = default;

// ---------------------------------------------------------------- subscribing

void CallbackAPI::subscribe(const QJsonArray& subscriptions)
{
	QJsonArray names = subscriptions;
	// "all" replaces the whole request, so other entries beside it no longer matter. The admin
	// check below still runs on the expanded list, so a client without rights gets everything
	// except the admin names.
	if (names.contains(QStringLiteral("all")))
		names = QJsonArray::fromStringList(_availableCommands);

	for (const QJsonValue& entry : std::as_const(names))
	{
		const QString name = entry.toString();
		if (!isAdminAuthorized() && needsAdmin(name))
			continue;
		// The result is ignored, so an unknown name is skipped and the rest of the request still
		// goes through.
		setSubscription(name, false);
	}
}

// Returns false for an unknown name before anything is changed. True means only that the name is
// known, not that a producer was there to connect to. The admin check is made in subscribe(), not
// here.
bool CallbackAPI::setSubscription(const QString& name, bool unsubscribe)
{
	const int index = static_cast<int>(_availableCommands.indexOf(name));
	if (index < 0)
		return false;

	// A name subscribed twice is listed twice; removeAll() takes out both entries, matching the
	// single connection that is cut.
	if (unsubscribe)
		_subscribedCommands.removeAll(name);
	else
		_subscribedCommands.append(name);

	attach(index, unsubscribe);
	return true;
}

QObject* CallbackAPI::videoGrabberWrapper() const
{
	return (_videoGrabber != nullptr) ? _videoGrabber->grabberWrapper() : nullptr;
}

void CallbackAPI::attach(int name, bool unsubscribe)
{
	// Producers are read afresh on each call, so an unsubscribe reaches only the objects held at
	// this moment.
	OrvexiumInstance* instance = _orvexium.get();
	OrvexiumManager* manager = _instanceManager.get();

	switch (name)
	{
	case ComponentsUpdate:
		link(unsubscribe, instance, &OrvexiumInstance::SignalComponentStateChanged, this,
			&CallbackAPI::componentStateHandler);
		break;

	case PerformanceUpdate:
		if (QObject* counters = performanceCountersObject(); counters != nullptr)
		{
			// the counters belong to a library above this one: reached by name
			if (unsubscribe)
			{
				// String signatures are matched at run time: renaming the signal or changing its
				// parameter still compiles, but the connection then fails with only a warning from
				// Qt.
				disconnect(counters, SIGNAL(SignalPerformanceStatisticsUpdated(QJsonObject)), this,
					SLOT(performanceUpdateHandler(QJsonObject)));
			}
			else
			{
				// Connecting comes before the request for a report, so that this client is already
				// listening when the answer is emitted.
				connect(counters, SIGNAL(SignalPerformanceStatisticsUpdated(QJsonObject)), this,
					SLOT(performanceUpdateHandler(QJsonObject)), Qt::UniqueConnection);
				// the current report at once
				QMetaObject::invokeMethod(counters, "triggerBroadcast", Qt::QueuedConnection);
			}
		}
		break;

	case SessionsUpdate:
		link(unsubscribe, _discoveryWrapper.get(), &DiscoveryWrapper::SignalDiscoveryFoundService, this,
			&CallbackAPI::sessionsUpdateHandler);
		break;

	case PrioritiesUpdate:
		link(unsubscribe, instance, &OrvexiumInstance::SignalPrioritiesChanged, this,
			&CallbackAPI::priorityUpdateHandler);
		break;

	case ImageToLedMappingUpdate:
		link(unsubscribe, instance, &OrvexiumInstance::SignalImageToLedsMappingChanged, this,
			&CallbackAPI::imageToLedsMappingChangeHandler);
		break;

	case GrabberStateUpdate:
		// qobject_cast gives null both for a missing grabber and for an object of another type,
		// and link() then does nothing.
		link(unsubscribe, qobject_cast<GrabberWrapper*>(videoGrabberWrapper()),
			&GrabberWrapper::SignalVideoStreamChanged, this, &CallbackAPI::videoStreamChangedHandler);
		break;

	case LutCalibrationUpdate:
		// the "lut-calibration" command connects its calibrator itself; leaving
		// the subscription ends the calibration this client started
		if (unsubscribe)
			_lutCalibratorThread.reset();
		break;

	case AdjustmentUpdate:
		link(unsubscribe, instance, &OrvexiumInstance::SignalAdjustmentUpdated, this,
			&CallbackAPI::signalAdjustmentUpdatedHandler);
		break;

	case LedsColors:
		link(unsubscribe, instance, &OrvexiumInstance::SignalRawColorsChanged, this,
			&CallbackAPI::handleIncomingColors);
		break;

	case LiveVideo:
		// a picture not yet sent goes with the subscription
		if (unsubscribe)
			_liveImage = Image<ColorRgb>();
		link(unsubscribe, instance, &OrvexiumInstance::SignalInstanceImageUpdated, this,
			&CallbackAPI::handlerInstanceImageUpdated);
		break;

	case VideoModeHdrUpdate:
		link(unsubscribe, manager, &OrvexiumManager::SignalSetNewComponentStateToAllInstances, this,
			&CallbackAPI::videoModeHdrChangeHandler);
		break;

	case SettingsUpdate:
		link(unsubscribe, instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this,
			&CallbackAPI::settingsChangeHandler);
		break;

	case LedsUpdate:
		// Shares its signal with "settings-update" but uses a slot of its own, so dropping one
		// subscription leaves the other connected. The slot passes on only the LED layout, which
		// is why this name needs no admin rights.
		link(unsubscribe, instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this,
			&CallbackAPI::ledsConfigChangeHandler);
		break;

	case InstanceUpdate:
		link(unsubscribe, manager, &OrvexiumManager::SignalInstancesListChanged, this,
			&CallbackAPI::instancesListChangedHandler);
		break;

	case TokenUpdate:
		link(unsubscribe, _accessManager.get(), &AccessManager::SignalTokenUpdated, this,
			&CallbackAPI::tokenChangeHandler);
		break;

	case BenchmarkUpdate:
		link(unsubscribe, manager, &OrvexiumManager::SignalBenchmarkUpdate, this,
			&CallbackAPI::signalBenchmarkUpdateHandler);
		break;

	default:
		break;
	}
}

void CallbackAPI::removeSubscriptions()
{
	if (_orvexium == nullptr)
		return;

	// setSubscription() edits _subscribedCommands, so the loop has to walk a copy.
	const QStringList subscribed = _subscribedCommands;
	for (const QString& name : subscribed)
		setSubscription(name, true);
	_subscribedCommands.clear();
}

void CallbackAPI::removeAdminSubscriptions()
{
	// Walks a copy for the same reason as removeSubscriptions(); names that need no admin rights
	// stay connected.
	const QStringList subscribed = _subscribedCommands;
	for (const QString& name : subscribed)
	{
		if (needsAdmin(name))
			setSubscription(name, true);
	}
}

void CallbackAPI::refreshSubscriptions()
{
	// The names must be saved before removeSubscriptions() empties the list. Subscribing again
	// connects to the producers held now, and for "performance-update" it also asks for a new
	// report.
	const QStringList subscribed = _subscribedCommands;
	removeSubscriptions();
	for (const QString& name : subscribed)
		setSubscription(name, false);
}

// ---------------------------------------------------------------- messages

void CallbackAPI::doCallback(const QString& command, const QVariant& data)
{
	QJsonObject message;
	message[QStringLiteral("command")] = command;
	// Handlers pass either a JSON array or a JSON object, and the variant's type decides which is
	// written. Anything that is not an array takes the object path, where a value that cannot be
	// converted becomes an empty object.
	if (data.userType() == QMetaType::QJsonArray)
		message[QStringLiteral("data")] = data.toJsonArray();
	else
		message[QStringLiteral("data")] = data.toJsonObject();
	emit SignalCallbackToClient(message);
}

QJsonArray CallbackAPI::instanceList()
{
	QJsonArray list;
	for (const QVariantMap& row : getInstanceData())
	{
		// Only these three fields are copied from a row, so further columns do not reach the
		// client. A missing key becomes an empty string, 0 or false.
		list.append(QJsonObject{ { QStringLiteral("friendly_name"), row.value(QStringLiteral("friendly_name")).toString() },
			{ QStringLiteral("instance"), row.value(QStringLiteral("instance")).toInt() },
			{ QStringLiteral("running"), row.value(QStringLiteral("running")).toBool() } });
	}
	return list;
}

QJsonObject CallbackAPI::sessionEntry(const DiscoveryRecord& record)
{
	return QJsonObject{ { QStringLiteral("name"), record.getName() }, { QStringLiteral("host"), record.hostName },
		{ QStringLiteral("address"), record.address }, { QStringLiteral("port"), record.port } };
}

void CallbackAPI::componentStateHandler(orvexium::Components component, bool state)
{
	doCallback(QStringLiteral("components-update"),
		QJsonObject{ { QStringLiteral("name"), orvexium::componentToIdString(component) },
			{ QStringLiteral("enabled"), state } });
}

void CallbackAPI::priorityUpdateHandler()
{
	if (_orvexium == nullptr)
		return;

	QJsonObject info;
	OrvexiumInstance* instance = _orvexium.get();
	// The lambda fills the local info by reference, so queryConnection() has to yield a connection
	// type that finishes the call before invokeMethod() returns. A queued call would send an empty
	// object and later write to a dead variable.
	QMetaObject::invokeMethod(instance, [instance, &info]() { instance->putJsonInfo(info, false); },
		queryConnection(instance));
	doCallback(QStringLiteral("priorities-update"), info);
}

void CallbackAPI::imageToLedsMappingChangeHandler(int mappingType)
{
	doCallback(QStringLiteral("imageToLedMapping-update"),
		QJsonObject{ { QStringLiteral("imageToLedMappingType"), ImageToLedManager::mappingTypeToStr(mappingType) } });
}

void CallbackAPI::signalAdjustmentUpdatedHandler(const QJsonArray& newConfig)
{
	doCallback(QStringLiteral("adjustment-update"), newConfig);
}

void CallbackAPI::videoModeHdrChangeHandler(orvexium::Components component, bool enable)
{
	// The signal reports any component, so all but HDR are filtered out here.
	if (component == orvexium::HDR)
		doCallback(QStringLiteral("videomodehdr-update"), QJsonObject{ { QStringLiteral("videomodehdr"), enable } });
}

void CallbackAPI::videoStreamChangedHandler(const QString& device, const QString& videoMode)
{
	doCallback(QStringLiteral("grabberstate-update"),
		QJsonObject{ { QStringLiteral("device"), device }, { QStringLiteral("videoMode"), videoMode } });
}

void CallbackAPI::settingsChangeHandler(settings::type type, const QJsonDocument& data)
{
	QJsonObject section;
	// The section name becomes the key and its content the value, so an LED section arrives as an
	// array under its type name. A document that is neither object nor array is sent as an empty
	// array.
	if (data.isObject())
		section[settings::typeToString(type)] = data.object();
	else
		section[settings::typeToString(type)] = data.array();
	doCallback(QStringLiteral("settings-update"), section);
}

void CallbackAPI::ledsConfigChangeHandler(settings::type type, const QJsonDocument& data)
{
	// The signal fires for other settings sections too; without this test their content would be
	// sent as an LED layout.
	if (type == settings::type::leds)
		doCallback(QStringLiteral("leds-update"), QJsonObject{ { QStringLiteral("leds"), data.array() } });
}

void CallbackAPI::instancesListChangedHandler()
{
	// Sends the complete list each time instead of the change, so a client can simply replace what
	// it holds.
	doCallback(QStringLiteral("instance-update"), instanceList());
}

void CallbackAPI::tokenChangeHandler(const QList<AccessManager::AuthDefinition>& tokens)
{
	QJsonArray list;
	for (const AccessManager::AuthDefinition& token : tokens)
	{
		// Only the comment, id and last use are copied; any other field of the definition stays
		// out of the message.
		list.append(QJsonObject{ { QStringLiteral("comment"), token.comment }, { QStringLiteral("id"), token.id },
			{ QStringLiteral("last_use"), token.lastUse } });
	}
	doCallback(QStringLiteral("token-update"), list);
}

void CallbackAPI::signalBenchmarkUpdateHandler(int status, const QString& message)
{
	doCallback(QStringLiteral("benchmark-update"),
		QJsonObject{ { QStringLiteral("status"), status }, { QStringLiteral("message"), message } });
}

void CallbackAPI::performanceUpdateHandler(const QJsonObject& report)
{
	doCallback(QStringLiteral("performance-update"), report);
}

void CallbackAPI::lutCalibrationUpdateHandler(const QJsonObject& data)
{
	// attach() does not connect this slot, so subscribing alone brings no messages here.
	doCallback(QStringLiteral("lut-calibration-update"), data);
}

void CallbackAPI::sessionsUpdateHandler(DiscoveryRecord::Service type, const QList<DiscoveryRecord>& records)
{
	QJsonArray items;
	for (const DiscoveryRecord& record : records)
		items.append(sessionEntry(record));
	// The service name travels beside the records because one subscription covers every service
	// type the signal reports. An empty record list is still sent, as an empty items array, which
	// tells the client that nothing is left for that service.
	doCallback(QStringLiteral("sessions-update"),
		QJsonObject{ { QStringLiteral("service"), DiscoveryRecord::getServiceName(type) },
			{ QStringLiteral("items"), items } });
}
