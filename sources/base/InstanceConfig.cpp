#include <base/InstanceConfig.h>

#include <base/SettingsCheck.h>
#include <db/SettingsTable.h>
#include <db/StoredRows.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <stdexcept>

namespace {

// Shared by every configuration of the process.
QMutex s_constructorMutex;
// Set by the tests of crash safety only.
std::function<void(qsizetype)> s_sectionWriteHook;

const QString LEDS = QStringLiteral("leds");
const QString VIDEO_DETECTION = QStringLiteral("videoDetection");
const QString GENERAL = QStringLiteral("general");
const QString VERSION = QStringLiteral("version");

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

// A value the daemon owns, `owned`, is not changed by a client's save: a
// save that sends another is refused, saying why, rather than answered as
// stored while the value stays as it was. Nothing sent, or nothing owned yet
// (undefined), leaves the save to go on.
bool changesOwnedValue(Logger* log, const QJsonValue& sent, const QJsonValue& owned, const QString& reason, QString* error)
{
	if (sent.isUndefined() || owned.isUndefined() || sent == owned)
		return false;
	Error(log, "Failed to save configuration: %s", QSTRING_CSTR(reason));
	if (error != nullptr)
		*error = reason;
	return true;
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

	// a std::runtime_error of the loader leaves the constructor as it is
	SettingsCheck::settingsSchema();

	// Rows the daemon cannot use (repeats, rows of unlisted instances, names
	// spelt otherwise) are repaired before any section is read.
	_sTable->repairStoredTables();

	// a row for every section: a repaired one this run holds (not stored
	// yet) is used as its row, and no default is made beside it
	QStringList created;
	QHash<QString, QString> texts;
	for (const QString& name : SettingsCheck::sectionNames())
	{
		const QString held = _sTable->unwrittenRecordString(name);
		if (!held.isNull())
		{
			texts.insert(name, held);
		}
		else if (_sTable->settingsRecordExists(name))
		{
			texts.insert(name, _sTable->getSettingsRecordString(name));
		}
		else
		{
			_sTable->createSettingsRecord(name, name == LEDS ? QStringLiteral("[]") : QStringLiteral("{}"));
			created.append(name);
		}
	}
	// a new database holds nothing to keep
	if (texts.isEmpty())
		DBManager::skipBackupBeforeRepair();

	const SettingsCheck::Result loaded = SettingsCheck::read(texts);
	QJsonObject config = loaded.sections;

	// Sections created just now hold nothing yet: they get their defaults
	// here, so that the check below reports only faults of stored data.
	if (!created.isEmpty())
	{
		const QJsonObject defaults = SettingsCheck::defaults(created);
		for (auto it = defaults.begin(); it != defaults.end(); ++it)
			config.insert(it.key(), it.value());

		// An instance none of whose own sections is stored is new (a new
		// database, or an instance an earlier version created without its
		// settings): its data is of the current version, nothing to upgrade.
		const bool newInstance = std::none_of(texts.keyBegin(), texts.keyEnd(),
			[](const QString& name) { return !SettingsTable::isSettingGlobal(name); });
		if (newInstance)
		{
			SettingsCheck::setDataVersion(config, SettingsCheck::DATA_VERSION);
			Info(_log, "Created the default settings of instance %d", instance);
		}
		else
		{
			// the stored sections keep their version: the upgrade below decides
			Info(_log, "Created the default settings of instance %d for the missing sections: %s", instance,
				QSTRING_CSTR(created.join(QStringLiteral(", "))));
		}
	}

	const bool upgraded = upgradeDB(config);
	const SettingsCheck::Result checked = SettingsCheck::check(config, SettingsCheck::Mode::Stored);
	if (!checked.schemaErrors.isEmpty())
	{
		for (const QString& message : checked.schemaErrors)
			Error(_log, "Schema Syntax Error: %s", QSTRING_CSTR(message));
		throw std::runtime_error("The config schema has invalid syntax. This should never happen! Go fix it!");
	}

	const QStringList fixes = loaded.findings + checked.findings;
	const bool repair = upgraded || !fixes.isEmpty() || !_leftOut.isEmpty();
	// the database as it was is kept before anything is repaired (the
	// repair's store asks for it again: without it nothing is stored)
	bool kept = true;
	if (repair)
	{
		Info(_log, "Table upgrade required...");
		kept = _sTable->backupBeforeRepair(_log);
		Info(_log, "Upgrading...");
		logFixes(_log, fixes);
		for (const QString& type : std::as_const(_leftOut))
		{
			QString line = StoredRows::leftOut(type, instance);
			line[0] = line.at(0).toUpper();
			Warning(_log, "%s", QSTRING_CSTR(line));
		}
	}

	if (repair || !created.isEmpty())
	{
		// The repair is stored whole, the signal calibration's section and
		// the rows the upgrade leaves out too: a start that repaired once
		// finds nothing to repair the next time. Without its backup, or when
		// the write fails (a full disk), the stored rows stay as they were;
		// this run works on the repaired copy it reported, reads and exports
		// it, and stores it with the next save that succeeds (which the log
		// said already when the backup could not be written).
		if (!kept || !store(checked.sections, repair ? Writer::Repair : Writer::Defaults, {}))
		{
			_qconfig = checked.sections;
			for (auto it = checked.sections.begin(); it != checked.sections.end(); ++it)
			{
				const QString text = SettingsCheck::text(it.value());
				if (text != _sTable->getSettingsRecordString(it.key()))
					_sTable->holdUnwritten(it.key(), text);
			}
			for (const QString& type : std::as_const(_leftOut))
				StoredRows::holdRemoval(type, instance);
		}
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
	return section(settings::typeToString(type));
}

QJsonDocument InstanceConfig::section(const QString& name) const
{
	// the repair at start that could not be stored is what this run uses
	const QString unwritten = _sTable->unwrittenRecordString(name);
	if (!unwritten.isNull())
		return QJsonDocument::fromJson(unwritten.toUtf8());
	return _sTable->getSettingsRecord(name);
}

QJsonObject InstanceConfig::getSettings() const
{
	QJsonObject result;
	for (auto it = _qconfig.begin(); it != _qconfig.end(); ++it)
	{
		const QJsonDocument doc = section(it.key());
		if (doc.isArray())
			result.insert(it.key(), doc.array());
		else
			result.insert(it.key(), doc.object());
	}
	return result;
}

bool InstanceConfig::saveSetting(settings::type type, const QString& config, QString* error)
{
	const QString name = settings::typeToString(type);

	// text that is no JSON would turn the stored section into defaults on the next start
	QJsonDocument doc;
	const bool parsed = JsonUtils::parse(name, config, doc, _log);

	QString reason;
	if (parsed && writeWithUnwritten([this, &name, &config](bool, QString& failed) {
			if (_sTable->createSettingsRecord(name, config))
				return true;
			failed = name;
			return false;
		}, Writer::Save, reason))
	{
		emit SignalInstanceSettingsChanged(type, doc);
		return true;
	}

	// sections hold passwords and tokens: those never reach the log
	Error(_log, "Could not save the config: %s = %s", QSTRING_CSTR(name), QSTRING_CSTR(JsonUtils::maskSecrets(config)));
	if (error != nullptr)
		*error = parsed ? reason : QStringLiteral("the section '%1' is no JSON").arg(name);
	return false;
}

void InstanceConfig::setSectionWriteHook(std::function<void(qsizetype written)> hook)
{
	s_sectionWriteHook = std::move(hook);
}

bool InstanceConfig::changesCalibration(const QJsonObject& config, QString* error)
{
	// The signal calibration's section is written by the calibration alone;
	// a save without it leaves its row unread.
	if (!config.contains(VIDEO_DETECTION))
		return false;
	const QString stored = _sTable->getSettingsRecordString(VIDEO_DETECTION);
	// a shorter row holds no calibration yet: a save may write the section
	const QJsonValue owned = stored.size() < 8 ? QJsonValue(QJsonValue::Undefined)
											   : QJsonValue(QJsonDocument::fromJson(stored.toUtf8()).object());
	return changesOwnedValue(_log, config.value(VIDEO_DETECTION), owned,
		QStringLiteral("[root].videoDetection: written by the signal calibration; a save of the settings does not "
					   "change it"),
		error);
}

int InstanceConfig::storedDataVersion() const
{
	const int version = section(GENERAL).object().value(VERSION).toInt(-1);
	return version >= 0 ? version : SettingsCheck::DATA_VERSION;
}

bool InstanceConfig::changesDataVersion(const QJsonObject& config, int stored, QString* error)
{
	// The version of the stored data tells the start which upgrades the data
	// still needs: a save that set another would have the next start upgrade
	// the client's settings again (or never).
	return changesOwnedValue(_log, config.value(GENERAL).toObject().value(VERSION), QJsonValue(stored),
		QStringLiteral("[root].general.version: the version of the stored data is the daemon's own (%1); a save of "
					   "the settings does not change it")
			.arg(stored),
		error);
}

void InstanceConfig::keepDataVersion(QJsonObject& config, int stored)
{
	// a general section sent without its version, or completed from the
	// schema's defaults, keeps the stored one
	if (!config.value(GENERAL).isObject())
		return;
	QJsonObject general = config.value(GENERAL).toObject();
	general.insert(VERSION, stored);
	config.insert(GENERAL, general);
}

bool InstanceConfig::saveSettings(QJsonObject config, bool correct, QString* error)
{
	const auto fail = [error](const QString& reason) {
		if (error != nullptr)
			*error = reason;
		return false;
	};

	// read once: the save writes nothing before it is put back
	const int dataVersion = storedDataVersion();
	if (changesCalibration(config, error) || changesDataVersion(config, dataVersion, error))
		return false;

	QJsonSchemaChecker checker;
	checker.setSchema(SettingsCheck::settingsSchema());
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

	keepDataVersion(config, dataVersion);
	return store(config, Writer::Save, config.keys(), error);
}

bool InstanceConfig::saveSections(const QJsonObject& sent, QString* error)
{
	// read once: the save writes nothing before it is put back
	const int dataVersion = storedDataVersion();
	if (changesCalibration(sent, error) || changesDataVersion(sent, dataVersion, error))
		return false;

	// The sections sent are completed as a save completes them; the others
	// are not touched. A repaired copy that the start could not store is
	// stored with them.
	const SettingsCheck::Result completed = SettingsCheck::completeSent(sent);
	if (!completed.findings.isEmpty())
	{
		Warning(_log, "Fixing json data!");
		logFixes(_log, completed.findings);
	}
	QJsonObject whole = getSettings();
	for (auto it = completed.sections.begin(); it != completed.sections.end(); ++it)
		whole.insert(it.key(), it.value());
	keepDataVersion(whole, dataVersion);
	return store(whole, Writer::Save, completed.sections.keys(), error);
}

bool InstanceConfig::writeWithUnwritten(
	const std::function<bool(bool withUnwritten, QString& failed)>& write, Writer writer, QString& reason)
{
	// One transaction: after a failure, a crash or a kill the database holds
	// all of it or nothing. A repair is stored only after the backup of the
	// database as it was.
	StoredRows::Unwritten held;
	bool withUnwritten = false;
	QString where;
	reason = _sTable->store(
		[&](QString& failure) {
			// read under the write lock; a write releases what it stores, and a failure holds it again
			held = StoredRows::allUnwritten();
			// The repairs held since the start are stored with the first save
			// that can store them, after the backup owed before them (which a
			// save tries again; the start tries it once); without that backup
			// they stay held, and the save stores only its own sections.
			withUnwritten = !held.isEmpty() && _sTable->backupBeforeRepair(_log, writer == Writer::Save);
			if (withUnwritten && !_sTable->storeUnwritten(held, failure))
			{
				where = QStringLiteral("the repairs held since the start: ");
				return false;
			}
			QString failed;
			if (!write(withUnwritten, failed))
			{
				// a failed section write has rolled its own part back already, which clears the connection's error
				failure = _sTable->lastError();
				where = QStringLiteral("section '%1': ").arg(failed);
				return false;
			}
			return true;
		},
		writer == Writer::Repair ? DBManager::Keep::AsItWas : DBManager::Keep::Nothing, _log);

	if (reason.isEmpty())
	{
		if (withUnwritten)
		{
			StoredRows::releaseUnappliedRepair();
			Info(_log, "The repairs held since the start are stored");
		}
		return true;
	}
	StoredRows::holdAgain(held);
	Error(_log, "Could not save the configuration, nothing of it was stored: %s%s", QSTRING_CSTR(where),
		QSTRING_CSTR(reason));
	return false;
}

bool InstanceConfig::store(const QJsonObject& config, Writer writer, const QStringList& sent, QString* error)
{
	QList<QPair<settings::type, QString>> written;
	const auto write = [&](bool withUnwritten, QString& failed) {
		for (auto it = config.begin(); it != config.end(); ++it)
		{
			const QString& name = it.key();
			const QString text = SettingsCheck::text(it.value());
			const QString stored = _sTable->getSettingsRecordString(name);
			if (text == stored)
				continue;

			// a repaired section that waits for its backup stays held as it is
			// used, unless the client sent it
			if (!withUnwritten && !sent.contains(name) && text == _sTable->unwrittenRecordString(name))
				continue;

			// a stored signal calibration is written by the calibration, and by the repair of stored data
			if (name == VIDEO_DETECTION && stored.size() >= 8 && writer == Writer::Save)
				continue;

			if (!_sTable->createSettingsRecord(name, text))
			{
				failed = name;
				return false;
			}
			written.append({ settings::stringToType(name), text });
			if (s_sectionWriteHook)
				s_sectionWriteHook(written.size());
		}
		// the rows of former sections the upgrade leaves out go with the repair
		for (const QString& type : std::as_const(_leftOut))
		{
			if (writer == Writer::Repair && _sTable->settingsRecordExists(type) && !_sTable->deleteSettingsRecord(type))
			{
				failed = type;
				return false;
			}
		}
		return true;
	};

	QString reason;
	if (!writeWithUnwritten(write, writer, reason))
	{
		if (error != nullptr)
			*error = reason;
		return false;
	}

	_qconfig = config;
	for (const auto& [type, text] : std::as_const(written))
		emit SignalInstanceSettingsChanged(type, QJsonDocument::fromJson(text.toUtf8()));
	return true;
}

bool InstanceConfig::upgradeDB(QJsonObject& config)
{
	const int original = SettingsCheck::dataVersion(config);
	if (original < 0)
	{
		Warning(_log, "Could not read DB version");
		return false;
	}

	// The boblight server is gone: its row is left out with the repair, which
	// stores nothing before the backup that holds it.
	const QString boblight = QStringLiteral("boblightServer");
	if (original < 3 && _sTable->settingsRecordExists(boblight) && !_leftOut.contains(boblight))
		_leftOut.append(boblight);

	// the backlight threshold counts from 0 instead of 1 since version 2
	const bool backlight =
		original < 2 && config.value(QStringLiteral("color")).toObject().contains(QStringLiteral("channelAdjustment"));
	const bool upgraded = SettingsCheck::upgrade(config);
	if (backlight)
		Info(_log, "DB has been upgraded to version: %i", 2);
	return upgraded;
}
