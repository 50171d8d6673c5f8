// The commands that tell a client what the daemon is and does: the server
// information document (and the entry to subscriptions), the system and
// build information, an instance's average colour and the performance
// counters' statistics.

#include <api/OrvexAPI.h>

#include <api/BuildStamp.h>
#include <base/OrvexiumInstance.h>
#include <base/SoundCapture.h>
#include <bonjour/DiscoveryWrapper.h>
#include <db/DBManager.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>
#include <grabber/SystemWrapper.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QMetaObject>

namespace {

// Asks a grabber wrapper or the sound capture, in its own thread, for its description.
template <typename Source>
QJsonObject sourceInfo(Source* source, Qt::ConnectionType type)
{
	QJsonObject info;
	QMetaObject::invokeMethod(source, [source, &info]() { info = source->getJsonInfo(); }, type);
	return info;
}

} // namespace

void OrvexAPI::handleServerInfoCommand(const QJsonObject& message, const QString& command, int tan)
{
	const bool subscribing = message.contains(QLatin1String("subscribe"));
	const QJsonArray subscriptions = message.value(QLatin1String("subscribe")).toArray();

	// these subscriptions answer with their own messages at once: no document
	if (subscribing
		&& (subscriptions.contains(QStringLiteral("performance-update"))
			|| subscriptions.contains(QStringLiteral("lut-calibration-update"))))
		sendSuccessReply(command, tan);
	else
		sendSuccessDataReply(QJsonDocument(serverInfo()), command, tan);

	// an object made for one HTTP request has nobody to send updates to
	if (subscribing && !_noListener)
		subscribe(subscriptions);
}

QJsonObject OrvexAPI::serverInfo()
{
	QJsonObject info;

	OrvexiumInstance* instance = _orvexium.get();
	QMetaObject::invokeMethod(instance, [instance, &info]() { instance->putJsonInfo(info, true); },
		queryConnection(instance));

	QJsonArray available;
	for (const LedDeviceDefinition& definition : orvexium::leds::GET_LED_DEVICE_LIST())
		available.append(QJsonObject{ { QStringLiteral("name"), definition.name }, { QStringLiteral("group"), definition.group } });
	info[QStringLiteral("ledDevices")] = QJsonObject{ { QStringLiteral("available"), available } };

	if (SoundCapture* capture = _soundCapture.get(); capture != nullptr)
	{
		const QJsonObject sound = sourceInfo(capture, queryConnection(capture));
		if (!sound.isEmpty())
			info[QStringLiteral("sound")] = sound;
	}

	if (SystemWrapper* wrapper = (_systemGrabber != nullptr) ? _systemGrabber->systemWrapper() : nullptr)
	{
		const QJsonObject systemGrabbers = sourceInfo(wrapper, queryConnection(wrapper));
		if (!systemGrabbers.isEmpty())
			info[QStringLiteral("systemGrabbers")] = systemGrabbers;
	}

	GrabberWrapper* videoWrapper = videoGrabberWrapper();
	info[QStringLiteral("grabbers")] =
		(videoWrapper != nullptr) ? sourceInfo(videoWrapper, queryConnection(videoWrapper)) : QJsonObject();

	QJsonArray sessions;
	if (DiscoveryWrapper* registry = _discoveryWrapper.get(); registry != nullptr)
	{
		QList<DiscoveryRecord> services;
		QMetaObject::invokeMethod(registry, "getAllServices", queryConnection(registry),
			Q_RETURN_ARG(QList<DiscoveryRecord>, services));
		for (const DiscoveryRecord& record : std::as_const(services))
			sessions.append(sessionEntry(record));
	}
	info[QStringLiteral("sessions")] = sessions;

	info[QStringLiteral("instance")] = instanceList();
	info[QStringLiteral("currentInstance")] = getCurrentInstanceIndex();
	info[QStringLiteral("hasPROTOBUF")] = 1;
	info[QStringLiteral("hasCEC")] = 0;
	info[QStringLiteral("hostname")] = QHostInfo::localHostName();
	info[QStringLiteral("lastError")] = Logger::getLastError();
	return info;
}

void OrvexAPI::handleSysInfoCommand(const QJsonObject& /*message*/, const QString& command, int tan)
{
	QJsonObject system;
	getSystemInfo(system);

	// what the instance would answer (the database's mode), read here: the
	// network thread does not wait on the instance's thread for it
	const bool readOnly = DBManager::isReadOnlyMode();

	const QJsonObject orvexium{ { QStringLiteral("version"), BuildStamp::version() },
		{ QStringLiteral("build"), BuildStamp::description() }, { QStringLiteral("gitremote"), BuildStamp::gitRemote() },
		{ QStringLiteral("time"), BuildStamp::time() },
		{ QStringLiteral("id"), (_accessManager != nullptr) ? _accessManager->getID() : QString() },
		{ QStringLiteral("readOnlyMode"), readOnly } };

	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("system"), system },
							 { QStringLiteral("orvexium"), orvexium } }),
		command, tan);
}

void OrvexAPI::handleCurrentStateCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = message.value(QLatin1String("subcommand")).toString().trimmed();
	const int index = message.value(QLatin1String("instance")).toInt(0);

	if (subcommand != QLatin1String("average-color"))
	{
		sendErrorReply(QStringLiteral("Command not implemented"), command, tan);
		return;
	}

	// the manager answers for instance 0 when that one does not run
	const QJsonObject average = getAverageColor(static_cast<quint8>(index));
	sendSuccessDataReply(QJsonDocument(average), command + QLatin1Char('-') + subcommand, tan);
}

void OrvexAPI::handlePerformanceCountersCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = message.value(QLatin1String("subcommand")).toString();
	if (subcommand != QLatin1String("all") && subcommand != QLatin1String("resources"))
	{
		sendErrorReply(QStringLiteral("Unknown subcommand"), command, tan);
		return;
	}

	// the statistics reach the "performance-update" subscribers later
	if (QObject* counters = performanceCountersObject(); counters != nullptr)
	{
		QMetaObject::invokeMethod(counters, "performanceInfoRequest", Qt::QueuedConnection,
			Q_ARG(bool, subcommand == QLatin1String("all")));
	}
	sendSuccessReply(command, tan);
}
