// The two modes of the settings check keep one rule: what the stored mode
// makes of stored data, the client mode takes back as it is, and what the
// stored mode replaces, the client mode refuses, naming it.

#include <gtest/gtest.h>

#include <base/SettingsCheck.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <ostream>

// Texts in the messages of failed checks as text, not as their bytes.
inline void PrintTo(const QString& text, std::ostream* out)
{
	*out << '"' << text.toStdString() << '"';
}

namespace {

// A Yeelight device of the defaults with these lights.
QJsonObject yeelightWith(const QJsonArray& lights)
{
	QJsonObject device = SettingsCheck::defaults({ "device" }).value("device").toObject();
	device["type"] = "yeelight";
	device["lights"] = lights;
	return QJsonObject{ { "device", device } };
}

QJsonObject networkWith(const QJsonArray& whitelist)
{
	QJsonObject network = SettingsCheck::defaults({ "network" }).value("network").toObject();
	network["ipWhitelist"] = whitelist;
	return QJsonObject{ { "network", network } };
}

QJsonObject colorWith(const QJsonArray& profiles)
{
	QJsonObject color = SettingsCheck::defaults({ "color" }).value("color").toObject();
	color["channelAdjustment"] = profiles;
	return QJsonObject{ { "color", color } };
}

// The profiles of the default colour section with these ids (an undefined
// value: no id) and brightness 10, 20, ...
QJsonObject profilesWithIds(const QList<QJsonValue>& ids)
{
	const QJsonObject profile =
		SettingsCheck::defaults({ "color" }).value("color").toObject().value("channelAdjustment").toArray().first().toObject();
	QJsonArray profiles;
	int brightness = 10;
	for (const QJsonValue& id : ids)
	{
		QJsonObject made = profile;
		made.remove("id");
		if (!id.isUndefined())
			made["id"] = id;
		made["brightness"] = brightness;
		brightness += 10;
		profiles.append(made);
	}
	return colorWith(profiles);
}

// "id=brightness" of every profile.
QStringList idsOf(const QJsonObject& sections)
{
	QStringList ids;
	for (const QJsonValue& profile : sections.value("color").toObject().value("channelAdjustment").toArray())
		ids << QString("%1=%2").arg(profile.toObject().value("id").toString()).arg(profile.toObject().value("brightness").toInt());
	return ids;
}

struct Case
{
	const char* what;
	QJsonObject sections;
	// what the client mode says of the data as it is
	QStringList refusal;
	// what the stored mode says while repairing it, and a check of the result
	QStringList repairs;
	std::function<void(const QJsonObject&)> repaired;
};

} // namespace

TEST(SettingsCheck, WhatTheStoredModeRepairsTheClientModeRefusesAndTakesBackRepaired)
{
	const QString longId(255, 'x');
	// "10.0.0.1" twice, then 255 other addresses
	QJsonArray whitelist{ "10.0.0.1", "10.0.0.1" };
	for (int i = 0; i < 255; ++i)
		whitelist.append(QString("10.0.%1.%2").arg(1 + i / 200).arg(i % 200));
	const QJsonObject defaultLed = SettingsCheck::defaults({ "leds" }).value("leds").toArray().first().toObject();
	const QJsonObject defaultProfile =
		SettingsCheck::defaults({ "color" }).value("color").toObject().value("channelAdjustment").toArray().first().toObject();

	const Case cases[] = {
		// Valid ids stay, however long; only a repeat, a number and a
		// missing id get free ids, none of them one a valid profile has.
		// Before, the number became "default" and the valid "default" was
		// renamed "default 2".
		{ "broken profile ids", profilesWithIds({ longId, longId, 5, "default", QJsonValue(QJsonValue::Undefined) }),
			{ "[root].color.channelAdjustment[2].id: string expected",
				"[root].color.channelAdjustment[1].id: the profile id '" + QString(64, 'x') + "...' is used by profile 0 already",
				"[root].color.channelAdjustment[4].id: the profile id 'default' is used by profile 3 already" },
			{ "[root].color.channelAdjustment[1].id: repeats the id '" + QString(64, 'x')
				  + "...' of an earlier profile: given the free id '" + QString(72, 'x') + "...'",
				"[root].color.channelAdjustment[2].id: the id 5 is no text: given the free id 'default 2'",
				"[root].color.channelAdjustment[4].id: the profile has no id: given the free id 'default 3'" },
			[&](const QJsonObject& sections) {
				EXPECT_EQ(idsOf(sections), (QStringList{ longId + "=10", QString(253, 'x') + " 2=20", "default 2=30", "default=40",
											   "default 3=50" }));
			} },
		// An empty list of profiles is replaced by one profile of the
		// defaults; before, "setconfig" stored it and a later repair of
		// anything replaced it.
		{ "no profile", colorWith(QJsonArray()), { "[root].color.channelAdjustment: array is too small (minimum=1)" },
			{ "[root].color.channelAdjustment: Remove empty array",
				"[root].color.channelAdjustment: Create property: channelAdjustment with value: ["
					+ QString::fromUtf8(QJsonDocument(defaultProfile).toJson(QJsonDocument::Compact)) + "]" },
			[&](const QJsonObject& sections) {
				EXPECT_EQ(sections.value("color").toObject().value("channelAdjustment"), QJsonArray{ defaultProfile });
			} },
		// A valid id stays with its profile: an id that repeats a valid one
		// once cut to its bound gets a free id, and one whose cut repeats
		// none is cut. Before, the id cut first took the valid profile's id,
		// and the valid profile was renamed.
		{ "ids that repeat a valid one once cut",
			profilesWithIds({ QString(256, 'x'), longId, "tv", QString(254, 'y') + QString::fromUtf8("\xF0\x9F\x98\x80"),
				QString(254, 'y'), QString(300, 'z') }),
			{ "[root].color.channelAdjustment[0].id: value is too long (maxLength=255)",
				"[root].color.channelAdjustment[3].id: value is too long (maxLength=255)",
				"[root].color.channelAdjustment[5].id: value is too long (maxLength=255)" },
			{ "[root].color.channelAdjustment[0].id: longer than 255 characters, and cut to them it repeats the id '"
				  + QString(64, 'x') + "...' of another profile: given the free id '" + QString(72, 'x') + "...'",
				"[root].color.channelAdjustment[3].id: longer than 255 characters, and cut to them it repeats the id '"
					+ QString(64, 'y') + "...' of another profile: given the free id '" + QString(72, 'y') + "...'",
				"[root].color.channelAdjustment[5].id: Correct too long value: " + QString(64, 'z') + "... to: "
					+ QString(64, 'z') + "..." },
			[&](const QJsonObject& sections) {
				EXPECT_EQ(idsOf(sections), (QStringList{ QString(253, 'x') + " 2=10", longId + "=20", "tv=30",
											   QString(253, 'y') + " 2=40", QString(254, 'y') + "=50",
											   QString(255, 'z') + "=60" }));
			} },
		// A section of the wrong kind is rebuilt whole from its defaults, with
		// one line, whether its schema requires it or not. Before, one without
		// "required" was dropped from the repair and stayed as stored, found
		// again (and backed up) at every start.
		{ "sections of the wrong kind",
			QJsonObject{ { "color", QJsonArray{ 1, 2, 3 } }, { "effects", QJsonArray() }, { "leds", QJsonObject() },
				{ "smoothing", QJsonArray() }, { "webConfig", 5 } },
			{ "[root].color: object expected", "[root].effects: object expected", "[root].leds: array expected",
				"[root].smoothing: object expected", "[root].webConfig: object expected" },
			{ "[root].color: the section is stored as an array (object expected): rebuilt from its defaults",
				"[root].effects: the section is stored as an array (object expected): rebuilt from its defaults",
				"[root].leds: the section is stored as an object (array expected): rebuilt from its defaults",
				"[root].smoothing: the section is stored as an array (object expected): rebuilt from its defaults",
				"[root].webConfig: the section is stored as a number (object expected): rebuilt from its defaults" },
			[](const QJsonObject& sections) {
				EXPECT_EQ(sections, SettingsCheck::defaults({ "color", "effects", "leds", "smoothing", "webConfig" }));
			} },
		// A list above its bound loses its repeats first and keeps as many
		// different items as fit. Before, it was cut first and then rid of
		// its repeat, one address short.
		{ "a whitelist of 257 addresses with one repeat", networkWith(whitelist),
			{ "[root].network.ipWhitelist: array is too large (maximum=256)" },
			{ "[root].network.ipWhitelist: Correct repeated values: [10.0.0.1, 10.0.0.1, 10.0.1.0, 10.0.1.1, 10.0.1.2, "
			  "10.0.1.3, 10.... to: [10.0.0.1, 10.0.1.0, 10.0.1.1, 10.0.1.2, 10.0.1.3, 10.0.1.4, 10...." },
			[&](const QJsonObject& sections) {
				QJsonArray kept = whitelist;
				kept.removeAt(1);
				EXPECT_EQ(sections.value("network").toObject().value("ipWhitelist"), kept);
			} },
		// An empty LED layout is named once.
		{ "no LED", QJsonObject{ { "leds", QJsonArray() } }, { "[root].leds: array is too small (minimum=1)" },
			{ "[root].leds: Remove empty array",
				"[root].leds: Create property: leds with value: ["
					+ QString::fromUtf8(QJsonDocument(defaultLed).toJson(QJsonDocument::Compact)) + "]" },
			[&](const QJsonObject& sections) { EXPECT_EQ(sections.value("leds"), QJsonArray{ defaultLed }); } },
		// A Yeelight without lights has the empty list removed, and the line
		// says so (it said "Correct minItems: 0 to: 0").
		{ "a Yeelight without lights", yeelightWith(QJsonArray()),
			{ "[root].device.lights: array is too small (minimum=1)" },
			{ "[root].device.lights: Remove too small array (minItems=1): 0 items" },
			[](const QJsonObject& sections) { EXPECT_FALSE(sections.value("device").toObject().contains("lights")); } },
		// A Yeelight host below its bound goes, and the line says so (it said
		// "Correct too short value: abc to: "); the light without its host
		// is kept, by both modes, until a host is given.
		{ "a Yeelight host of three characters",
			yeelightWith({ QJsonObject{ { "host", "abc" }, { "name", "desk" } } }),
			{ "[root].device.lights[0].host: value is too short (minLength=7)" },
			{ "[root].device.lights[0].host: Remove too short value (minLength=7): abc" },
			[](const QJsonObject& sections) {
				EXPECT_EQ(sections.value("device").toObject().value("lights"), (QJsonArray{ QJsonObject{ { "name", "desk" } } }));
			} },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const QStringList refusal = SettingsCheck::check(c.sections, SettingsCheck::Mode::Client).findings;
		EXPECT_EQ(refusal, c.refusal) << refusal.join('\n').toStdString();

		const SettingsCheck::Result stored = SettingsCheck::check(c.sections, SettingsCheck::Mode::Stored);
		EXPECT_EQ(stored.findings, c.repairs) << stored.findings.join('\n').toStdString();
		c.repaired(stored.sections);

		// the repaired data is taken back as it is, and repairs nothing more
		EXPECT_EQ(SettingsCheck::check(stored.sections, SettingsCheck::Mode::Client).findings, QStringList());
		const SettingsCheck::Result again = SettingsCheck::check(stored.sections, SettingsCheck::Mode::Stored);
		EXPECT_EQ(again.findings, QStringList());
		EXPECT_EQ(again.sections, stored.sections);
	}
}

// Every one of the 26 sections, stored as a value of the wrong kind, is
// rebuilt from its defaults with one line, and the rebuilt settings need no
// further repair.
TEST(SettingsCheck, EverySectionOfTheWrongKindIsRebuiltFromItsDefaults)
{
	QJsonObject wrong;
	for (const QString& name : SettingsCheck::sectionNames())
		wrong.insert(name, name == "leds" ? QJsonValue(QJsonObject{ { "hmin", 0 } }) : QJsonValue(QJsonArray{ 1 }));

	const SettingsCheck::Result stored = SettingsCheck::check(wrong, SettingsCheck::Mode::Stored);
	EXPECT_EQ(stored.findings.size(), SettingsCheck::sectionNames().size()) << stored.findings.join('\n').toStdString();
	// a data version the repair made is taken for an earlier one, and upgraded
	QJsonObject expected = SettingsCheck::defaults(SettingsCheck::sectionNames());
	SettingsCheck::setDataVersion(expected, SettingsCheck::DATA_VERSION);
	for (const QString& name : SettingsCheck::sectionNames())
		EXPECT_EQ(stored.sections.value(name), expected.value(name)) << name.toStdString();
	EXPECT_TRUE(stored.schemaErrors.isEmpty()) << stored.schemaErrors.join('\n').toStdString();
	EXPECT_EQ(SettingsCheck::check(stored.sections, SettingsCheck::Mode::Stored).findings, QStringList());
}
