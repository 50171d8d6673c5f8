#pragma once

// The one check of a settings document (sections by name), in two modes:
//
// - Client: what a client sends ("setconfig") is refused when any member is
//   wrong, every wrong member named, one line each; nothing is repaired.
// - Stored: what the daemon stored (its database, and every backup it wrote,
//   of this version or an earlier one) is repaired, keeping what can be kept,
//   and each repair is reported once, one line each. The start and "load-db"
//   repair stored data this one way.
//
// Both walk the same rules: each section against its schema, the "device"
// section also against its LED driver's own schema (the settings schema
// leaves the driver's members open), and the colour profiles, which are
// addressed by their ids, with ids of their own. What the client mode
// accepts the stored mode leaves as it is, so data a client stored is never
// "repaired" at the next start; what the stored mode replaces, the client
// mode refuses: an empty list whose schema wants items (the colour
// profiles, the LED layout) is replaced by one item of the defaults
// wherever the stored mode meets it, and refused by the client mode; so is
// a whole section of the wrong kind (rebuilt from its defaults). A profile
// id is repaired only where it is broken (repeated, missing, not text, or
// above its bound and repeating another once cut); valid ids stay, and a
// free id is never one a valid profile has.
//
// A finding or repair is "[root].<section>...: <what>".

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace SettingsCheck {

enum class Mode
{
	Client,
	Stored
};

// The version of the stored data that the upgrade steps lead to.
constexpr int DATA_VERSION = 4;

// The 26 section names in name order.
const QStringList& sectionNames();

// The compact JSON text a section is stored as.
QString text(const QJsonValue& section);

// The settings schema with every section inline, and the schema of every
// LED driver keyed by the driver's name. Read once; a schema resource that
// cannot be read throws std::runtime_error (and is tried again next time).
const QJsonObject& settingsSchema();
const QJsonObject& driverSchemas();

struct Result
{
	// Client: the sections as sent. Stored: as repaired.
	QJsonObject sections;
	// Client: one line per wrong member. Stored: one line per repair.
	QStringList findings;
	// The schema could not be applied to the data even after its repair: a
	// fault of the program's schemas, not of the data.
	QStringList schemaErrors;
};

// Checks the sections present in `sections` (others are not asked for).
// Client mode leaves members alone that the save fills in or drops (members
// not sent, members the schema does not know); a name that is a section's
// only when its case is ignored is refused (it would be dropped and the
// request answered as stored), other names that are no section are left to
// the save, which drops them. Stored mode repairs every section present.
Result check(const QJsonObject& sections, Mode mode);

// The sections a client sent, once the client mode took them, as a save
// stores them: members the schema does not know are dropped and members not
// sent are filled in from the schema's defaults; names that are no section
// are dropped. Nothing but the sections sent is made or changed. `findings`
// gets one line per change.
Result completeSent(const QJsonObject& sent);

// The sections of one instance from their stored texts, as the daemon reads
// them: a text that is no JSON counts as an empty section and is reported in
// `findings` (the check then rebuilds it); a layout of an older version gets
// the group number of its LEDs. Sections without a text are left out.
Result read(const QHash<QString, QString>& texts);

// The named sections as their schema's defaults build them.
QJsonObject defaults(const QStringList& names);

// The data version of a configuration ("version" of "general"); -1 when it has none.
int dataVersion(const QJsonObject& sections);
// Sets it (the "general" section is made when there is none).
void setDataVersion(QJsonObject& sections, int version);

// Migrates sections of an earlier data version in place (the backlight
// threshold counts from 0 since version 2, the SPI driver has its new name
// since version 4); the version is then the current one. False, and nothing
// changed, when the version cannot be read or is current.
bool upgrade(QJsonObject& sections);

// The settings rows of a backup whose rows the restore can take (see
// StoredRows::checkBackup) as the start would take them: every section of
// every instance, and each shared section once, checked in stored mode and
// upgraded to the current data version; the sections an instance with
// settings of its own lacks (and shared ones) are made from their defaults,
// as the start makes them. Sections the repair leaves as they were keep
// their text. `repairs` gets one line per repair, each naming its
// section ("the 'device' settings of instance 1: [root].device.port: ...").
QJsonObject repairBackupSettings(const QJsonObject& backup, QStringList& repairs);

// A list of findings as a reply shows it: the first 32, each at a bounded
// size, then "<n> more <what> not listed" for the others.
QStringList listed(QStringList lines, const QString& what);

} // namespace SettingsCheck
