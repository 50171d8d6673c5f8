// The commands that manage the daemon itself: the settings and their schema
// ("config"), restoring a backup ("load-db"), the LED instances
// ("instance"), the log stream ("logging") and the calibration of the video
// grabber's signal detection ("signal-calibration").

#include <api/OrvexAPI.h>

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <base/SettingsCheck.h>
#include <db/DBManager.h>
#include <grabber/GrabberWrapper.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <utils/ClientLimits.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>

namespace {

const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

// Starts of one client waiting for their confirmation: more than there can be instances.
constexpr qsizetype MAX_UNCONFIRMED_STARTS = 256;

QString subcommandOf(const QJsonObject& message)
{
	return message.value(QLatin1String("subcommand")).toString();
}

// One log record as the log stream and the relay's buffer carry it.
QJsonObject logRecord(const Logger::T_LOG_MESSAGE& message)
{
	return QJsonObject{ { QStringLiteral("loggerName"), message.loggerName },
		{ QStringLiteral("function"), message.function }, { QStringLiteral("line"), QString::number(message.line) },
		{ QStringLiteral("fileName"), message.fileName }, { QStringLiteral("message"), message.message },
		{ QStringLiteral("levelString"), message.levelString },
		{ QStringLiteral("utime"), QString::number(message.utime) } };
}

// The whole settings schema with every section inline and the schemas of all
// LED drivers under "alldevices". Built on the first request and kept: it
// does not change while the program runs, and the web interface asks for it
// on every load. A failure throws (and is tried again by the next request).
const QJsonObject& settingsSchema()
{
	static const QJsonObject schema = []() {
		QJsonObject resolved = SettingsCheck::settingsSchema();
		QJsonObject properties = resolved.value(QLatin1String("properties")).toObject();
		properties[QStringLiteral("alldevices")] = LedDeviceWrapper::getLedDeviceSchemas();
		resolved[QStringLiteral("properties")] = properties;
		return resolved;
	}();
	return schema;
}

} // namespace

// ---------------------------------------------------------------- config

void OrvexAPI::handleConfigCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = subcommandOf(message);
	const QString replyCommand = command + QLatin1Char('-') + subcommand;

	if (subcommand == QLatin1String("getschema"))
	{
		handleSchemaGetCommand(message, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("setconfig"))
	{
		if (!isAdminAuthorized())
		{
			sendErrorReply(NO_AUTHORIZATION, command, tan);
			return;
		}
		// every request is answered: a JSON-RPC caller waits for its reply
		if (!message.contains(QLatin1String("config")))
		{
			sendErrorReply(QStringLiteral("Missing config"), replyCommand, tan);
			return;
		}
		// A client's fresh input is refused when any member is wrong, every
		// one named; nothing is repaired into a default.
		const QJsonObject config = message.value(QLatin1String("config")).toObject();
		const QStringList refusal = SettingsCheck::listed(
			SettingsCheck::check(config, SettingsCheck::Mode::Client).findings, QStringLiteral("faults"));
		if (!refusal.isEmpty())
		{
			// nothing is stored: not the refused section, not the others sent with it
			sendErrorReply(QStringLiteral("Save settings failed: ") + refusal.join(QLatin1Char('\n')), replyCommand, tan);
			return;
		}
		if (!isOrvexiumEnabled())
		{
			sendErrorReply(QStringLiteral("Saving configuration while Orvexium is disabled isn't possible"),
				replyCommand, tan);
			return;
		}
		QString error;
		if (saveSettings(config, &error))
			sendSuccessReply(replyCommand, tan);
		else if (error.isEmpty())
			sendErrorReply(QStringLiteral("Save settings failed"), replyCommand, tan);
		else
			// the database's own words: a full disk, a data folder that cannot be written
			sendErrorReply(QStringLiteral("Save settings failed: ") + error, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("getconfig"))
	{
		if (!isAdminAuthorized())
		{
			sendErrorReply(NO_AUTHORIZATION, command, tan);
			return;
		}
		QJsonObject config;
		OrvexiumInstance* instance = _orvexium.get();
		QMetaObject::invokeMethod(instance, [instance, &config]() { instance->putJsonConfig(config); },
			queryConnection(instance));
		sendSuccessDataReply(QJsonDocument(config), replyCommand, tan);
	}
	else
	{
		sendErrorReply(QStringLiteral("unknown or missing subcommand"), replyCommand, tan);
	}
}

void OrvexAPI::handleSchemaGetCommand(const QJsonObject& /*message*/, const QString& command, int tan)
{
	sendSuccessDataReply(QJsonDocument(settingsSchema()), command, tan);
}

// ---------------------------------------------------------------- load-db

void OrvexAPI::handleLoadDbCommand(const QJsonObject& message, const QString& command, int tan)
{
	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, command, tan);
		return;
	}

	const QString failure = QStringLiteral("Error occured while restoring the backup: ");
	// The restored tables would live in memory only: the program ends at
	// once and starts on the unchanged file.
	if (DBManager::isReadOnlyMode())
	{
		sendErrorReply(failure + QStringLiteral("The settings database is read-only (its file cannot be written): a "
												"restored backup would be lost when the program ends"),
			command, tan);
		return;
	}
	// without a backup the restore would empty both tables
	const QJsonValue backup = message.value(QLatin1String("config"));
	if (!backup.isObject())
	{
		sendErrorReply(failure + (backup.isUndefined() ? QStringLiteral("Missing config")
													   : QStringLiteral("'config' is no backup (an object expected)")),
			command, tan);
		return;
	}

	// The backup is taken as the start would take it, repaired the same way;
	// refused, with every member at fault named, is only what cannot be a
	// backup of this program.
	QString error;
	QStringList repairs;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager, [manager, &message, &error, &repairs]() { error = manager->restoreBackup(message, &repairs); },
		queryConnection(manager));
	if (!error.isEmpty())
	{
		sendErrorReply(failure + error, command, tan);
		return;
	}

	// A backup taken as it was is not answered: the process ends and starts
	// over on the restored database. A backup that was repaired is answered
	// first with each repair, as the log says them.
	if (!repairs.isEmpty())
	{
		QJsonArray lines;
		for (const QString& line : SettingsCheck::listed(repairs, QStringLiteral("repairs")))
			lines.append(line);
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("repairs"), lines } }), command, tan);
	}

	// From here on requests are refused and the LED drivers go dark.
	OrvexiumInstance::signalTerminateTriggered();
	QTimer::singleShot(0, manager, []() { QCoreApplication::quit(); });
}

// ---------------------------------------------------------------- instance

void OrvexAPI::handleInstanceCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = subcommandOf(message);
	const QString replyCommand = command + QLatin1Char('-') + subcommand;
	const auto index = static_cast<quint8>(message.value(QLatin1String("instance")).toInt(0));
	const QString name = message.value(QLatin1String("name")).toString();

	if (subcommand == QLatin1String("switchTo"))
	{
		// an instance that does not run is refused: the client stays where it is
		if (!isInstanceRunning(index))
		{
			sendErrorReply(QStringLiteral("Selected Orvexium instance isn't running"), replyCommand, tan);
			return;
		}
		handleInstanceSwitch(index);
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("instance"), index } }), replyCommand, tan);
	}
	else if (subcommand == QLatin1String("startInstance"))
	{
		// confirmed later, when the instance runs (see init)
		QString error;
		if (startInstance(index, tan, &error))
		{
			// one start an instance never confirmed (removed while it started) is forgotten in time
			if (_startRequests.size() >= MAX_UNCONFIRMED_STARTS)
				_startRequests.removeFirst();
			_startRequests.append({ tan, _replies.currentRequest() });
		}
		else
		{
			// a start that could not be stored says why
			sendErrorReply(QStringLiteral("Can't start Orvexium instance index %1%2")
							   .arg(index)
							   .arg(error.isEmpty() ? QString() : QStringLiteral(": ") + error),
				replyCommand, tan);
		}
	}
	else if (subcommand == QLatin1String("stopInstance"))
	{
		// the manager keeps instance 0 running; a stop that could not be stored says why
		const QString error = stopInstance(index);
		if (error.isEmpty())
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(QStringLiteral("Can't stop Orvexium instance index %1: %2").arg(index).arg(error), replyCommand, tan);
	}
	else if (subcommand == QLatin1String("deleteInstance"))
	{
		QString replyMsg;
		if (deleteInstance(index, replyMsg))
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(replyMsg, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("createInstance") || subcommand == QLatin1String("saveName"))
	{
		if (!isAdminAuthorized())
		{
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
			return;
		}
		if (name.isEmpty())
		{
			sendErrorReply(QStringLiteral("Name string required for this command"), replyCommand, tan);
			return;
		}
		const QString error =
			(subcommand == QLatin1String("createInstance")) ? createInstance(name) : saveName(index, name);
		if (error.isEmpty())
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(error, replyCommand, tan);
	}
	else
	{
		sendErrorReply(QStringLiteral("Unknown or missing subcommand"), replyCommand, tan);
	}
}

// ---------------------------------------------------------------- logging

void OrvexAPI::handleLoggingCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = subcommandOf(message);
	const QString replyCommand = command + QLatin1Char('-') + subcommand;

	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	// the stream's messages are always "logging-update", whatever asked last
	_streamingLogReply[QStringLiteral("success")] = true;
	_streamingLogReply[QStringLiteral("command")] = command + QStringLiteral("-update");
	_streamingLogReply[QStringLiteral("tan")] = tan;

	QJsonArray history;
	bool startedNow = false;
	if (subcommand == QLatin1String("start"))
	{
		if (!_logStreamConnection)
		{
			// The relay's buffer is read and the stream connected in one step in
			// the relay's thread: every record after the buffer comes through
			// the connection, and none of the buffer comes twice.
			LoggerManager* relay = _loggerManager.get();
			QMetaObject::invokeMethod(
				relay,
				[this, relay, &history]() {
					history = relay->getLogMessageBuffer();
					_logStreamConnection =
						connect(relay, &LoggerManager::newLogMessage, this, &OrvexAPI::incommingLogMessage);
				},
				queryConnection(relay));
			_streamingLogging = true;
			startedNow = true;
			Debug(_log, "log streaming activated for client %s", QSTRING_CSTR(_peerAddress));
		}
	}
	else if (subcommand == QLatin1String("stop"))
	{
		if (_logStreamConnection)
		{
			stopLogStream();
			Debug(_log, "log streaming deactivated for client  %s", QSTRING_CSTR(_peerAddress));
		}
	}

	sendSuccessReply(replyCommand, tan);

	// The log so far goes out at once after the reply, so a log view fills
	// without waiting for the daemon's next line.
	if (startedNow && !history.isEmpty())
		sendLogRecords(history);
}

void OrvexAPI::stopLogStream()
{
	if (_logStreamConnection)
		disconnect(_logStreamConnection);
	_logStreamConnection = {};
	_streamingLogging = false;
	_droppedLogLines = 0;
}

void OrvexAPI::setTransportBacklog(std::function<qint64()> backlog)
{
	_transportBacklog = std::move(backlog);
}

void OrvexAPI::incommingLogMessage(const Logger::T_LOG_MESSAGE& message)
{
	// a record that was on its way when the stream ended
	if (!_logStreamConnection)
		return;
	// counted before the record is even made: a client that does not keep up
	// costs no work for the lines it misses
	if (_transportBacklog && _transportBacklog() > ClientLimits::STREAM_BACKLOG)
	{
		++_droppedLogLines;
		return;
	}
	sendLogRecords(QJsonArray{ logRecord(message) });
}

void OrvexAPI::sendLogRecords(const QJsonArray& records)
{
	// The log stream is the first to give way when the client does not read:
	// its lines are dropped rather than queued, and once the client has caught
	// up a record in the stream says how many it missed.
	if (_transportBacklog && _transportBacklog() > ClientLimits::STREAM_BACKLOG)
	{
		_droppedLogLines += records.size();
		return;
	}

	QJsonArray messages;
	if (_droppedLogLines > 0)
	{
		messages.append(QJsonObject{ { QStringLiteral("loggerName"), _log->getName() },
			{ QStringLiteral("function"), QString() }, { QStringLiteral("line"), QStringLiteral("0") },
			{ QStringLiteral("fileName"), QString() },
			{ QStringLiteral("message"),
				QStringLiteral("%1 log lines dropped: the client does not read fast enough").arg(_droppedLogLines) },
			{ QStringLiteral("levelString"), QStringLiteral("WARNING") },
			{ QStringLiteral("utime"), QString::number(QDateTime::currentMSecsSinceEpoch()) } });
		_droppedLogLines = 0;
		for (const QJsonValue& record : records)
			messages.append(record);
	}
	else
	{
		messages = records;
	}
	_streamingLogReply[QStringLiteral("result")] = QJsonObject{ { QStringLiteral("messages"), messages } };
	_replies.send(_streamingLogReply);
}

// ---------------------------------------------------------------- signal-calibration

void OrvexAPI::handleSignalCalibrationCommand(const QJsonObject& message, const QString& command, int tan)
{
	GrabberWrapper* wrapper = videoGrabberWrapper();
	if (wrapper == nullptr)
	{
		sendErrorReply(QStringLiteral("No grabbers available"), command, tan);
		return;
	}

	const QString subcommand = subcommandOf(message);
	QJsonDocument (GrabberWrapper::*query)() = nullptr;
	if (subcommand == QLatin1String("start"))
	{
		if (!isAdminAuthorized())
		{
			sendErrorReply(NO_AUTHORIZATION, command, tan);
			return;
		}
		query = &GrabberWrapper::startCalibration;
	}
	else if (subcommand == QLatin1String("stop"))
	{
		query = &GrabberWrapper::stopCalibration;
	}
	else if (subcommand == QLatin1String("get-info"))
	{
		query = &GrabberWrapper::getCalibrationInfo;
	}
	else
	{
		sendErrorReply(QStringLiteral("Unknown subcommand"), command, tan);
		return;
	}

	QJsonDocument answer;
	QMetaObject::invokeMethod(wrapper, [wrapper, query, &answer]() { answer = (wrapper->*query)(); },
		queryConnection(wrapper));
	sendSuccessDataReply(answer, command + QLatin1Char('-') + subcommand, tan);
}
