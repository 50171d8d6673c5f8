// The first visit from this machine, signing in (the sign-in form says where
// the initial password is, which is replaced first; the sign-in survives a
// reload, logout locks again and leaves no token in the page, a wrong
// password is named as such, a block is the daemon's text), a stored sign-in
// refused after a restart or ended by a new password set in another window,
// a remote browser turned away while the initial password is set, and the
// reconnect after the web server moved.

#include "WebUiSupport.h"

#include <api/AccessManager.h>
#include <db/AuthTable.h>

#include <common/TestClock.h>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

const QString kSignInAlert = QStringLiteral("#signin .alert");

// A password of its own for the next change, other than the current one.
QString nextPassword()
{
	static int changes = 0;
	return QStringLiteral("web-test-password-%1").arg(10 + ++changes);
}

// Another window signs in on its account view and sets a new password there.
void changePasswordInAnotherWindow(WebDriver& other, const QString& address)
{
	ASSERT_TRUE(other.go(address));
	ASSERT_TRUE(done(other.fill(QStringLiteral("#signin input[type=password]"), currentPassword())));
	ASSERT_TRUE(done(other.clickCss(QStringLiteral("#signin button[type=submit]"))));
	const QString next = nextPassword();
	ASSERT_TRUE(done(other.fill(QStringLiteral("#pw-current"), currentPassword())));
	ASSERT_TRUE(done(other.fill(QStringLiteral("#pw-new"), next)));
	ASSERT_TRUE(done(other.fill(QStringLiteral("#pw-again"), next)));
	ASSERT_TRUE(done(other.clickCss(QStringLiteral("#password-form button[type=submit]"))));
	ASSERT_TRUE(other.waitScript(QStringLiteral("return [...document.querySelectorAll('#toasts .toast')].some(t => t.textContent === 'Password changed');")));
	currentPassword() = next;
}

} // namespace

TEST_F(WebUiTest, AFirstLocalVisitShowsTheDashboardAndAsksToSignInForSettings)
{
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral(
		"return [...document.querySelectorAll('#instances .name')].some(e => e.textContent === 'First LED instance');")));
	// the LEDs' power switch and brightness lead the dashboard
	EXPECT_FALSE(browser.find(QStringLiteral("#leds-card input#power[role=switch]")).isEmpty());
	EXPECT_FALSE(browser.find(QStringLiteral("#leds-card input#brightness")).isEmpty());
	restingShot(QStringLiteral("dashboard"));

	navigate(QStringLiteral("settings"));
	EXPECT_FALSE(browser.find(QStringLiteral("#signin input[type=password]")).isEmpty());
	// the view shows one screen: the sign-in stands in for the settings
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelectorAll('main .section-form, #section-general').length;")).value.toInt(), 0)
		<< "settings shown without a sign-in";
	shot(QStringLiteral("signin"));
}

TEST_F(WebUiTest, SignInReplacesTheInitialPasswordSurvivesAReloadAndLogoutLocks)
{
	open(QStringLiteral("settings"));
	const bool initial = currentPassword() == QLatin1String(testsupport::kInitialPassword);
	// the form says where the password comes from
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('initial-password-hint');")));
	const QString hint = textOf(QStringLiteral("#initial-password-hint"));
	if (initial)
	{
		EXPECT_TRUE(hint.contains(QLatin1String("\"initial_password\"")) && hint.contains(QLatin1String("ORVEXIUM_INITIAL_PASSWORD")))
			<< hint.toStdString();
	}
	else
	{
		EXPECT_TRUE(hint.contains(QLatin1String("--resetPassword"))) << hint.toStdString();
	}

	// a wrong password is named as such
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), QStringLiteral("not-the-password"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('#signin .alert').textContent === 'Wrong password';")))
		<< textOf(kSignInAlert).toStdString();

	ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), currentPassword())));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
	if (initial)
	{
		// the initial password must be replaced before any setting is shown
		ASSERT_FALSE(browser.find(QStringLiteral("#new-password")).isEmpty());
		EXPECT_EQ(browser.script(QStringLiteral("return document.querySelectorAll('main .section-form, #section-general').length;")).value.toInt(), 0);
		shot(QStringLiteral("new-password"));
		replaceInitialPassword();
	}
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty()) << "the settings do not open";
	EXPECT_FALSE(testsupport::TestDaemon::get().accessManager()->isDefaultPasswordSet());

	// the token of this tab signs in again after a reload; no password or token in the address
	ASSERT_TRUE(done(browser.reload()));
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty()) << "the reload lost the sign-in";
	EXPECT_FALSE(browser.script(QStringLiteral("return location.href;")).value.toString().contains(currentPassword()));

	// a token made just before: the sign-out takes it and the token list
	// out of the page, not only out of sight
	navigate(QStringLiteral("account"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#token-comment"), QStringLiteral("Made before signing out"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#token-form button[type=submit]"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("const t = document.getElementById('new-token'); return t && t.value.length > 0;")));
	const QString token = browser.script(QStringLiteral("return document.getElementById('new-token').value;")).value.toString();
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector('#tokens tbody tr');")));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#logout"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#signin")).isEmpty()) << "logout does not lock the account view";
	EXPECT_EQ(browser.script(QStringLiteral("return sessionStorage.length + localStorage.length;")).value.toInt(), 0);
	EXPECT_EQ(browser.script(QStringLiteral(
				  "const t = arguments[0];"
				  " return [document.body.textContent.includes(t) ? 'the token as text' : '',"
				  "  [...document.querySelectorAll('input, textarea')].some(e => e.value === t) ? 'the token in a field' : '',"
				  "  document.getElementById('tokens') ? 'the token list' : ''].filter(Boolean).join(', ');"),
				  QJsonArray{ token })
				  .value.toString(),
		QString())
		<< "left in the page after signing out";
	navigate(QStringLiteral("settings"));
	EXPECT_FALSE(browser.find(QStringLiteral("#signin")).isEmpty());
	// the dashboard still works for this local browser
	navigate(QStringLiteral("dashboard"));
	EXPECT_FALSE(browser.find(QStringLiteral("#instances li")).isEmpty());
}

TEST_F(WebUiTest, WrongPasswordsAreNamedUntilTheDaemonBlocksThem)
{
	open(QStringLiteral("settings"));
	// earlier tests of this process may have counted failures already
	const QString blocked = QStringLiteral("Too many login attempts detected. Please restart Orvexium.");
	QString shown;
	for (int attempt = 1; attempt <= 10 && shown != blocked; ++attempt)
	{
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), QStringLiteral("wrong-password-%1").arg(attempt))));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
		// the message of this attempt, taken away for the next one
		ASSERT_TRUE(browser.waitScript(QStringLiteral(
			"const a = document.querySelector('#signin .alert'); if (a.hidden) return '';"
			" const t = a.textContent; a.textContent = ''; a.hidden = true; window.lastAlert = t; return t;")));
		shown = browser.script(QStringLiteral("return window.lastAlert;")).value.toString();
		if (shown != blocked)
		{
			EXPECT_EQ(shown, QStringLiteral("Wrong password")) << "attempt " << attempt;
		}
	}
	EXPECT_EQ(shown, blocked);
	// the right password is refused as well now
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), currentPassword())));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('#signin .alert').textContent === '%1';").arg(blocked)));

	// the failures expire for the tests after this one
	testsupport::TestClock clock;
	clock.set(clock.now() + 24 * 3600 * 1000LL);
	QMetaObject::invokeMethod(testsupport::TestDaemon::get().accessManager().get(), "checkAuthBlockTimeout");
	EXPECT_FALSE(testsupport::TestDaemon::get().accessManager()->isUserAuthBlocked());
}

// The daemon makes a new user token at each start: a browser that stayed
// signed in is refused after a restart and says why. The restart is what the
// browser meets of one: the web server goes away and comes back, and the
// token it kept is no longer the daemon's.
TEST_F(WebUiTest, AStoredSignInRefusedAfterARestartAsksToSignInAgain)
{
	// while the server is away the browser logs the refused connections
	allowedErrors = { QStringLiteral("ERR_CONNECTION_REFUSED"), QStringLiteral("WebSocket connection to") };
	open(QStringLiteral("settings"));
	signIn(true);
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
	EXPECT_TRUE(browser.find(QStringLiteral("#signin-restarted"), 0).isEmpty()) << "a first sign-in is no restart";

	OrvexiumInstance* zero = instance(0).get();
	const QJsonObject web = section(zero, settings::type::webConfig).object();
	QJsonObject moved = web;
	moved["port"] = testsupport::freePort();
	saveSection(zero, settings::type::webConfig, moved);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').textContent === 'reconnecting';")));
	// as at the daemon's start: a new user token (made here the way a new
	// password makes one, with the password unchanged)
	ASSERT_TRUE(testsupport::TestDaemon::get().accessManager()->updateUserPassword(
		QString::fromLatin1(AuthTable::DEFAULT_USER), currentPassword(), currentPassword()));
	saveSection(zero, settings::type::webConfig, web);

	ASSERT_FALSE(browser.find(QStringLiteral("#signin-restarted")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_EQ(textOf(QStringLiteral("#signin-restarted")), QStringLiteral("The daemon restarted: sign in again."));
	EXPECT_EQ(browser.script(QStringLiteral("return sessionStorage.length + localStorage.length;")).value.toInt(), 0)
		<< "the refused sign-in is kept";
	shot(QStringLiteral("signin-restarted"));

	// signing in again opens the settings and the message goes
	signIn();
	EXPECT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
	navigate(QStringLiteral("account"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#logout"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#signin")).isEmpty());
	EXPECT_TRUE(browser.find(QStringLiteral("#signin-restarted"), 0).isEmpty());
}

// A new password set in one window ends the sign-ins made with the old one:
// the window that set it stays signed in (its stored token is the new one, a
// reload keeps it), the other one says why at its next request and takes the
// new password.
TEST_F(WebUiTest, ANewPasswordSetInAnotherWindowEndsThisSignInAndSaysWhy)
{
	open(QStringLiteral("settings"));
	signIn(true);
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());

	WebDriver other;
	ASSERT_TRUE(other.started());
	changePasswordInAnotherWindow(other, url(QStringLiteral("account")));
	ASSERT_TRUE(done(other.reload()));
	EXPECT_FALSE(other.find(QStringLiteral("#password-form")).isEmpty()) << "the window that set the password lost its sign-in";
	EXPECT_TRUE(other.severeLog().isEmpty());

	// this window learns it at its next request and does not keep the old token
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral(".section-form button[type=submit]"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#signin-ended")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_TRUE(textOf(QStringLiteral("#signin-ended")).contains(QLatin1String("sign in again")));
	EXPECT_TRUE(browser.find(QStringLiteral("#signin-restarted"), 0).isEmpty());
	EXPECT_EQ(browser.script(QStringLiteral("return sessionStorage.length + localStorage.length;")).value.toInt(), 0)
		<< "the ended sign-in is kept";
	shot(QStringLiteral("signin-ended"));

	signIn();
	EXPECT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
	EXPECT_TRUE(browser.find(QStringLiteral("#signin-ended"), 0).isEmpty());
}

// A page opened at 127.0.1.5 reaches the daemon from another subnet than the
// daemon's own address: a remote browser, let in by the whitelist.
TEST_F(WebUiTest, ARemoteBrowserIsToldWhyItIsTurnedAwayAndDoesNotRetry)
{
	auto accessManager = testsupport::TestDaemon::get().accessManager();
	if (!accessManager->isDefaultPasswordSet())
		GTEST_SKIP() << "an earlier test of this process replaced the initial password";
	// the page learns why the daemon closed its socket from this refused request
	allowedErrors = { QStringLiteral("/json-rpc - Failed to load resource: the server responded with a status of 403") };
	OrvexiumInstance* zero = instance(0).get();
	const QJsonDocument network = section(zero, settings::type::network);
	QJsonObject open_ = network.object();
	open_["internetAccessAPI"] = true;
	open_["restirctedInternetAccessAPI"] = true;
	open_["ipWhitelist"] = QJsonArray{ "127.0.0.1" };
	saveSection(zero, settings::type::network, open_);

	// the test counts the page's WebSocket connections
	const WebDriverResult counting = runOnEveryPage(browser, "window.sockets = 0; window.WebSocket = new Proxy(window.WebSocket,"
											 " { construct(target, args) { window.sockets += 1; return new target(...args); } });");
	ASSERT_TRUE(counting.ok) << counting.error.toStdString();
	ASSERT_TRUE(browser.go(url(QStringLiteral("dashboard"), QStringLiteral("127.0.1.5"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#refused")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_TRUE(textOf(QStringLiteral("#refused")).contains(QStringLiteral("initial_password")));
	EXPECT_EQ(textOf(QStringLiteral("#conn")), QStringLiteral("refused"));
	shot(QStringLiteral("remote-refused"));

	// three seconds of the page's own time cover the first reconnect pauses (0.5, 1, 2 s)
	const WebDriverResult later = browser.command("POST", "/execute/async", QJsonObject{ { "script",
		"const done = arguments[arguments.length - 1]; setTimeout(() => done(document.getElementById('conn').textContent), 3000);" },
		{ "args", QJsonArray() } });
	EXPECT_EQ(later.value.toString(), QStringLiteral("refused"));
	EXPECT_EQ(browser.script(QStringLiteral("return window.sockets;")).value.toInt(), 1) << "the page connected again";

	saveSection(zero, settings::type::network, network.object());
}

TEST_F(WebUiTest, AfterTheWebServerMovedThePageReconnectsAndIsSubscribedAgain)
{
	// while the server is away the browser logs the refused connections
	allowedErrors = { QStringLiteral("ERR_CONNECTION_REFUSED"), QStringLiteral("WebSocket connection to") };
	open(QStringLiteral("dashboard"));
	ASSERT_FALSE(browser.find(QStringLiteral("#component-SMOOTHING")).isEmpty());

	OrvexiumInstance* zero = instance(0).get();
	const QJsonObject web = section(zero, settings::type::webConfig).object();
	QJsonObject moved = web;
	moved["port"] = testsupport::freePort();
	saveSection(zero, settings::type::webConfig, moved);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').textContent === 'reconnecting';")));
	shot(QStringLiteral("reconnecting"));

	saveSection(zero, settings::type::webConfig, web);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').textContent === 'connected';"), 40000));

	// subscribed again: a component switched by another client shows here
	const bool before = browser.script(QStringLiteral("return document.getElementById('component-SMOOTHING').checked;")).value.toBool();
	QMetaObject::invokeMethod(zero, [zero, before]() { emit zero->SignalRequestComponent(orvexium::Components::SMOOTHING, !before); });
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('component-SMOOTHING').checked === %1;")
									   .arg(before ? "false" : "true")));
	QMetaObject::invokeMethod(zero, [zero, before]() { emit zero->SignalRequestComponent(orvexium::Components::SMOOTHING, before); });
}

// A password changed in another window while this one shows the dashboard:
// Settings, opened next, asks for the sign-in before anything of the
// settings shows, and opens after it.
TEST_F(WebUiTest, AnAdminViewOpenedAfterTheSignInEndedAsksForItFirst)
{
	recordNotices();
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("settings"));
	ASSERT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
	navigate(QStringLiteral("dashboard"));
	ASSERT_FALSE(browser.find(QStringLiteral("#leds-card")).isEmpty());

	WebDriver other;
	ASSERT_TRUE(other.started());
	changePasswordInAnotherWindow(other, url(QStringLiteral("account")));

	// whatever the view shows from here on is noted
	ASSERT_TRUE(browser.script(QStringLiteral(
		"window.settingsShown = false; new MutationObserver(() => { if (document.querySelector('main .section-form')) window.settingsShown = true; })"
		".observe(document.getElementById('main'), { childList: true, subtree: true }); return true;")).ok);
	navigate(QStringLiteral("settings"));
	ASSERT_FALSE(browser.find(QStringLiteral("#signin-ended")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_FALSE(browser.script(QStringLiteral("return window.settingsShown;")).value.toBool()) << "the settings showed before the sign-in";
	EXPECT_EQ(notices().filter(QStringLiteral("No Authorization")), QStringList());

	signIn();
	EXPECT_FALSE(browser.find(QStringLiteral(".section-form")).isEmpty());
}

// The password changed by another client while a settings form holds an
// edit: the save asks for the sign-in (no refusal shown), the edit stays in
// the form, and it is saved once signed in again.
TEST_F(WebUiTest, AnEditOutlivesAnEndedSignInAndIsSavedAfterIt)
{
	recordNotices();
	const KeepSection keepSmoothing(settings::type::smoothing);
	OrvexiumInstance* zero = instance(0).get();
	const int edited = keepSmoothing.stored().object().value("time_ms").toInt() == 321 ? 322 : 321;
	const auto storedTime = [zero]() { return section(zero, settings::type::smoothing).object().value("time_ms").toInt(); };
	open(QStringLiteral("settings/smoothing"));
	signIn();
	const QString field = QStringLiteral("#cfg-smoothing-time_ms");
	ASSERT_TRUE(done(browser.fill(field, QString::number(edited))));

	const QString next = nextPassword();
	ASSERT_TRUE(testsupport::TestDaemon::get().accessManager()->updateUserPassword(
		QString::fromLatin1(AuthTable::DEFAULT_USER), currentPassword(), next));
	currentPassword() = next;

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-smoothing"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#signin-ended")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_TRUE(textOf(QStringLiteral("#signin-keeps")).contains(QLatin1String("kept"))) << textOf(QStringLiteral("#signin")).toStdString();
	EXPECT_NE(storedTime(), edited) << "saved without the admin right";
	shot(QStringLiteral("signin-keeps"));

	signIn();
	EXPECT_TRUE(waitFor([&]() { return storedTime() == edited; }, WebDriver::kPageWaitMs)) << "the edit is not saved after the sign-in";
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelector(arguments[0]).value;"), QJsonArray{ field }).value.toString(),
		QString::number(edited));
	EXPECT_TRUE(waitFor([this]() { return notices().contains(QStringLiteral("Smoothing saved")); }, WebDriver::kPageWaitMs))
		<< notices().join(QLatin1String(" | ")).toStdString();
	EXPECT_EQ(notices().filter(QStringLiteral("No Authorization")), QStringList());
}

// Opened by a name other than an address, "localhost" or the computer's
// own name, the page counts as another computer's: it says so where it asks
// for a sign-in (or turns the browser away) and offers the address.
TEST_F(WebUiTest, OpenedByAnotherNameThePageSaysWhyItAsksForASignIn)
{
	// turned away while the initial password is set, the page learns why from this refused request
	allowedErrors = { QStringLiteral("/json-rpc - Failed to load resource: the server responded with a status of 403") };
	const QString name = QStringLiteral("ambilight.localhost");
	ASSERT_TRUE(browser.go(url(QStringLiteral("dashboard"), name)));
	ASSERT_FALSE(browser.find(QStringLiteral("#opened-by-name")).isEmpty()) << textOf(QStringLiteral("main")).toStdString();
	EXPECT_TRUE(textOf(QStringLiteral("#opened-by-name")).contains(QStringLiteral("\"%1\"").arg(name)))
		<< textOf(QStringLiteral("#opened-by-name")).toStdString();
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelector('#opened-by-name a').href;")).value.toString(),
		QStringLiteral("http://127.0.0.1:%1/").arg(Environment::webPort()));
	EXPECT_FALSE(browser.find(QStringLiteral("#signin, #refused")).isEmpty());
	shot(QStringLiteral("opened-by-name"));

	// by the address the same browser sees the dashboard at once
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#opened-by-name a"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').dataset.state === 'open';")));
	EXPECT_FALSE(browser.find(QStringLiteral("#leds-card")).isEmpty());
}
