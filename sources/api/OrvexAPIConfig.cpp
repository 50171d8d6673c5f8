// The commands that manage the daemon itself: the settings and their schema
// ("config"), restoring a backup ("load-db"), the LED instances
// ("instance"), the log stream ("logging") and the calibration of the video
// grabber's signal detection ("signal-calibration").

#include <api/OrvexAPI.h>

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <db/DBManager.h>
#include <db/StoredRows.h>
#include <grabber/GrabberWrapper.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <utils/ClientLimits.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/settings.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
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

} // namespace

// The built-in settings schemas are linked into the program; they are
// registered before the first is read.
static void registerSettingsSchemas()
{
	Q_INIT_RESOURCE(schemas);
}

namespace {

// The whole settings schema with every section inline and the schemas of all
// LED drivers under "alldevices". Built on the first request and kept: it
// does not change while the program runs, and the web interface asks for it
// on every load. A failure throws (and is tried again by the next request).
const QJsonObject& settingsSchema()
{
	static const QJsonObject schema = []() {
		registerSettingsSchemas();
		QJsonObject resolved = JsonUtils::readSchema(QStringLiteral(":/orvexium-schema"));
		QJsonObject properties = resolved.value(QLatin1String("properties")).toObject();
		properties[QStringLiteral("alldevices")] = LedDeviceWrapper::getLedDeviceSchemas();
		resolved[QStringLiteral("properties")] = properties;
		return resolved;
	}();
	return schema;
}

// A request or backup with many faults is answered with the first ones and a count.
constexpr qsizetype MAX_LISTED_FINDINGS = 32;

// The findings of a validation that refuse the data, one per member, as
// "[root].<path>: <what>": a value of the wrong type, outside its range or
// bounds, or not one of its enum values. For a value of the wrong type the
// type is named rather than the checks that only apply to the right one.
// Members the schema does not know and members switched off by another are
// not refused: the save drops them without touching a stored value.
QStringList refusingFindings(const QStringList& messages)
{
	static const QStringList tolerated{ QStringLiteral("no schema definition"), QStringLiteral("Property not required"),
		QStringLiteral("missing member") };
	QStringList paths;
	QHash<QString, QString> findings;
	for (const QString& message : messages)
	{
		const qsizetype split = message.indexOf(QLatin1String(": "));
		const QString path = message.left(split);
		const QString what = message.mid(split + 2);
		if (split < 0 || tolerated.contains(what))
			continue;
		if (!findings.contains(path))
		{
			paths.append(path);
			findings.insert(path, message);
		}
		else if (what.endsWith(QLatin1String(" expected")))
		{
			findings.insert(path, message);
		}
	}
	QStringList result;
	for (const QString& path : std::as_const(paths))
		result.append(findings.value(path));
	return result;
}

// Validates the section `name` of the value sent against `schema` without
// repairing anything; the refusing findings.
QStringList sectionFindings(const QString& name, const QJsonValue& value, const QJsonObject& schema)
{
	QJsonSchemaChecker checker;
	checker.setSchema(QJsonObject{ { QStringLiteral("type"), QStringLiteral("object") },
		{ QStringLiteral("properties"), QJsonObject{ { name, schema } } } });
	// members that are not sent come from the schema's defaults
	checker.validate(QJsonObject{ { name, value } }, true);
	return refusingFindings(checker.getMessages());
}

// The colour profiles are addressed by their ids: two with one id would
// leave the second unreachable. A profile sent without an id gets the
// schema's default, so it counts with that id.
QStringList repeatedProfileIds(const QJsonValue& color, const QJsonObject& schema)
{
	const QString defaultId = schema.value(QLatin1String("properties"))
								  .toObject()
								  .value(QLatin1String("channelAdjustment"))
								  .toObject()
								  .value(QLatin1String("items"))
								  .toObject()
								  .value(QLatin1String("properties"))
								  .toObject()
								  .value(QLatin1String("id"))
								  .toObject()
								  .value(QLatin1String("default"))
								  .toString();
	QStringList findings;
	QHash<QString, qsizetype> first;
	const QJsonArray profiles = color.toObject().value(QLatin1String("channelAdjustment")).toArray();
	for (qsizetype i = 0; i < profiles.size(); ++i)
	{
		const QJsonValue id = profiles.at(i).toObject().value(QLatin1String("id"));
		if (!id.isUndefined() && !id.isString())
			continue;
		const QString text = id.isString() ? id.toString() : defaultId;
		if (first.contains(text))
		{
			findings.append(QStringLiteral("[root].color.channelAdjustment[%1].id: the profile id '%2' is used by "
										   "profile %3 already")
								.arg(i)
								.arg(PeerLog::excerpt(text, 64), QString::number(first.value(text))));
		}
		else
		{
			first.insert(text, i);
		}
	}
	return findings;
}

// A finding quotes member names of the request: it is answered at a bounded size.
QString bounded(const QString& finding)
{
	constexpr qsizetype MAX_FINDING = 512;
	return finding.size() > MAX_FINDING ? finding.left(MAX_FINDING) + QStringLiteral("...") : finding;
}

QStringList boundedList(QStringList findings)
{
	for (QString& finding : findings)
		finding = bounded(finding);
	if (findings.size() > MAX_LISTED_FINDINGS)
	{
		const qsizetype more = findings.size() - MAX_LISTED_FINDINGS;
		findings = findings.mid(0, MAX_LISTED_FINDINGS);
		findings.append(QStringLiteral("%1 more faults not listed").arg(more));
	}
	return findings;
}

// Why the sections a client sends cannot be stored as they are, one line
// per wrong member, or empty when they can. Every member is checked against
// its section's schema, and a "device" section also against its driver's own
// schema, which the settings schema leaves open. Nothing is repaired: a
// member of the wrong type, out of its range or bounds or not in its enum
// refuses the whole request with its path named, and nothing stored changes
// (a repair would put a default in place of what is stored). A name that is
// a section's only when its case is ignored is refused: it is none, and
// dropping it would lose what was sent for the section. Other names that are
// no section are left to the save, which drops them.
QStringList settingsRefusal(const QJsonObject& config)
{
	const QJsonObject properties = settingsSchema().value(QLatin1String("properties")).toObject();
	QStringList findings;
	for (auto it = config.begin(); it != config.end(); ++it)
	{
		const QString& name = it.key();
		if (settings::stringToType(name) == settings::invalid)
		{
			const QString section = StoredRows::sectionFor(name);
			if (!section.isEmpty())
				findings.append(QStringLiteral("[root].%1: unknown section (section names are case-sensitive: '%2')")
									.arg(name, section));
			continue;
		}

		const QJsonObject schema = properties.value(name).toObject();
		const QString kind = schema.value(QLatin1String("type")).toString();
		if ((kind == QLatin1String("object") && !it.value().isObject())
			|| (kind == QLatin1String("array") && !it.value().isArray()))
		{
			findings.append(QStringLiteral("[root].%1: %2 expected").arg(name, kind));
			continue;
		}

		QStringList found = sectionFindings(name, it.value(), schema);
		if (name == QLatin1String("device"))
		{
			const QString driver = it.value().toObject().value(QLatin1String("type")).toString().toLower();
			const QJsonObject driverSchema =
				properties.value(QLatin1String("alldevices")).toObject().value(driver).toObject();
			if (!driverSchema.isEmpty())
			{
				for (const QString& finding : sectionFindings(name, it.value(), driverSchema))
				{
					if (!found.contains(finding))
						found.append(finding);
				}
			}
		}
		if (name == QLatin1String("color"))
			found += repeatedProfileIds(it.value(), schema);
		findings += found;
	}
	return boundedList(findings);
}

// Why the settings rows of a backup cannot be restored, one line per wrong
// member, or empty when they can: each row's text must be JSON of its
// section's kind that passes the same check as "setconfig". A row that is no
// object, or names no section, is named by the check of the rows themselves.
QStringList backupSettingsRefusal(const QJsonObject& backup)
{
	QStringList findings;
	const QJsonArray rows = backup.value(QLatin1String("settings")).toArray();
	for (const QJsonValue& element : rows)
	{
		const QJsonObject row = element.toObject();
		const QString type = row.value(QLatin1String("type")).toString();
		if (settings::stringToType(type) == settings::invalid)
			continue;
		const QJsonValue instance = row.value(QLatin1String("orvexium_instance"));
		const QString where = instance.isDouble()
								  ? QStringLiteral("the '%1' settings of instance %2").arg(type).arg(instance.toInt())
								  : QStringLiteral("the '%1' settings").arg(type);

		const QJsonValue text = row.value(QLatin1String("config"));
		QJsonParseError parseError;
		const QJsonDocument document = QJsonDocument::fromJson(text.toString().toUtf8(), &parseError);
		if (!text.isString() || parseError.error != QJsonParseError::NoError
			|| (!document.isObject() && !document.isArray()))
		{
			findings.append(where + QStringLiteral(" are no JSON text"));
			continue;
		}

		const QJsonValue section = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
		for (const QString& finding : settingsRefusal(QJsonObject{ { type, section } }))
			findings.append(where + QStringLiteral(": ") + finding);
		if (findings.size() > MAX_LISTED_FINDINGS)
			break;
	}
	return findings;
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
		const QJsonObject config = message.value(QLatin1String("config")).toObject();
		const QStringList refusal = settingsRefusal(config);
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
	if (!message.value(QLatin1String("config")).isObject())
	{
		sendErrorReply(failure + QStringLiteral("Missing config"), command, tan);
		return;
	}

	// Checked before anything is replaced, as "setconfig" checks what it
	// stores; every fault is named, so that a backup is mended in one pass.
	const QJsonObject backup = message.value(QLatin1String("config")).toObject();
	const QStringList refusal = boundedList(DBManager::backupProblems(backup) + backupSettingsRefusal(backup));
	if (!refusal.isEmpty())
	{
		sendErrorReply(failure + refusal.join(QLatin1Char('\n')), command, tan);
		return;
	}

	QString error;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(manager, [manager, &message, &error]() { error = manager->restoreBackup(message); },
		queryConnection(manager));
	if (!error.isEmpty())
	{
		sendErrorReply(failure + error, command, tan);
		return;
	}

	// No reply: the process ends and starts over on the restored database.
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
		if (startInstance(index, tan))
		{
			// one start an instance never confirmed (removed while it started) is forgotten in time
			if (_startRequests.size() >= MAX_UNCONFIRMED_STARTS)
				_startRequests.removeFirst();
			_startRequests.append({ tan, _replies.currentRequest() });
		}
		else
			sendErrorReply(QStringLiteral("Can't start Orvexium instance index %1").arg(index), replyCommand, tan);
	}
	else if (subcommand == QLatin1String("stopInstance"))
	{
		// the manager keeps instance 0 running; the answer does not wait for it
		stopInstance(index);
		sendSuccessReply(replyCommand, tan);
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
