// The dashboard and the remote: a colour that reaches the LEDs, an effect,
// clearing; instances created, started, shown and stopped; two windows kept
// in step; daemon texts shown as text; requests of other sites refused; the
// phone-sized window.

#include "WebUiSupport.h"

#include <common/HttpTestPeer.h>

#include <QDateTime>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

bool prioritiesList(WebDriver& browser, const QString& componentId, bool listed)
{
	return browser.waitScript(QStringLiteral(
		"return [...document.querySelectorAll('#priorities td.source')].some(e => e.textContent.startsWith('%1')) === %2;")
								  .arg(componentId, listed ? "true" : "false"));
}

} // namespace

TEST_F(WebUiTest, AColourReachesTheLedsIsListedAndClearedAndAnEffectIsListed)
{
	open(QStringLiteral("remote"));
	// the picker starts at #ff0000
	ASSERT_EQ(browser.script(QStringLiteral("return document.getElementById('remote-color').value;")).value.toString(),
		QStringLiteral("#ff0000"));
	ASSERT_TRUE(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#set-color")).ok);
	EXPECT_TRUE(Environment::get().artNet->waitForFrame([](const e2e::Frame& frame) {
		return e2e::allLeds(frame, kLeds, ColorRgb{ 255, 0, 0 });
	})) << "the LEDs do not turn red";
	shot(QStringLiteral("remote"));

	navigate(QStringLiteral("dashboard"));
	ASSERT_TRUE(prioritiesList(browser, QStringLiteral("COLOR"), true)) << "COLOR is not listed";
	EXPECT_FALSE(browser.find(QStringLiteral("#priorities tr[data-priority='60']")).isEmpty());

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#clear")).ok);
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("COLOR"), false)) << "COLOR stays listed after clearing";

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#remote-effect option[value='Knight rider']")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#start-effect")).ok);
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return [...document.querySelectorAll('#active-effects li')].some(e => e.textContent.startsWith('Knight rider'));")));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("EFFECT"), true));

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#clear-all")).ok);
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("EFFECT"), false));
}

TEST_F(WebUiTest, AnInstanceIsCreatedStartedShownAndStoppedBackToTheFirst)
{
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	const QString name = QStringLiteral("Kitchen strip %1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
	ASSERT_TRUE(browser.fill(QStringLiteral("#create-instance input"), name).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#create-instance button[type=submit]")).ok);
	const QString row = browser.findText(QStringLiteral("#instances li .name"), name);
	ASSERT_FALSE(row.isEmpty()) << "the new instance is not listed";
	const int index = browser.script(QStringLiteral("return Number(arguments[0].closest('li').dataset.instance);"),
		QJsonArray{ QJsonObject{ { "element-6066-11e4-a52e-4f735466cecf", row } } }).value.toInt();
	ASSERT_GT(index, 0);
	const QString li = QStringLiteral("#instances li[data-instance='%1']").arg(index);

	ASSERT_TRUE(browser.click(browser.findText(li + QStringLiteral(" button"), QStringLiteral("Start"))).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .state\").textContent === 'running';").arg(li)));
	EXPECT_TRUE(testsupport::TestDaemon::get().manager()->IsInstanceRunning(static_cast<quint8>(index)));

	ASSERT_TRUE(browser.click(browser.findText(li + QStringLiteral(" button"), QStringLiteral("Show"))).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('instance-badge').textContent === arguments[0];")
			.replace("arguments[0]", "'" + name + "'")));
	// its own components: switching one here switches it on that instance only
	const bool before = browser.script(QStringLiteral("return document.getElementById('component-BLACKBORDER').checked;")).value.toBool();
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#component-BLACKBORDER")).ok);
	auto second = instance(static_cast<quint8>(index));
	EXPECT_TRUE(waitFor([&]() {
		int state = -1;
		inInstance(second.get(), [&]() { state = second->isComponentEnabled(orvexium::Components::BLACKBORDER); });
		return state == (before ? 0 : 1);
	}));
	shot(QStringLiteral("dashboard-second-instance"));

	ASSERT_TRUE(browser.click(browser.findText(li + QStringLiteral(" button"), QStringLiteral("Stop"))).ok);
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return document.getElementById('instance-badge').textContent === 'First LED instance'"
		" && document.querySelector('#instances li.current').dataset.instance === '0';")));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .state\").textContent === 'stopped';").arg(li)));
}

TEST_F(WebUiTest, AComponentSwitchedInOneWindowShowsInBoth)
{
	WebDriver other;
	ASSERT_TRUE(other.started());
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(other.go(url(QStringLiteral("dashboard"))));
	const QString box = QStringLiteral("#component-BLACKBORDER");
	ASSERT_FALSE(browser.find(box).isEmpty());
	ASSERT_FALSE(other.find(box).isEmpty());
	const bool before = browser.script(QStringLiteral("return document.querySelector('%1').checked;").arg(box)).value.toBool();

	ASSERT_TRUE(browser.clickCss(box).ok);
	const QString switched = QStringLiteral("return document.querySelector('%1').checked === %2;").arg(box, before ? "false" : "true");
	EXPECT_TRUE(browser.waitScript(switched));
	EXPECT_TRUE(other.waitScript(switched)) << "the other window does not follow";

	ASSERT_TRUE(other.clickCss(box).ok);
	const QString back = QStringLiteral("return document.querySelector('%1').checked === %2;").arg(box, before ? "true" : "false");
	EXPECT_TRUE(browser.waitScript(back));
	EXPECT_TRUE(other.severeLog().isEmpty());
}

TEST_F(WebUiTest, ADaemonTextIsShownAsTextNeverRun)
{
	const QString name = QStringLiteral("<img src=x onerror=window.pwned=1>");
	auto manager = testsupport::TestDaemon::get().manager();
	ASSERT_TRUE(manager->createInstance(name, false));
	open(QStringLiteral("dashboard"));
	ASSERT_FALSE(browser.findText(QStringLiteral("#instances li .name"), name).isEmpty()) << "the name is not shown as it is";
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelectorAll('main img').length;")).value.toInt(), 0);
	// the tear-down checks that window.pwned stayed undefined and the page logged no error
}

// A page of another site (another port of this host) tries the daemon's
// WebSocket and JSON-RPC: both are refused and the LEDs stay as they are.
TEST_F(WebUiTest, RequestsOfAnotherSiteAreRefused)
{
	// the foreign page's own failures are expected in its console
	allowedErrors = { QStringLiteral("127.0.0.1:%1").arg(Environment::webPort()) };
	const int port = Environment::webPort();
	testsupport::HttpTestPeer foreign;
	const QByteArray color = R"({"command":"color","priority":77,"color":[0,0,255],"origin":"Foreign"})";
	const QByteArray page = "<!DOCTYPE html><html><body><script>\n"
							"window.results = {};\n"
							"const ws = new WebSocket('ws://127.0.0.1:" + QByteArray::number(port) + "/');\n"
							"ws.onopen = () => { ws.send('" + color + "'); window.results.ws = 'open'; };\n"
							"ws.onclose = () => { window.results.ws = window.results.ws || 'refused'; };\n"
							"fetch('http://127.0.0.1:" + QByteArray::number(port) + "/json-rpc?request=' + encodeURIComponent('" + color + "'),"
							" { mode: 'no-cors' }).then(() => { window.results.fetch = 'answered'; }, () => { window.results.fetch = 'refused'; });\n"
							"</script></body></html>";
	foreign.on("GET", "/", testsupport::HttpTestPeer::withType("text/html", page));
	foreign.on("GET", "/favicon.ico", testsupport::HttpTestPeer::withType("image/x-icon", QByteArray()));

	ASSERT_TRUE(browser.go(QStringLiteral("http://127.0.0.1:%1/").arg(foreign.port())));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.results.ws && window.results.fetch;")));
	EXPECT_EQ(browser.script(QStringLiteral("return window.results.ws;")).value.toString(), QStringLiteral("refused"));

	// whatever reached the instance has run by now
	OrvexiumInstance* zero = instance(0).get();
	ASSERT_TRUE(testsupport::runQueuedCalls(zero));
	EXPECT_NE(e2e::currentPriority(zero), 77) << "the foreign colour reached the LEDs";
}

TEST_F(WebUiPhoneTest, NoViewScrollsSidewaysOnAPhone)
{
	open(QStringLiteral("account"));
	signIn();
	for (const char* view : { "dashboard", "remote", "live", "device", "layout", "settings", "account", "system" })
	{
		ASSERT_TRUE(browser.go(url(QString::fromLatin1(view))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('main .view, main form, main section');")));
		// whatever the view loads is shown before the width is measured
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('main .muted') || "
													  "!document.querySelector('main .muted').textContent.startsWith('Loading');")));
		EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.documentElement.scrollWidth <= window.innerWidth;")))
			<< view << ": " << browser.script(QStringLiteral("return document.documentElement.scrollWidth;")).value.toInt();
		shot(QStringLiteral("phone-%1").arg(view));
	}
}
