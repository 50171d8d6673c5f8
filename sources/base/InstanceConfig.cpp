#include <base/InstanceConfig.h>

#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <db/StoredRows.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <stdexcept>

// The settings schemas are a resource file of their own ("schemas.qrc").
// Naming it here also makes the linker keep it where the program's objects
// come out of an archive, which would drop a registration that nothing refers to.
static void registerSchemaResources()
{
	Q_INIT_RESOURCE(schemas);
}

namespace {

// Shared by every configuration of the process.
QJsonObject s_rootSchema;
QMutex s_constructorMutex;
// Set by the tests of crash safety only.
std::function<void(qsizetype)> s_sectionWriteHook;

const QString LEDS = QStringLiteral("leds");
const QString VIDEO_DETECTION = QStringLiteral("videoDetection");

// The 26 section names in name order.
const QStringList& sectionNames()
{
	static const QStringList names = [] {
		QStringList list;
		for (int type = settings::soundEffect; type <= settings::automaticToneMapping; ++type)
			list.append(settings::typeToString(static_cast<settings::type>(type)));
		list.sort();
		return list;
	}();
	return names;
}

// The version of the stored data that the upgrade steps lead to.
constexpr int CURRENT_DATA_VERSION = 4;

void setDataVersion(QJsonObject& config, int version)
{
	QJsonObject general = config.value(QStringLiteral("general")).toObject();
	general.insert(QStringLiteral("version"), version);
	config.insert(QStringLiteral("general"), general);
}

// Replaces the named (empty) sections of `config` by their schema defaults.
void fillWithDefaults(QJsonObject& config, const QStringList& names)
{
	const QJsonObject allSections = s_rootSchema.value(QStringLiteral("properties")).toObject();
	QJsonObject sections;
	QJsonObject empty;
	for (const QString& name : names)
	{
		sections.insert(name, allSections.value(name));
		empty.insert(name, config.value(name));
	}
	QJsonObject schema = s_rootSchema;
	schema.insert(QStringLiteral("properties"), sections);

	QJsonSchemaChecker checker;
	checker.setSchema(schema);
	const QJsonObject filled = checker.correct(empty, false);
	for (auto it = filled.begin(); it != filled.end(); ++it)
		config.insert(it.key(), it.value());
}

// Logs the repairs of one check, each as "Config Fix: ...". A stored or sent
// configuration may need thousands (a layout of many LEDs, each missing a
// member): the first ones are logged, the rest counted in one more line. A
// message that quotes a member name from the data is cut to a bounded,
// printable excerpt.
void logFixes(Logger* log, const QStringList& messages)
{
	constexpr qsizetype MAX_LOGGED = 100;
	constexpr int MAX_MESSAGE_BYTES = 512;
	const qsizetype shown = std::min(messages.size(), MAX_LOGGED);
	for (qsizetype i = 0; i < shown; ++i)
	{
		const QString& message = messages.at(i);
		const bool plain = message.size() <= MAX_MESSAGE_BYTES / 2
						   && std::none_of(message.begin(), message.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
		Warning(log, "Config Fix: %s", QSTRING_CSTR(plain ? message : PeerLog::excerpt(message, MAX_MESSAGE_BYTES)));
	}
	if (messages.size() > shown)
		Warning(log, "Config Fix: %lld more corrections not listed", static_cast<long long>(messages.size() - shown));
}

// The bound of a profile id in the colour section's schema.
constexpr qsizetype MAX_PROFILE_ID_LENGTH = 255;

// Gives every colour calibration profile whose id repeats an earlier one's a
// free id ("<id> 2", "<id> 3", ...): an adjustment addresses a profile by its
// id, so a repeat could never be reached. One line per renamed profile.
QStringList uniqueProfileIds(QJsonObject& config)
{
	QJsonObject color = config.value(QStringLiteral("color")).toObject();
	QJsonArray profiles = color.value(QStringLiteral("channelAdjustment")).toArray();
	QSet<QString> used;
	for (const QJsonValue& profile : std::as_const(profiles))
		used.insert(profile.toObject().value(QStringLiteral("id")).toString());

	QStringList renamed;
	QSet<QString> seen;
	for (qsizetype i = 0; i < profiles.size(); ++i)
	{
		QJsonObject profile = profiles.at(i).toObject();
		const QJsonValue idValue = profile.value(QStringLiteral("id"));
		if (!idValue.isString())
			continue;
		const QString id = idValue.toString();
		if (!seen.contains(id))
		{
			seen.insert(id);
			continue;
		}

		QString free;
		for (int number = 2; free.isEmpty() || used.contains(free); ++number)
		{
			const QString suffix = QStringLiteral(" %1").arg(number);
			free = StoredRows::cutOnCharacter(id, MAX_PROFILE_ID_LENGTH - suffix.size()) + suffix;
		}
		used.insert(free);
		seen.insert(free);
		profile.insert(QStringLiteral("id"), free);
		profiles[i] = profile;
		renamed.append(QStringLiteral("[root].color.channelAdjustment[%1].id: repeats the id '%2' of an earlier profile: "
									  "given the free id '%3'")
						   .arg(i)
						   .arg(PeerLog::excerpt(id, 64), PeerLog::excerpt(free, 72)));
	}

	if (!renamed.isEmpty())
	{
		color.insert(QStringLiteral("channelAdjustment"), profiles);
		config.insert(QStringLiteral("color"), color);
	}
	return renamed;
}

// The instance numbers other than 0 that the instances table lists.
QList<quint8> otherListedInstances()
{
	QList<quint8> numbers;
	SettingsTable table(0);
	SqliteDatabase* db = table.getDB();
	if (!db->tableExists(QStringLiteral("instances")))
		return numbers;
	SqliteStatement statement(db);
	if (!statement.prepare(QStringLiteral("SELECT DISTINCT instance FROM instances WHERE typeof(instance) = 'integer' "
										  "AND instance BETWEEN 1 AND 255 ORDER BY instance"))
		|| !statement.step())
	{
		return numbers;
	}
	while (statement.nextRow())
		numbers.append(static_cast<quint8>(statement.readRow().columnValue(0).toInt()));
	return numbers;
}

QString compactText(const QJsonValue& section)
{
	const QJsonDocument doc = section.isArray() ? QJsonDocument(section.toArray()) : QJsonDocument(section.toObject());
	return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

} // namespace

InstanceConfig::InstanceConfig(bool global, quint8 instance, QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(global ? QStringLiteral("INSTANCE_CFG") : QStringLiteral("INSTANCE_CFG%1").arg(instance), Logger::INFO))
{
	load(instance, Purpose::Use);
	if (global)
		checkOtherInstances();
}

InstanceConfig::InstanceConfig(bool global, quint8 instance, Purpose purpose)
	: QObject(nullptr)
	, _log(Logger::getInstance(global ? QStringLiteral("INSTANCE_CFG") : QStringLiteral("INSTANCE_CFG%1").arg(instance), Logger::INFO))
{
	load(instance, purpose);
}

void InstanceConfig::checkOtherInstances()
{
	for (quint8 other : otherListedInstances())
		InstanceConfig(false, other, Purpose::StartCheck);
}

void InstanceConfig::load(quint8 instance, Purpose purpose)
{
	// one configuration at a time creates, checks and repairs rows
	QMutexLocker locker(&s_constructorMutex);
	const bool quiet = (purpose == Purpose::StartCheck);

	if (!quiet)
		Info(_log, "Loading instance configuration");
	_sTable = std::make_unique<SettingsTable>(instance);

	if (s_rootSchema.isEmpty())
	{
		registerSchemaResources();
		// a std::runtime_error of the loader leaves the constructor as it is
		s_rootSchema = JsonUtils::readSchema(QStringLiteral(":/orvexium-schema"));
	}

	// Rows the daemon cannot use (repeats, rows of unlisted instances, names
	// spelt otherwise) are repaired before any section is read.
	_sTable->repairStoredTables();

	// a row for every section
	QStringList created;
	for (const QString& name : sectionNames())
	{
		if (!_sTable->settingsRecordExists(name))
		{
			_sTable->createSettingsRecord(name, name == LEDS ? QStringLiteral("[]") : QStringLiteral("{}"));
			created.append(name);
		}
	}
	const bool rowsExisted = created.size() < sectionNames().size();
	// a new database holds nothing to keep
	if (!rowsExisted)
		DBManager::skipBackupBeforeRepair();

	// load
	QJsonObject config;
	QStringList unreadable;
	for (const QString& name : sectionNames())
	{
		const QString text = _sTable->getSettingsRecordString(name);
		const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
		// a text that is no JSON is rebuilt and stored again, whatever the check finds of the rest
		if (doc.isNull() && !created.contains(name))
			unreadable.append(name);

		if (name == LEDS && doc.isArray())
		{
			// layouts of older versions lack the group number
			QJsonArray leds;
			for (const QJsonValue& element : doc.array())
			{
				QJsonObject led = element.toObject();
				if (!led.contains(QStringLiteral("group")))
					led.insert(QStringLiteral("group"), 0);
				leds.append(led);
			}
			config.insert(name, leds);
		}
		else if (doc.isArray())
		{
			config.insert(name, doc.array());
		}
		else
		{
			config.insert(name, doc.object());
		}
	}

	// Sections created just now hold nothing yet: they get their defaults
	// here, so that the check below reports only faults of stored data.
	if (!created.isEmpty())
	{
		fillWithDefaults(config, created);
		if (rowsExisted)
		{
			// the stored sections keep their version: the upgrade below decides
			Info(_log, "Created the default settings of instance %d for the missing sections: %s", instance,
				QSTRING_CSTR(created.join(QStringLiteral(", "))));
		}
		else
		{
			// a brand-new database holds data of the current version
			setDataVersion(config, CURRENT_DATA_VERSION);
			Info(_log, "Created the default settings of instance %d", instance);
		}
	}

	QJsonSchemaChecker checker;
	checker.setSchema(s_rootSchema);
	const QPair<bool, bool> result = checker.validate(config, false);
	const bool upgraded = upgradeDB(config);

	bool schemaValid = result.second;
	if (!schemaValid)
	{
		// A stored section of the wrong kind (an array where an object is due)
		// also trips the schema checks. Only when the repaired configuration
		// still cannot be checked is the schema itself at fault.
		QJsonSchemaChecker repairChecker;
		repairChecker.setSchema(s_rootSchema);
		const QJsonObject repaired = repairChecker.correct(config, false);
		QJsonSchemaChecker recheck;
		recheck.setSchema(s_rootSchema);
		schemaValid = recheck.validate(repaired, false).second;
	}

	if (!schemaValid)
	{
		for (const QString& message : checker.getMessages())
			Error(_log, "Schema Syntax Error: %s", QSTRING_CSTR(message));
		throw std::runtime_error("The config schema has invalid syntax. This should never happen! Go fix it!");
	}

	const bool repair = !result.first || !result.second || upgraded || !unreadable.isEmpty();
	if (repair)
	{
		Info(_log, "Table upgrade required...");
		_sTable->backupBeforeRepair(_log);
		Info(_log, "Upgrading...");
		for (const QString& name : std::as_const(unreadable))
			Warning(_log, "Config Fix: [root].%s: the stored text is no JSON: the section is rebuilt", QSTRING_CSTR(name));
		config = checker.correct(config, false);
		logFixes(_log, checker.getMessages());
	}

	const QStringList renamed = uniqueProfileIds(config);
	if (!renamed.isEmpty())
	{
		if (!repair)
			_sTable->backupBeforeRepair(_log);
		logFixes(_log, renamed);
	}

	if (repair || !renamed.isEmpty() || !created.isEmpty())
	{
		// a failed write leaves the stored rows as they were; this run works on the repaired copy
		if (!saveSettings(config, repair))
			_qconfig = config;
	}
	else
	{
		_qconfig = config;
	}

	if (!quiet)
		Info(_log, "Settings database initialized");
}

InstanceConfig::~InstanceConfig()
{
	Debug(_log, "InstanceConfig has been deleted");
}

QJsonDocument InstanceConfig::getSetting(settings::type type) const
{
	return _sTable->getSettingsRecord(settings::typeToString(type));
}

QJsonObject InstanceConfig::getSettings() const
{
	QJsonObject result;
	for (auto it = _qconfig.begin(); it != _qconfig.end(); ++it)
	{
		const QJsonDocument doc = _sTable->getSettingsRecord(it.key());
		if (doc.isArray())
			result.insert(it.key(), doc.array());
		else
			result.insert(it.key(), doc.object());
	}
	return result;
}

void InstanceConfig::saveSetting(settings::type type, const QString& config)
{
	const QString name = settings::typeToString(type);

	// text that is no JSON would turn the stored section into defaults on the next start
	QJsonDocument doc;
	const bool parsed = JsonUtils::parse(name, config, doc, _log);

	if (parsed && _sTable->createSettingsRecord(name, config))
	{
		emit SignalInstanceSettingsChanged(type, doc);
	}
	else
	{
		// sections hold passwords and tokens: those never reach the log
		Error(_log, "Could not save the config: %s = %s", QSTRING_CSTR(name), QSTRING_CSTR(JsonUtils::maskSecrets(config)));
	}
}

void InstanceConfig::setSectionWriteHook(std::function<void(qsizetype written)> hook)
{
	s_sectionWriteHook = std::move(hook);
}

bool InstanceConfig::saveSettings(QJsonObject config, bool correct, QString* error)
{
	const auto fail = [error](const QString& reason) {
		if (error != nullptr)
			*error = reason;
		return false;
	};

	QJsonSchemaChecker checker;
	checker.setSchema(s_rootSchema);
	if (!checker.validate(config, false).first)
	{
		if (!correct)
		{
			Error(_log, "Failed to save configuration, errors during validation");
			return fail(QStringLiteral("errors during validation"));
		}

		Warning(_log, "Fixing json data!");
		config = checker.correct(config, false);
		logFixes(_log, checker.getMessages());
	}

	// All sections of one save are written in one transaction: after a
	// failure, a crash or a kill the database holds all of them or none.
	SqliteDatabase* db = _sTable->getDB();
	if (!db->beginTransaction())
	{
		const QString reason = db->getError();
		Error(_log, "Could not save the configuration: %s", QSTRING_CSTR(reason));
		return fail(reason);
	}

	QList<QPair<settings::type, QString>> written;
	QString failed;
	for (auto it = config.begin(); it != config.end(); ++it)
	{
		const QString& name = it.key();
		const QString text = compactText(it.value());
		const QString stored = _sTable->getSettingsRecordString(name);

		if (text == stored)
			continue;

		// a stored signal calibration is only written through saveSetting
		if (name == VIDEO_DETECTION && stored.size() >= 8)
			continue;

		if (!_sTable->createSettingsRecord(name, text))
		{
			failed = name;
			break;
		}
		written.append({ settings::stringToType(name), text });
		if (s_sectionWriteHook)
			s_sectionWriteHook(written.size());
	}

	if (!failed.isEmpty() || !db->commitTransaction())
	{
		// a failed section write has rolled its own part back already, which clears the connection's error
		const QString reason = failed.isEmpty() ? db->getError() : _sTable->lastError();
		db->rollbackTransaction();
		Error(_log, "Could not save the configuration, nothing of it was stored: %s%s",
			QSTRING_CSTR(failed.isEmpty() ? QString() : QStringLiteral("section '%1': ").arg(failed)), QSTRING_CSTR(reason));
		return fail(reason);
	}

	_qconfig = config;
	for (const auto& [type, text] : std::as_const(written))
		emit SignalInstanceSettingsChanged(type, QJsonDocument::fromJson(text.toUtf8()));
	return true;
}

bool InstanceConfig::upgradeDB(QJsonObject& config)
{
	QJsonObject general = config.value(QStringLiteral("general")).toObject();
	const int original = general.value(QStringLiteral("version")).toInt(-1);
	if (original < 0)
	{
		Warning(_log, "Could not read DB version");
		return false;
	}

	int version = original;

	if (version < 2)
	{
		// the backlight threshold counts from 0 instead of 1 since version 2
		QJsonObject color = config.value(QStringLiteral("color")).toObject();
		if (color.contains(QStringLiteral("channelAdjustment")))
		{
			QJsonArray adjustments;
			for (const QJsonValue& element : color.value(QStringLiteral("channelAdjustment")).toArray())
			{
				QJsonObject adjustment = element.toObject();
				const int threshold = adjustment.value(QStringLiteral("backlightThreshold")).toInt(0);
				if (threshold > 1)
					adjustment.insert(QStringLiteral("backlightThreshold"), threshold - 1);
				adjustments.append(adjustment);
			}
			color.insert(QStringLiteral("channelAdjustment"), adjustments);
			config.insert(QStringLiteral("color"), color);
			Info(_log, "DB has been upgraded to version: %i", 2);
			version = 2;
		}
	}

	if (version < 3)
	{
		// the boblight server is gone
		if (_sTable->settingsRecordExists(QStringLiteral("boblightServer")))
			_sTable->deleteSettingsRecord(QStringLiteral("boblightServer"));
	}

	if (version < 4)
	{
		// the SPI driver was renamed
		QJsonObject device = config.value(QStringLiteral("device")).toObject();
		if (device.value(QStringLiteral("type")).toString() == QLatin1String("ezu_spi"))
		{
			device.insert(QStringLiteral("type"), QStringLiteral("orvexspi"));
			config.insert(QStringLiteral("device"), device);
		}
		version = CURRENT_DATA_VERSION;
	}

	general.insert(QStringLiteral("version"), version);
	config.insert(QStringLiteral("general"), general);

	return version != original;
}
