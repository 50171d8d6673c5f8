#include <base/SettingsCheck.h>

#include <db/SettingsTable.h>
#include <db/StoredRows.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/PeerLog.h>
#include <utils/settings.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include <algorithm>

// The settings and LED-device schemas are a resource file of their own
// ("schemas.qrc"), registered before the first is read.
static void registerSchemaResources()
{
	Q_INIT_RESOURCE(schemas);
}

namespace SettingsCheck {

namespace {

const QString LEDS = QStringLiteral("leds");
const QString COLOR = QStringLiteral("color");
const QString DEVICE = QStringLiteral("device");
const QString GENERAL = QStringLiteral("general");

// The bound of a profile id in the colour section's schema.
constexpr qsizetype MAX_PROFILE_ID_LENGTH = 255;

bool isSection(const QString& name)
{
	return settings::stringToType(name) != settings::invalid;
}

// The settings schema with only the named sections as its properties.
QJsonObject schemaFor(const QStringList& names)
{
	const QJsonObject all = settingsSchema().value(QLatin1String("properties")).toObject();
	QJsonObject properties;
	for (const QString& name : names)
		properties.insert(name, all.value(name));
	QJsonObject schema = settingsSchema();
	schema.insert(QStringLiteral("properties"), properties);
	return schema;
}

// The schema of the driver a device section names; empty for a name that is no driver's.
QJsonObject driverSchemaOf(const QJsonValue& device)
{
	const QString driver = device.toObject().value(QLatin1String("type")).toString().toLower();
	return driverSchemas().value(driver).toObject();
}

QJsonObject wrapped(const QString& name, const QJsonValue& schema)
{
	return QJsonObject{ { QStringLiteral("type"), QStringLiteral("object") },
		{ QStringLiteral("properties"), QJsonObject{ { name, schema } } } };
}

// The id a colour profile is addressed by: its own, or the schema's default
// (with which a profile without one is stored). Null for an id of the wrong type.
QJsonValue profileId(const QJsonValue& profile)
{
	static const QString defaultId = [] {
		QJsonObject node = settingsSchema();
		for (const char* key : { "properties", "color", "properties", "channelAdjustment", "items", "properties", "id" })
			node = node.value(QLatin1String(key)).toObject();
		return node.value(QLatin1String("default")).toString();
	}();
	const QJsonValue id = profile.toObject().value(QLatin1String("id"));
	if (id.isUndefined())
		return defaultId;
	return id.isString() ? id : QJsonValue();
}

// A value as JSON writes it (5, true, null, {"a":1}).
QString jsonText(const QJsonValue& value)
{
	const QByteArray wrapped = QJsonDocument(QJsonArray{ value }).toJson(QJsonDocument::Compact);
	return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// The lists in `value` that the repair replaces for being empty: an empty
// array whose "items" schema carries "required" and no "allowEmptyArray"
// (the remove pass takes it away, and a required list comes back with one
// item built from the defaults: a layout of one LED, one default colour
// profile). Paths as the checker writes them.
void findEmptyLists(const QJsonValue& value, const QJsonObject& schema, const QString& path, QStringList& found)
{
	if (value.isObject())
	{
		const QJsonObject object = value.toObject();
		const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
		for (auto it = properties.begin(); it != properties.end(); ++it)
		{
			const auto member = object.constFind(it.key());
			if (member != object.constEnd())
				findEmptyLists(*member, it.value().toObject(), path + QLatin1Char('.') + it.key(), found);
		}
	}
	else if (value.isArray() && schema.value(QLatin1String("items")).isObject())
	{
		const QJsonObject items = schema.value(QLatin1String("items")).toObject();
		const QJsonArray array = value.toArray();
		if (array.isEmpty())
		{
			if (items.contains(QLatin1String("required")) && !items.contains(QLatin1String("allowEmptyArray")))
				found.append(path);
			return;
		}
		for (qsizetype i = 0; i < array.size(); ++i)
			findEmptyLists(array.at(i), items, path + QStringLiteral("[%1]").arg(i), found);
	}
}

QStringList emptyLists(const QString& name, const QJsonValue& section, const QJsonObject& schema)
{
	QStringList found;
	findEmptyLists(section, schema, QStringLiteral("[root].") + name, found);
	return found;
}

// ---------------------------------------------------------------- client mode

// The findings of a validation that refuse the data, one per member: a value
// of the wrong type, outside its range or bounds, or not one of its enum
// values. For a value of the wrong type the type is named rather than the
// checks that only apply to the right one. Members the schema does not know,
// members switched off by another and members not sent are not refused: the
// save drops or fills them without touching a stored value.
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

// Validates the section `name` against `schema` without repairing anything;
// the refusing findings.
QStringList sectionFindings(const QString& name, const QJsonValue& value, const QJsonObject& schema)
{
	QJsonSchemaChecker checker;
	checker.setSchema(wrapped(name, schema));
	// members that are not sent come from the schema's defaults
	checker.validate(QJsonObject{ { name, value } }, true);
	return refusingFindings(checker.getMessages());
}

QStringList repeatedProfileIds(const QJsonValue& color)
{
	QStringList findings;
	QHash<QString, qsizetype> first;
	const QJsonArray profiles = color.toObject().value(QLatin1String("channelAdjustment")).toArray();
	for (qsizetype i = 0; i < profiles.size(); ++i)
	{
		const QJsonValue id = profileId(profiles.at(i));
		if (!id.isString())
			continue;
		const QString text = id.toString();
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

QStringList clientFindings(const QJsonObject& sections)
{
	const QJsonObject properties = settingsSchema().value(QLatin1String("properties")).toObject();
	QStringList findings;
	for (auto it = sections.begin(); it != sections.end(); ++it)
	{
		const QString& name = it.key();
		if (!isSection(name))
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
		if (name == DEVICE)
		{
			const QJsonObject driverSchema = driverSchemaOf(it.value());
			if (!driverSchema.isEmpty())
			{
				for (const QString& finding : sectionFindings(name, it.value(), driverSchema))
				{
					if (!found.contains(finding))
						found.append(finding);
				}
			}
		}
		// what the stored mode would replace by a default item, where the
		// list's own bound does not say it already
		for (const QString& path : emptyLists(name, it.value(), schema))
		{
			const QString finding = path + QStringLiteral(": array is too small (minimum=1)");
			if (!found.contains(finding))
				found.append(finding);
		}
		if (name == COLOR)
			found += repeatedProfileIds(it.value());
		findings += found;
	}
	return findings;
}

// ---------------------------------------------------------------- stored mode

// Gives every colour profile whose id is broken a free id: one that repeats
// an earlier profile's ("<id> 2", "<id> 3", ...; an adjustment addresses a
// profile by its id, so a repeat could never be reached), one that repeats
// another profile's once it is cut to the schema's bound, and one that is
// missing or no text ("default", or "default 2", ... when that is taken).
// Every valid id stays with its profile: valid ids are claimed first, then
// the cut ones, and no free id is one a profile keeps. One line per profile.
QStringList giveProfilesFreeIds(QJsonObject& sections)
{
	QJsonObject color = sections.value(COLOR).toObject();
	QJsonArray profiles = color.value(QLatin1String("channelAdjustment")).toArray();

	// the id each profile keeps, or a null string where it gets a free one
	QList<QString> kept(profiles.size());
	QSet<QString> used;
	const auto claim = [&](bool valid) {
		for (qsizetype i = 0; i < profiles.size(); ++i)
		{
			const QJsonValue id = profiles.at(i).toObject().value(QLatin1String("id"));
			if (!profiles.at(i).isObject() || !id.isString() || (id.toString().size() <= MAX_PROFILE_ID_LENGTH) != valid)
				continue;
			const QString cut = StoredRows::cutOnCharacter(id.toString(), MAX_PROFILE_ID_LENGTH);
			if (!used.contains(cut))
			{
				used.insert(cut);
				kept[i] = cut;
			}
		}
	};
	claim(true);
	claim(false);

	// `base` itself when it is free and may be taken as it is, else "<base> 2", "<base> 3", ...
	const auto freeId = [&used](const QString& base, bool asItIs) {
		QString free = asItIs ? base : QString();
		for (int number = 2; free.isEmpty() || used.contains(free); ++number)
		{
			const QString suffix = QStringLiteral(" %1").arg(number);
			free = StoredRows::cutOnCharacter(base, MAX_PROFILE_ID_LENGTH - suffix.size()) + suffix;
		}
		used.insert(free);
		return free;
	};

	QStringList renamed;
	for (qsizetype i = 0; i < profiles.size(); ++i)
	{
		// an element that is no profile is the schema's to repair
		if (!profiles.at(i).isObject() || !kept.at(i).isNull())
			continue;
		QJsonObject profile = profiles.at(i).toObject();
		const QJsonValue idValue = profile.value(QLatin1String("id"));
		QString free;
		QString why;
		if (idValue.isString())
		{
			const QString id = StoredRows::cutOnCharacter(idValue.toString(), MAX_PROFILE_ID_LENGTH);
			free = freeId(id, false);
			why = idValue.toString().size() > MAX_PROFILE_ID_LENGTH
					  ? QStringLiteral("longer than %1 characters, and cut to them it repeats the id '%2' of another "
									   "profile")
							.arg(MAX_PROFILE_ID_LENGTH)
							.arg(PeerLog::excerpt(id, 64))
					  : QStringLiteral("repeats the id '%1' of an earlier profile").arg(PeerLog::excerpt(id, 64));
		}
		else
		{
			// the id the schema gives a profile without one, where it is free
			free = freeId(profileId(QJsonObject()).toString(), true);
			why = idValue.isUndefined() ? QStringLiteral("the profile has no id")
										: QStringLiteral("the id %1 is no text").arg(PeerLog::excerpt(jsonText(idValue), 64));
		}
		profile.insert(QStringLiteral("id"), free);
		profiles[i] = profile;
		renamed.append(QStringLiteral("[root].color.channelAdjustment[%1].id: %2: given the free id '%3'")
						   .arg(i)
						   .arg(why, PeerLog::excerpt(free, 72)));
	}

	if (!renamed.isEmpty())
	{
		color.insert(QStringLiteral("channelAdjustment"), profiles);
		sections.insert(COLOR, color);
	}
	return renamed;
}

// "an array", "a number", ... for the kind of a value.
QString kindOf(const QJsonValue& value)
{
	switch (value.type())
	{
	case QJsonValue::Object:
		return QStringLiteral("an object");
	case QJsonValue::Array:
		return QStringLiteral("an array");
	case QJsonValue::String:
		return QStringLiteral("a text");
	case QJsonValue::Double:
		return QStringLiteral("a number");
	case QJsonValue::Bool:
		return QStringLiteral("a boolean");
	default:
		return QStringLiteral("null");
	}
}

// Replaces every section that is not of its schema's kind (an array where
// an object is due, or the other way round) by the section's defaults. One
// line per section; the stored value is not quoted (it may hold anything).
QStringList rebuildSectionsOfWrongKind(QJsonObject& sections)
{
	const QJsonObject properties = settingsSchema().value(QLatin1String("properties")).toObject();
	QStringList wrongKind;
	QStringList lines;
	for (auto it = sections.begin(); it != sections.end(); ++it)
	{
		const QString kind = properties.value(it.key()).toObject().value(QLatin1String("type")).toString();
		if ((kind == QLatin1String("object") && !it.value().isObject())
			|| (kind == QLatin1String("array") && !it.value().isArray()))
		{
			wrongKind.append(it.key());
			lines.append(QStringLiteral("[root].%1: the section is stored as %2 (%3 expected): rebuilt from its defaults")
							 .arg(it.key(), kindOf(it.value()), kind));
		}
	}
	if (wrongKind.isEmpty())
		return lines;
	const QJsonObject rebuilt = defaults(wrongKind);
	for (auto it = rebuilt.begin(); it != rebuilt.end(); ++it)
		sections.insert(it.key(), it.value());
	return lines;
}

// The device section's members against its driver's schema: values of the
// wrong type, out of range or bounds, or not in their enum are repaired as
// the settings schema repairs its own. Members not stored and members the
// driver's schema switches off stay as they are, as a client's save leaves them.
QStringList repairDriverMembers(QJsonObject& sections)
{
	if (!sections.contains(DEVICE))
		return QStringList();
	const QJsonObject driverSchema = driverSchemaOf(sections.value(DEVICE));
	if (driverSchema.isEmpty())
		return QStringList();

	QJsonSchemaChecker checker;
	checker.setSchema(wrapped(DEVICE, driverSchema));
	const QJsonObject repaired = checker.correctValues(QJsonObject{ { DEVICE, sections.value(DEVICE) } });
	const QStringList messages = checker.getMessages();
	if (!messages.isEmpty() && repaired.value(DEVICE).isObject())
		sections.insert(DEVICE, repaired.value(DEVICE));
	return messages;
}

Result storedRepair(const QJsonObject& input)
{
	Result result;
	QStringList names;
	QJsonObject sections;
	for (auto it = input.begin(); it != input.end(); ++it)
	{
		// stored data holds sections only: the rows are read by their names
		if (isSection(it.key()))
		{
			names.append(it.key());
			sections.insert(it.key(), it.value());
		}
	}

	// A section of the wrong kind is rebuilt whole, as a section that is no
	// JSON: the schema's repair would only drop it (a section without
	// "required" would then stay as stored and be found again at every start).
	const QStringList rebuilt = rebuildSectionsOfWrongKind(sections);

	// Broken profile ids first: the schema's repair would give each the
	// default id, which a valid profile may have.
	const QStringList renamed = giveProfilesFreeIds(sections);

	const QJsonObject schema = schemaFor(names);
	QJsonSchemaChecker checker;
	checker.setSchema(schema);
	const QPair<bool, bool> valid = checker.validate(sections, false);
	// An empty list that the client mode refuses is replaced wherever it is
	// met, not only when something else of the settings needs a repair.
	const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
	const bool emptyList = std::any_of(names.cbegin(), names.cend(), [&](const QString& name) {
		return !emptyLists(name, sections.value(name), properties.value(name).toObject()).isEmpty();
	});
	if (!valid.first || !valid.second || emptyList)
	{
		const QStringList validation = checker.getMessages();
		sections = checker.correct(sections, false);
		result.findings = checker.getMessages();

		// A stored section of the wrong kind (an array where an object is due)
		// also trips the schema checks. Only when the repaired sections still
		// cannot be checked is the schema itself at fault.
		if (!valid.second)
		{
			QJsonSchemaChecker recheck;
			recheck.setSchema(schema);
			if (!recheck.validate(sections, false).second)
				result.schemaErrors = validation;
		}
	}

	// a version the repair put in (the stored one could not be read) is of an earlier data version
	upgrade(sections);

	result.findings += repairDriverMembers(sections);
	result.findings = rebuilt + renamed + result.findings;
	result.sections = sections;
	return result;
}

// The section a finding is about: its path begins "[root].<section>".
QString sectionOfFinding(const QString& finding)
{
	static const QString root = QStringLiteral("[root].");
	if (!finding.startsWith(root))
		return QString();
	qsizetype end = root.size();
	while (end < finding.size() && finding.at(end) != QLatin1Char('.') && finding.at(end) != QLatin1Char('[')
		   && finding.at(end) != QLatin1Char(':'))
		++end;
	return finding.mid(root.size(), end - root.size());
}

// "the 'device' settings of instance 1", or "the 'webConfig' settings" for a shared section.
QString settingsName(const QString& section, int instance)
{
	if (instance < 0 || SettingsTable::isSettingGlobal(section))
		return QStringLiteral("the '%1' settings").arg(section);
	return QStringLiteral("the '%1' settings of instance %2").arg(section).arg(instance);
}

} // namespace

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

QString text(const QJsonValue& section)
{
	const QJsonDocument doc = section.isArray() ? QJsonDocument(section.toArray()) : QJsonDocument(section.toObject());
	return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

const QJsonObject& settingsSchema()
{
	static const QJsonObject schema = [] {
		registerSchemaResources();
		return JsonUtils::readSchema(QStringLiteral(":/orvexium-schema"));
	}();
	return schema;
}

const QJsonObject& driverSchemas()
{
	static const QJsonObject schemas = [] {
		registerSchemaResources();
		const QString folder = QStringLiteral(":/leddevices/");
		QJsonObject all;
		for (const QString& entry : QDir(folder).entryList(QDir::Files))
		{
			QString driver = entry;
			driver.remove(QStringLiteral("schema-"));
			all.insert(driver, JsonUtils::readSchema(folder + entry));
		}
		return all;
	}();
	return schemas;
}

Result check(const QJsonObject& sections, Mode mode)
{
	if (mode == Mode::Stored)
		return storedRepair(sections);

	Result result;
	result.sections = sections;
	result.findings = clientFindings(sections);
	return result;
}

Result completeSent(const QJsonObject& sent)
{
	QStringList names;
	for (auto it = sent.begin(); it != sent.end(); ++it)
	{
		if (isSection(it.key()))
			names.append(it.key());
	}
	Result result;
	QJsonSchemaChecker checker;
	checker.setSchema(schemaFor(names));
	if (checker.validate(sent, false).first)
	{
		result.sections = sent;
		return result;
	}
	// only the sections sent are in the schema: no other is made or changed
	result.sections = checker.correct(sent, false);
	result.findings = checker.getMessages();
	return result;
}

Result read(const QHash<QString, QString>& texts)
{
	Result result;
	for (const QString& name : sectionNames())
	{
		const auto text = texts.constFind(name);
		if (text == texts.constEnd())
			continue;

		const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
		if (doc.isNull())
		{
			result.findings.append(QStringLiteral("[root].%1: the stored text is no JSON: the section is rebuilt").arg(name));
			result.sections.insert(name, defaults({ name }).value(name));
		}
		else if (name == LEDS && doc.isArray())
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
			result.sections.insert(name, leds);
		}
		else if (doc.isArray())
		{
			result.sections.insert(name, doc.array());
		}
		else
		{
			result.sections.insert(name, doc.object());
		}
	}
	return result;
}

QJsonObject defaults(const QStringList& names)
{
	QJsonObject empty;
	for (const QString& name : names)
		empty.insert(name, name == LEDS ? QJsonValue(QJsonArray()) : QJsonValue(QJsonObject()));
	QJsonSchemaChecker checker;
	checker.setSchema(schemaFor(names));
	return checker.correct(empty, false);
}

int dataVersion(const QJsonObject& sections)
{
	return sections.value(GENERAL).toObject().value(QLatin1String("version")).toInt(-1);
}

void setDataVersion(QJsonObject& sections, int version)
{
	QJsonObject general = sections.value(GENERAL).toObject();
	general.insert(QStringLiteral("version"), version);
	sections.insert(GENERAL, general);
}

bool upgrade(QJsonObject& sections)
{
	const int original = dataVersion(sections);
	if (original < 0 || original >= DATA_VERSION)
		return false;

	if (original < 2)
	{
		// the backlight threshold counts from 0 instead of 1 since version 2
		QJsonObject color = sections.value(COLOR).toObject();
		if (color.contains(QLatin1String("channelAdjustment")))
		{
			QJsonArray adjustments;
			for (const QJsonValue& element : color.value(QLatin1String("channelAdjustment")).toArray())
			{
				QJsonObject adjustment = element.toObject();
				const int threshold = adjustment.value(QLatin1String("backlightThreshold")).toInt(0);
				if (threshold > 1)
					adjustment.insert(QStringLiteral("backlightThreshold"), threshold - 1);
				adjustments.append(adjustment);
			}
			color.insert(QStringLiteral("channelAdjustment"), adjustments);
			sections.insert(COLOR, color);
		}
	}

	// the SPI driver was renamed
	QJsonObject device = sections.value(DEVICE).toObject();
	if (device.value(QLatin1String("type")).toString() == QLatin1String("ezu_spi"))
	{
		device.insert(QStringLiteral("type"), QStringLiteral("orvexspi"));
		sections.insert(DEVICE, device);
	}

	setDataVersion(sections, DATA_VERSION);
	return true;
}

QJsonObject repairBackupSettings(const QJsonObject& backup, QStringList& repairs)
{
	// The rows by the configuration they belong to: the shared sections (-1)
	// and each instance's own. Each group is checked as the start checks a
	// configuration.
	const QJsonArray rows = backup.value(QLatin1String("settings")).toArray();
	QMap<int, QHash<QString, QString>> groups;
	QMap<int, QHash<QString, qsizetype>> rowOf;
	for (qsizetype i = 0; i < rows.size(); ++i)
	{
		const QJsonObject row = rows.at(i).toObject();
		const QString type = row.value(QLatin1String("type")).toString();
		const bool global = SettingsTable::isSettingGlobal(type);
		const int instance = global ? -1 : row.value(QLatin1String("orvexium_instance")).toInt(-1);
		// rows that name no instance are not the daemon's (the check of the rows removes them)
		if (!global && instance < 0)
			continue;
		// a text of another kind is no JSON text of a section, as a NULL column at start
		groups[instance].insert(type, row.value(QLatin1String("config")).toString());
		rowOf[instance].insert(type, i);
	}

	// A configuration stored in part is completed as the start completes it:
	// every section it lacks is made from its defaults (without "general"
	// the data version is the default one, and upgraded). The shared
	// sections are part of every configuration; an instance none of whose
	// own sections is stored is new to the start, which makes its settings.
	if (!groups.isEmpty())
		groups[-1];

	QJsonArray repaired = rows;
	for (auto group = groups.cbegin(); group != groups.cend(); ++group)
	{
		const int instance = group.key();
		Result loaded = read(group.value());
		QStringList lines = loaded.findings;

		QJsonObject sections = loaded.sections;
		QStringList missing;
		for (const QString& name : sectionNames())
		{
			if (SettingsTable::isSettingGlobal(name) == (instance < 0) && !group.value().contains(name))
				missing.append(name);
		}
		if (!missing.isEmpty())
		{
			const QJsonObject made = defaults(missing);
			for (auto it = made.begin(); it != made.end(); ++it)
				sections.insert(it.key(), it.value());
			lines.append(QStringLiteral("%1 lack these sections, made from their defaults: %2")
							 .arg(instance < 0 ? QStringLiteral("the shared settings")
											   : QStringLiteral("the settings of instance %1").arg(instance),
								 missing.join(QStringLiteral(", "))));
		}

		const int version = dataVersion(sections);
		if (upgrade(sections))
		{
			lines.append(QStringLiteral("the settings of instance %1 are of data version %2: upgraded to version %3")
							 .arg(instance)
							 .arg(version)
							 .arg(DATA_VERSION));
		}
		const Result checked = check(sections, Mode::Stored);

		for (const QString& line : lines + checked.findings)
		{
			const QString section = sectionOfFinding(line);
			repairs.append(section.isEmpty() ? line : settingsName(section, instance) + QStringLiteral(": ") + line);
		}

		// a section the repair leaves as it was keeps its text
		for (auto it = checked.sections.begin(); it != checked.sections.end(); ++it)
		{
			const QString original = group.value().value(it.key());
			const QJsonDocument stored = QJsonDocument::fromJson(original.toUtf8());
			const QJsonValue storedValue = stored.isArray() ? QJsonValue(stored.array()) : QJsonValue(stored.object());
			if (!stored.isNull() && storedValue == it.value())
				continue;
			const qsizetype index = rowOf.value(instance).value(it.key(), -1);
			if (index < 0)
			{
				QJsonObject row{ { QStringLiteral("type"), it.key() }, { QStringLiteral("config"), text(it.value()) } };
				if (instance >= 0)
					row.insert(QStringLiteral("orvexium_instance"), instance);
				repaired.append(row);
				continue;
			}
			QJsonObject row = repaired.at(index).toObject();
			row.insert(QStringLiteral("config"), text(it.value()));
			repaired[index] = row;
		}
	}

	QJsonObject result = backup;
	result.insert(QStringLiteral("settings"), repaired);
	return result;
}

QStringList listed(QStringList lines, const QString& what)
{
	constexpr qsizetype MAX_LISTED = 32;
	constexpr qsizetype MAX_LINE = 512;
	const qsizetype more = lines.size() - MAX_LISTED;
	if (more > 0)
		lines = lines.mid(0, MAX_LISTED);
	// a line quotes names and values of the data: it is shown at a bounded size
	for (QString& line : lines)
	{
		if (line.size() > MAX_LINE)
			line = line.left(MAX_LINE) + QStringLiteral("...");
	}
	if (more > 0)
		lines.append(QStringLiteral("%1 more %2 not listed").arg(more).arg(what));
	return lines;
}

} // namespace SettingsCheck
