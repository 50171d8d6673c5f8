// The settings form of every section and of every LED driver: stored values
// shown, an untouched form saved back unchanged, driver forms at their
// defaults, a change stored, a value out of range refused before anything is
// sent, and no title key left untranslated.

#include "WebUiSupport.h"

#include <QFile>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// Records what the page sends on its WebSocket (installed before the page loads).
void recordSends(WebDriver& browser)
{
	const WebDriverResult installed = browser.command("POST", "/goog/cdp/execute", QJsonObject{
		{ "cmd", "Page.addScriptToEvaluateOnNewDocument" },
		{ "params", QJsonObject{ { "source", "window.sent = []; const send = WebSocket.prototype.send;"
											 " WebSocket.prototype.send = function (data) { window.sent.push(String(data)); return send.call(this, data); };" } } } });
	ASSERT_TRUE(installed.ok) << installed.error.toStdString();
}

QJsonObject driverSchema(const QString& driver)
{
	QFile file(QStringLiteral(":/leddevices/schema-%1.json").arg(driver));
	if (!file.open(QIODevice::ReadOnly))
		return {};
	return QJsonDocument::fromJson(file.readAll()).object();
}

const QString kNoKeyShown = QStringLiteral("return !/edt_/.test(document.querySelector('main').innerText);");

} // namespace

TEST_F(WebUiTest, EverySectionShowsItsStoredValuesAndSavesBackUnchanged)
{
	OrvexiumInstance* zero = instance(0).get();
	QJsonObject smoothing = section(zero, settings::type::smoothing).object();
	smoothing["time_ms"] = 175;
	saveSection(zero, settings::type::smoothing, smoothing);

	open(QStringLiteral("settings"));
	signIn();
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#access-level option[value=expert]")).ok);
	const QJsonArray names = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('nav.sections a')].map(a => a.getAttribute('href').split('/')[2]);")).value.toArray();
	EXPECT_EQ(names.size(), 26);

	for (const QJsonValue& value : names)
	{
		const QString name = value.toString();
		SCOPED_TRACE(name.toStdString());
		const settings::type type = settings::stringToType(name);
		ASSERT_NE(type, settings::type::invalid);
		const QJsonDocument before = section(zero, type);
		ASSERT_TRUE(browser.clickCss(QStringLiteral("nav.sections a[href='#/settings/%1']").arg(name)).ok);
		ASSERT_FALSE(browser.find(QStringLiteral("#section-%1").arg(name)).isEmpty());
		EXPECT_TRUE(browser.waitScript(kNoKeyShown)) << "a title key is shown";
		if (name == QLatin1String("smoothing"))
		{
			EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('cfg-smoothing-time_ms').value;")).value.toString(),
				QStringLiteral("175"));
			shot(QStringLiteral("settings"));
		}
		// saved untouched, the section stays as it was
		// the messages of earlier saves are taken away: the next one answers this save
		ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('toasts').replaceChildren(); return true;")).ok);
		ASSERT_TRUE(browser.clickCss(QStringLiteral("#save-%1").arg(name)).ok);
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('.toast');")));
		EXPECT_TRUE(textOf(QStringLiteral(".toast")).endsWith(QLatin1String("saved"))) << textOf(QStringLiteral(".toast")).toStdString();
		EXPECT_EQ(section(zero, type), before) << "the untouched form changed the section";
	}
}

TEST_F(WebUiTest, AChangeIsSavedAndAValueOutOfRangeIsRefusedBeforeSending)
{
	recordSends(browser);
	open(QStringLiteral("settings/smoothing"));
	signIn();
	const QString field = QStringLiteral("#cfg-smoothing-time_ms");
	ASSERT_TRUE(browser.fill(field, QStringLiteral("99999")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#save-smoothing")).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('#section-smoothing ul.alert').hidden;")));
	EXPECT_TRUE(textOf(QStringLiteral("#section-smoothing ul.alert")).contains(QStringLiteral("At most 5000")));
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelector('%1').getAttribute('aria-invalid');").arg(field)).value.toString(),
		QStringLiteral("true"));
	EXPECT_EQ(browser.script(QStringLiteral("return window.sent.filter(m => m.includes('setconfig')).length;")).value.toInt(), 0)
		<< "a refused form was sent";
	shot(QStringLiteral("settings-refused"));

	ASSERT_TRUE(browser.fill(field, QStringLiteral("300")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#save-smoothing")).ok);
	OrvexiumInstance* zero = instance(0).get();
	EXPECT_TRUE(waitFor([zero]() { return section(zero, settings::type::smoothing).object().value("time_ms").toInt() == 300; }));
	EXPECT_EQ(browser.script(QStringLiteral("return window.sent.filter(m => m.includes('setconfig')).length;")).value.toInt(), 1);
}

TEST_F(WebUiTest, EveryDriverFormShowsItsDefaultsInEnglish)
{
	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#access-level option[value=expert]")).ok);
	const QJsonArray drivers = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#device-type option')].map(o => o.value);")).value.toArray();
	ASSERT_GT(drivers.size(), 10);
	for (const QJsonValue& value : drivers)
	{
		const QString driver = value.toString();
		SCOPED_TRACE(driver.toStdString());
		ASSERT_TRUE(browser.clickCss(QStringLiteral("#device-type option[value='%1']").arg(driver)).ok);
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
