// The settings form of every section and of every LED driver: stored values
// shown, an untouched form saved back unchanged, driver forms at their
// defaults, a change stored, a value out of range refused before anything is
// sent, and no title key left untranslated; the sections grouped, with the
// LED device and layout in their own views, and each one picked in the list
// shown from its heading; a settings backup restored only after the user
// confirms.

#include "WebUiSupport.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

QJsonObject driverSchema(const QString& driver)
{
	QFile file(QStringLiteral(":/leddevices/schema-%1.json").arg(driver));
	if (!file.open(QIODevice::ReadOnly))
		return {};
	return QJsonDocument::fromJson(file.readAll()).object();
}

const QString kNoKeyShown = QStringLiteral("return !/edt_/.test(document.querySelector('main').innerText);");

// Where the section's form lies when it is not shown from its heading just
// below the header (which stays at the top on a phone); '' when it is.
QString notFromItsHeading(WebDriver& browser, const QString& name)
{
	return browser.script(QStringLiteral(
		"const f = document.getElementById(`section-${arguments[0]}`); if (!f) return 'not shown';"
		" const header = document.querySelector('header.top');"
		" const below = getComputedStyle(header).position === 'sticky' ? header.getBoundingClientRect().bottom : 0;"
		" const r = f.getBoundingClientRect(); const h = f.querySelector('h2'); const hr = h.getBoundingClientRect();"
		" return r.top >= below && r.top <= below + 16 && document.elementFromPoint(hr.x + 2, hr.y + 2) === h ? ''"
		"  : `form at ${Math.round(r.top)} px, the header ends at ${Math.round(below)}, the screen at ${window.innerHeight}`;"),
		QJsonArray{ name }).value.toString();
}

// Picks the section in the list as a user does: scrolled to its entry when
// the screen does not show it (a phone's header stays over the page's top),
// a click on it; then waits for its form to be shown from its heading.
// Where the form lies otherwise.
QString pickedSection(WebDriver& browser, const QString& name)
{
	const QString entry = QStringLiteral("nav.sections a[data-section=%1]").arg(name);
	scriptAsync(browser, QStringLiteral(
		"const done = arguments[arguments.length - 1];"
		" const a = document.querySelector(\"%1\"); const r = a.getBoundingClientRect();"
		" const header = document.querySelector('header.top');"
		" const below = getComputedStyle(header).position === 'sticky' ? header.getBoundingClientRect().bottom : 0;"
		" if (r.top >= below && r.bottom <= window.innerHeight) return done(true);"
		" a.scrollIntoView({ block: 'center' }); requestAnimationFrame(() => requestAnimationFrame(() => done(true)));").arg(entry));
	const WebDriverResult clicked = browser.clickCss(entry);
	if (!clicked.ok)
		return clicked.error;
	QString where;
	waitFor([&]() { return (where = notFromItsHeading(browser, name)).isEmpty(); }, WebDriver::kPageWaitMs);
	return where;
}

// The section shown on arrival ("Image processing", long) picked in the
// list, and picked once more after the page was scrolled to its end (its
// address stays: no change of it comes); then every other section picked
// after the page was scrolled to the end of "Image processing": each is
// shown from its heading, just below the header.
void pickedSectionsShowFromTheirHeading(WebDriver& browser)
{
	ASSERT_FALSE(browser.find(QStringLiteral("#section-color")).isEmpty());
	ASSERT_TRUE(browser.script(QStringLiteral("window.scrollTo(0, 0); return true;")).ok);
	EXPECT_EQ(pickedSection(browser, QStringLiteral("color")), QString()) << "the section shown on arrival";
	ASSERT_TRUE(scrollToEnd(browser));
	EXPECT_EQ(pickedSection(browser, QStringLiteral("color")), QString()) << "the section shown picked again";

	const QJsonArray names = browser.script(QStringLiteral(
		"return [...document.querySelectorAll(\"nav.sections a[href^='#/settings/']\")].map(a => a.dataset.section)"
		" .filter(n => n !== 'color');")).value.toArray();
	EXPECT_GE(names.size(), 20);
	for (const QJsonValue& name : names)
	{
		SCOPED_TRACE(name.toString().toStdString());
		ASSERT_EQ(pickedSection(browser, QStringLiteral("color")), QString());
		ASSERT_TRUE(scrollToEnd(browser));
		EXPECT_EQ(pickedSection(browser, name.toString()), QString());
	}
}

} // namespace

TEST_F(WebUiTest, EverySectionShowsItsStoredValuesAndSavesBackUnchanged)
{
	OrvexiumInstance* zero = instance(0).get();
	QJsonObject smoothing = section(zero, settings::type::smoothing).object();
	smoothing["time_ms"] = 175;
	saveSection(zero, settings::type::smoothing, smoothing);
	// The test environment stores some sections without their defaults; a
	// client's first save makes the whole configuration complete, as here, so
	// that each save below can only change its own section.
	inInstance(zero, [zero]() {
		QJsonObject whole;
		zero->putJsonConfig(whole);
		zero->saveSettings(whole, true);
	});

	open(QStringLiteral("settings"));
	signIn();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#access-level option[value=expert]"))));
	// the list comes with the schema and the configuration; "ledConfig" is
	// edited in the layout view with "leds", under that one entry
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('nav.sections a').length === 25;")));
	const QJsonArray names = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('nav.sections a')].map(a => [a.dataset.section, a.getAttribute('href')]);")).value.toArray();
	EXPECT_EQ(names.size(), 25);

	for (const QJsonValue& value : names)
	{
		const QString name = value.toArray().at(0).toString();
		SCOPED_TRACE(name.toStdString());
		const settings::type type = settings::stringToType(name);
		ASSERT_NE(type, settings::type::invalid);
		// the LED device and layout are edited in their own views
		const QString href = value.toArray().at(1).toString();
		if (type == settings::type::device || type == settings::type::leds || type == settings::type::ledConfig)
		{
			EXPECT_EQ(href, type == settings::type::device ? QStringLiteral("#/device") : QStringLiteral("#/layout"));
			continue;
		}
		EXPECT_EQ(href, QStringLiteral("#/settings/") + name);
		const QJsonDocument before = section(zero, type);
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("nav.sections a[href='#/settings/%1']").arg(name))));
		ASSERT_FALSE(browser.find(QStringLiteral("#section-%1").arg(name)).isEmpty());
		EXPECT_TRUE(browser.waitScript(kNoKeyShown)) << "a title key is shown";
		if (name == QLatin1String("smoothing"))
		{
			EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('cfg-smoothing-time_ms').value;")).value.toString(),
				QStringLiteral("175"));
			restingShot(QStringLiteral("settings"));
		}
		if (type == settings::type::videoDetection)
		{
			// written by the signal calibration: shown as stored, in fields that
			// cannot be changed, with no save that would be refused
			EXPECT_TRUE(browser.script(QStringLiteral(
				"const s = document.getElementById('section-videoDetection');"
				" const fields = [...s.querySelectorAll('input, select, textarea')];"
				" return !document.getElementById('save-videoDetection') && fields.length > 0"
				" && fields.every(f => f.matches(':disabled'))"
				" && document.getElementById('cfg-videoDetection-quality').value === String(arguments[0]);"),
				QJsonArray{ before.object().value("quality").toInt() }).value.toBool());
			EXPECT_TRUE(textOf(QStringLiteral("#written-by-videoDetection")).contains(QLatin1String("signal calibration")))
				<< textOf(QStringLiteral("#written-by-videoDetection")).toStdString();
			continue;
		}
		// saved untouched, the section stays as it was
		// the messages of earlier saves are taken away: the next one answers this save
		ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('toasts').replaceChildren(); return true;")).ok);
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-%1").arg(name))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('.toast');")));
		EXPECT_TRUE(textOf(QStringLiteral(".toast")).endsWith(QLatin1String("saved"))) << textOf(QStringLiteral(".toast")).toStdString();
		const QJsonDocument after = section(zero, type);
		EXPECT_EQ(after, before) << "the untouched form changed the section from " << before.toJson(QJsonDocument::Compact).toStdString()
								 << " to " << after.toJson(QJsonDocument::Compact).toStdString();
	}
}

// Sections in groups by use, the mark of shared settings explained, the
// LED device opened from its entry, and the instance name of the general
// section set apart from the name of the instance.
TEST_F(WebUiTest, TheSectionsAreGroupedAndExplained)
{
	OrvexiumInstance* zero = instance(0).get();
	const QJsonObject general = section(zero, settings::type::general).object();
	QJsonObject named = general;
	named["name"] = QStringLiteral("Living room Orvexium");
	saveSection(zero, settings::type::general, named);

	open(QStringLiteral("settings"));
	signIn();
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('nav.sections .section-group h3').length === 5;")));
	const QJsonArray groups = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('nav.sections .section-group h3')].map(h => h.textContent);")).value.toArray();
	EXPECT_EQ(groups, (QJsonArray{ "LEDs", "Capture", "Effects", "Network", "System" }));
	EXPECT_TRUE(textOf(QStringLiteral("nav.sections .legend")).contains(QLatin1String("Shared by all instances")));
	// the first section shown is one a user changes, not a server port
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelector('nav.sections a[aria-current=page]').dataset.section;")).value.toString(),
		QStringLiteral("color"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("nav.sections a[data-section=general]"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('cfg-general-name');")));
	const QString hint = browser.script(QStringLiteral(
		"return document.getElementById('cfg-general-name').closest('.field').querySelector('.hint').textContent;")).value.toString();
	EXPECT_TRUE(hint.contains(QLatin1String("\"First LED instance\""))) << hint.toStdString();
	shot(QStringLiteral("settings-general"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("nav.sections a[data-section=device]"))));
	EXPECT_FALSE(browser.find(QStringLiteral("#device-form")).isEmpty()) << "the LED device entry does not open its view";
	saveSection(zero, settings::type::general, general);
}

TEST_F(WebUiTest, AChangeIsSavedAndAValueOutOfRangeIsRefusedBeforeSending)
{
	recordSentCommands();
	open(QStringLiteral("settings/smoothing"));
	signIn();
	const QString field = QStringLiteral("#cfg-smoothing-time_ms");
	ASSERT_TRUE(done(browser.fill(field, QStringLiteral("99999"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-smoothing"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('#section-smoothing ul.alert').hidden;")));
	EXPECT_TRUE(textOf(QStringLiteral("#section-smoothing ul.alert")).contains(QStringLiteral("At most 5000")));
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelector('%1').getAttribute('aria-invalid');").arg(field)).value.toString(),
		QStringLiteral("true"));
	EXPECT_EQ(sentCommands().count(QStringLiteral("config setconfig")), 0) << "a refused form was sent";
	shot(QStringLiteral("settings-refused"));

	ASSERT_TRUE(done(browser.fill(field, QStringLiteral("300"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-smoothing"))));
	OrvexiumInstance* zero = instance(0).get();
	EXPECT_TRUE(waitFor([zero]() { return section(zero, settings::type::smoothing).object().value("time_ms").toInt() == 300; }));
	EXPECT_EQ(sentCommands().count(QStringLiteral("config setconfig")), 1);
}

TEST_F(WebUiTest, EveryDriverFormShowsItsDefaultsInEnglish)
{
	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#access-level option[value=expert]"))));
	const QJsonArray drivers = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#device-type option')].map(o => o.value);")).value.toArray();
	ASSERT_GT(drivers.size(), 10);
	for (const QJsonValue& value : drivers)
	{
		const QString driver = value.toString();
		SCOPED_TRACE(driver.toStdString());
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value='%1']").arg(driver))));
		EXPECT_TRUE(browser.waitScript(kNoKeyShown)) << "a title key is shown";
		const QJsonObject properties = driverSchema(driver).value("properties").toObject();
		for (auto it = properties.begin(); it != properties.end(); ++it)
		{
			const QJsonObject property = it.value().toObject();
			if (!property.contains("default") || property.value("options").toObject().value("hidden").toBool()
				|| property.value("type") == QLatin1String("array") || property.value("type") == QLatin1String("object"))
				continue;
			const QJsonValue shown = browser.script(QStringLiteral(
				"const e = document.getElementById('cfg-device-' + arguments[0]);"
				" return e ? (e.type === 'checkbox' ? e.checked : e.value) : null;"), QJsonArray{ it.key() }).value;
			const QJsonValue expected = property.value("default");
			const QString want = expected.isBool() ? QString() : expected.isDouble() ? QString::number(expected.toDouble()) : expected.toString();
			if (expected.isBool())
				EXPECT_EQ(shown, expected) << it.key().toStdString();
			else
				EXPECT_EQ(shown.toString(), want) << it.key().toStdString();
		}
	}
}

// Restoring a backup asks first: Cancel sends nothing, OK sends it and the
// daemon's answer is shown (this backup is refused, so the settings stay).
TEST_F(WebUiTest, ABackupIsRestoredOnlyWhenTheUserConfirms)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("backup.json"));
	QFile backup(path);
	ASSERT_TRUE(backup.open(QIODevice::WriteOnly));
	backup.write(R"({"instances":"not a list","settings":[]})");
	backup.close();

	recordSentCommands();
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("system"));
	const QString file = browser.find(QStringLiteral("#backup-file"));
	ASSERT_FALSE(file.isEmpty());
	ASSERT_TRUE(done(browser.type(file, path)));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#load-db"))));
	EXPECT_TRUE(browser.dialogText().startsWith(QStringLiteral("Replace all settings with the backup?")));
	ASSERT_TRUE(done(browser.answerDialog(false)));
	// the click's handler has run to its end before the page runs this check
	EXPECT_FALSE(sentCommands().contains(QStringLiteral("load-db"))) << "sent after Cancel";

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#load-db"))));
	ASSERT_FALSE(browser.dialogText().isEmpty());
	ASSERT_TRUE(done(browser.answerDialog(true)));
	// the daemon's error text, the only error this page shows
	EXPECT_TRUE(browser.waitScript(QStringLiteral("const t = document.querySelector('#toasts .toast.error'); return t && t.textContent;")))
		<< "the daemon's refusal is not shown";
	EXPECT_EQ(sentCommands().count(QStringLiteral("load-db")), 1);
	EXPECT_EQ(section(instance(0).get(), settings::type::leds).array().size(), kLeds) << "the stored settings changed";
}

// "Add Calibration profile" gives each new profile a name of its own, so
// that every profile can be reached by its name; a name given twice is
// refused in the form, naming it, before anything is sent.
TEST_F(WebUiTest, NewCalibrationProfilesGetNamesOfTheirOwn)
{
	const KeepSection keepColour(settings::type::color);
	OrvexiumInstance* zero = instance(0).get();
	const auto storedIds = [zero]() {
		QStringList ids;
		for (const QJsonValue& profile : section(zero, settings::type::color).object().value("channelAdjustment").toArray())
			ids.append(profile.toObject().value("id").toString());
		return ids;
	};
	ASSERT_EQ(storedIds(), QStringList{ QStringLiteral("default") });
	recordSentCommands();
	open(QStringLiteral("settings/color"));
	signIn();
	for (int added = 0; added < 2; ++added)
	{
		ASSERT_TRUE(done(browser.clickText(QStringLiteral("#section-color button"), QStringLiteral("Add Calibration profile"))));
	}
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-color"))));
	EXPECT_TRUE(waitFor([&]() { return storedIds().size() == 3; }, WebDriver::kPageWaitMs)) << storedIds().join(", ").toStdString();
	const QStringList ids = storedIds();
	EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 3) << ids.join(", ").toStdString();
	EXPECT_EQ(ids.value(0), QStringLiteral("default"));

	ASSERT_TRUE(done(browser.fill(QStringLiteral("#cfg-color-channelAdjustment-2-id"), QStringLiteral("default"))));
	const int sent = sentCommands().count(QStringLiteral("config setconfig"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-color"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('#section-color ul.alert').hidden;")));
	EXPECT_TRUE(textOf(QStringLiteral("#section-color ul.alert")).contains(QLatin1String("\"default\" is used more than once")))
		<< textOf(QStringLiteral("#section-color ul.alert")).toStdString();
	EXPECT_EQ(sentCommands().count(QStringLiteral("config setconfig")), sent) << "a repeated name was sent";
	EXPECT_EQ(storedIds(), ids);
}

// A count in a sentence takes the word's form for that count.
TEST_F(WebUiTest, ACountInASentenceIsWordedForIt)
{
	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value=yeelight]"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-device"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('#device-form ul.alert').hidden;")));
	const QString problems = textOf(QStringLiteral("#device-form ul.alert"));
	EXPECT_TRUE(problems.contains(QLatin1String("Lamps: at least 1 entry."))) << problems.toStdString();
	EXPECT_FALSE(problems.contains(QLatin1String("1 entries"))) << problems.toStdString();
}

TEST_F(WebUiTest, ASectionPickedInTheListIsShownFromItsHeading)
{
	open(QStringLiteral("settings"));
	signIn();
	pickedSectionsShowFromTheirHeading(browser);
}

TEST_F(WebUiPhoneTest, ASectionPickedInTheListIsShownFromItsHeadingOnAPhone)
{
	open(QStringLiteral("settings"));
	signIn();
	pickedSectionsShowFromTheirHeading(browser);
}
