#include <base/InstanceConfig.h>

#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <csignal>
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
// Set once a backup has been written in this run, or once a run started on
// a new database (nothing to back up).
std::atomic<bool> s_backupDone{ false };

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

// A test of crash safety stops the process (as a kill would) right after
// the given number of section writes of one save, before its commit. Read
// once from the environment; unset in normal use.
void abortForTestAfterWrites(qsizetype writes)
{
	static const int stopAfter = qEnvironmentVariableIntValue("ORVEXIUM_TEST_KILL_AFTER_SECTION_WRITES");
	if (stopAfter > 0 && writes == stopAfter)
		::raise(SIGKILL);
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
	// one configuration at a time creates, checks and repairs rows
	QMutexLocker locker(&s_constructorMutex);

	Info(_log, "Loading instance configuration");
	_sTable = std::make_unique<SettingsTable>(instance);

	if (s_rootSchema.isEmpty())
	{
		registerSchemaResources();
		// a std::runtime_error of the loader leaves the constructor as it is
		s_rootSchema = JsonUtils::readSchema(QStringLiteral(":/orvexium-schema"));
	}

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
	if (!rowsExisted)
		s_backupDone = true;

	// load
	QJsonObject config;
	for (const QString& name : sectionNames())
	{
		const QJsonDocument doc = _sTable->getSettingsRecord(name);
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

	if (!result.first || !result.second || upgraded)
	{
		Info(_log, "Table upgrade required...");

		bool expected = false;
		if (s_backupDone.compare_exchange_strong(expected, true))
		{
			Info(_log, "Creating DB backup first.");
			const QString backupPath = _sTable->createBackup();
			if (backupPath.isEmpty())
				Warning(_log, "Could not create a backup");
			else
				Info(_log, "The backup is saved as: %s", QSTRING_CSTR(backupPath));
		}

		Info(_log, "Upgrading...");
		config = checker.correct(config, false);
		logFixes(_log, checker.getMessages());

		// a failed write leaves the stored rows as they were; this run works on the repaired copy
		if (!saveSettings(config, true))
			_qconfig = config;
	}
	else if (!created.isEmpty())
	{
		// valid as it is: only the new sections' defaults need writing
		if (!saveSettings(config))
			_qconfig = config;
	}
	else
	{
		_qconfig = config;
	}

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

bool InstanceConfig::saveSettings(QJsonObject config, bool correct)
{
	QJsonSchemaChecker checker;
	checker.setSchema(s_rootSchema);
	if (!checker.validate(config, false).first)
	{
		if (!correct)
		{
			Error(_log, "Failed to save configuration, errors during validation");
			return false;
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
		Error(_log, "Could not save the configuration: %s", QSTRING_CSTR(db->getError()));
		return false;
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
		abortForTestAfterWrites(written.size());
	}

	if (!failed.isEmpty() || !db->commitTransaction())
	{
		const QString error = db->getError();
		db->rollbackTransaction();
		Error(_log, "Could not save the configuration, nothing of it was stored: %s%s",
			QSTRING_CSTR(failed.isEmpty() ? QString() : QStringLiteral("section '%1': ").arg(failed)), QSTRING_CSTR(error));
		return false;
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
