#pragma once

// The web interface in headless Chromium against the daemon core of the test
// process: instance 0 drives an Art-Net receiver on loopback, the page is
// served by the daemon's own web server, and every test fails on an error in
// the page or its console.

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <utils/settings.h>

#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <common/WebDriver.h>
#include <endtoend/EndToEndSupport.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTcpSocket>

#include <memory>
#include <ostream>

// Texts in the messages of failed checks as text, not as their bytes.
inline void PrintTo(const QString& text, std::ostream* out)
{
	*out << '"' << text.toStdString() << '"';
}

namespace webui {

using testsupport::WebDriver;
using testsupport::WebDriverResult;
using testsupport::done;
using testsupport::waitFor;

constexpr int kLeds = 4;

inline std::shared_ptr<OrvexiumInstance> instance(quint8 index)
{
	return testsupport::TestDaemon::get().manager()->getOrvexiumInstance(index);
}

template <typename F>
void inInstance(OrvexiumInstance* target, F&& call)
{
	QMetaObject::invokeMethod(target, std::forward<F>(call), Qt::BlockingQueuedConnection);
}

inline void saveSection(OrvexiumInstance* target, settings::type type, const QJsonValue& section)
{
	const QString text = QString::fromUtf8(section.isArray() ? QJsonDocument(section.toArray()).toJson(QJsonDocument::Compact)
															  : QJsonDocument(section.toObject()).toJson(QJsonDocument::Compact));
	inInstance(target, [target, type, text]() { target->setSetting(type, text); });
}

inline QJsonDocument section(OrvexiumInstance* target, settings::type type)
{
	QJsonDocument document;
	inInstance(target, [&]() { document = target->getSetting(type); });
	return document;
}

// A section of instance 0 put back as it was when the test ends.
class KeepSection
{
public:
	explicit KeepSection(settings::type type)
		: _type(type)
		, _stored(section(instance(0).get(), type))
	{
	}
	~KeepSection()
	{
		saveSection(instance(0).get(), _type, _stored.isArray() ? QJsonValue(_stored.array()) : QJsonValue(_stored.object()));
	}
	KeepSection(const KeepSection&) = delete;
	KeepSection& operator=(const KeepSection&) = delete;

	const QJsonDocument& stored() const { return _stored; }

private:
	settings::type _type;
	QJsonDocument _stored;
};

// Runs the script in every page the browser loads from now on, before the
// page's own scripts: the tests note with it what a page sends and receives.
inline WebDriverResult runOnEveryPage(WebDriver& browser, const char* source)
{
	return browser.command("POST", "/goog/cdp/execute", QJsonObject{ { "cmd", "Page.addScriptToEvaluateOnNewDocument" },
		{ "params", QJsonObject{ { "source", QString::fromUtf8(source) } } } });
}

// The daemon core with instance 0 on an Art-Net receiver, built once.
class Environment : public ::testing::Environment
{
public:
	static Environment& get()
	{
		testsupport::TestDaemon::get();
		static Environment* environment =
			static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));
		return *environment;
	}

	void SetUp() override
	{
		artNet = std::make_unique<e2e::ArtNetPeer>(kLeds);
		OrvexiumInstance* zero = instance(0).get();
		saveSection(zero, settings::type::leds, e2e::splitLayout(kLeds));
		saveSection(zero, settings::type::device, e2e::artNetDevice(artNet->port()));
		saveSection(zero, settings::type::smoothing, QJsonObject{ { "enable", false } });
		saveSection(zero, settings::type::backgroundEffect, QJsonObject{ { "enable", false } });
		const QJsonObject neutral{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 }, { "gammaRed", 1.0 },
			{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
		saveSection(zero, settings::type::color, QJsonObject{ { "channelAdjustment", QJsonArray{ neutral } } });
		// the browser is sent to the daemon's web server once it listens
		const quint16 port = static_cast<quint16>(webPort());
		ASSERT_TRUE(waitFor([port]() {
			QTcpSocket probe;
			probe.connectToHost(QHostAddress::LocalHost, port);
			return probe.waitForConnected(1000);
		}, WebDriver::kPageWaitMs)) << "the web server does not listen on " << port;
	}

	void TearDown() override { artNet.reset(); }

	// The port the daemon's plain web server was given.
	static int webPort()
	{
		return section(instance(0).get(), settings::type::webConfig).object().value("port").toInt();
	}

	std::unique_ptr<e2e::ArtNetPeer> artNet;
};

// Runs a script body that ends by calling its last argument, and returns
// what it gave that call.
inline WebDriverResult scriptAsync(WebDriver& browser, const QString& body)
{
	return browser.command("POST", "/execute/async", QJsonObject{ { "script", body }, { "args", QJsonArray() } });
}

// As a user scrolls: to the page's top, then to its end, each shown in a
// frame (whose scroll event the page has had) before the next step. With
// `whenShown` (an expression), the end is scrolled to at a frame in which it
// holds: a row that comes and goes is then there.
inline bool scrollToEnd(WebDriver& browser, const QString& whenShown = QStringLiteral("true"))
{
	return scriptAsync(browser, QStringLiteral(
		"const done = arguments[arguments.length - 1];"
		" const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
		" (async () => {"
		"  window.scrollTo(0, 0); await frame();"
		"  while (!(%1)) await new Promise((r) => requestAnimationFrame(r));"
		"  window.scrollTo(0, document.scrollingElement.scrollHeight); await frame();"
		"  done(true); })();").arg(whenShown)).ok;
}

// The built-in user's password as the tests of this process left it.
inline QString& currentPassword()
{
	static QString password = QString::fromLatin1(testsupport::kInitialPassword);
	return password;
}

// Where the tests put their screenshots: ORVEXIUM_SCREENSHOT_DIR, else
// "screenshots" in the build directory.
inline QString screenshotPath(const QString& name)
{
	QString dir = qEnvironmentVariable("ORVEXIUM_SCREENSHOT_DIR");
	if (dir.isEmpty())
		dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
	return QDir(dir).absoluteFilePath(name + QStringLiteral(".png"));
}

class WebUiTest : public ::testing::Test
{
protected:
	explicit WebUiTest(int width = 1366, int height = 900)
		: browser(width, height)
	{
	}

	void SetUp() override
	{
		if (!WebDriver::available())
			GTEST_SKIP() << "chromium and chromedriver are not installed";
		ASSERT_TRUE(browser.started()) << browser.startError().toStdString();
	}

	void TearDown() override
	{
		if (!browser.started())
			return;
		QStringList severe = browser.severeLog();
		severe.removeIf([this](const QString& line) {
			for (const QString& allowed : allowedErrors)
			{
				if (line.contains(allowed))
					return true;
			}
			return false;
		});
		EXPECT_TRUE(severe.isEmpty()) << "errors in the page: " << severe.join(QLatin1Char('\n')).toStdString();
		const WebDriverResult pwned = browser.script(QStringLiteral("return window.pwned === undefined;"));
		EXPECT_EQ(pwned.value, QJsonValue(true)) << "a daemon text ran as code";
	}

	QString url(const QString& view = QString(), const QString& host = QStringLiteral("127.0.0.1")) const
	{
		return QStringLiteral("http://%1:%2/#/%3").arg(host).arg(Environment::webPort()).arg(view);
	}

	// Opens a view and waits for the page to be connected.
	void open(const QString& view)
	{
		ASSERT_TRUE(browser.go(url(view)));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').dataset.state === 'open';")))
			<< "the page does not connect: " << textOf(QStringLiteral("#conn")).toStdString() << " / "
			<< textOf(QStringLiteral("main")).toStdString() << "\n" << QJsonDocument(browser.browserLog()).toJson().toStdString();
	}

	// Goes to the view with a user's clicks on the menu.
	void navigate(const QString& view)
	{
		const bool narrow = browser.script(QStringLiteral("return window.innerWidth <= 760;")).value.toBool();
		if (narrow && browser.script(QStringLiteral("return !document.getElementById('nav').classList.contains('open');")).value.toBool())
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#menu-toggle"))));
		}
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#nav a[href='#/%1']").arg(view))));
	}

	// Signs in on the sign-in form shown now; sets a password of its own when
	// the daemon still has the initial one.
	void signIn(bool stay = false)
	{
		ASSERT_FALSE(browser.find(QStringLiteral("#signin input[type=password]")).isEmpty()) << "no sign-in form";
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), currentPassword())));
		if (stay)
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#stay-signed-in"))));
		}
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('signin');")))
			<< "the sign-in is not accepted";
		if (browser.script(QStringLiteral("return !!document.getElementById('new-password');")).value.toBool())
			replaceInitialPassword();
	}

	// Fills the forced new-password form shown now and waits for it to go.
	void replaceInitialPassword()
	{
		const QString next = QStringLiteral("web-test-password-2");
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#new-password input[autocomplete=new-password]"), next)));
		const QString again = WebDriver::elementId(browser.script(QStringLiteral(
			"return document.querySelectorAll('#new-password input[autocomplete=new-password]')[1];")).value);
		ASSERT_TRUE(done(browser.type(again, next)));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#new-password button[type=submit]"))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('new-password');")))
			<< "the new password is not accepted";
		currentPassword() = next;
	}

	// From the next page load on, the page notes the command (and
	// subcommand) of every message it sends to the daemon; read by sentCommands().
	void recordSentCommands()
	{
		const WebDriverResult installed = runOnEveryPage(browser,
			"window.sentCommands = []; const send = WebSocket.prototype.send;"
			" WebSocket.prototype.send = function (data) {"
			"  try { const m = JSON.parse(data); window.sentCommands.push(m.subcommand ? `${m.command} ${m.subcommand}` : m.command); }"
			"  catch (e) {}"
			"  return send.call(this, data); };");
		ASSERT_TRUE(done(installed));
	}

	// From the next page load on, the page notes the text of every notice
	// it adds; read by notices().
	void recordNotices()
	{
		const WebDriverResult installed = runOnEveryPage(browser,
			// every notice shown, also one repeated while the same text is
			// still up (the page then only renews that notice's timer)
			"window.notices = []; document.addEventListener('DOMContentLoaded', () => {"
			" new MutationObserver((changes) => changes.forEach((c) => {"
			"   c.addedNodes.forEach((n) => window.notices.push(n.textContent));"
			"   if (c.type === 'attributes' && c.oldValue !== null) window.notices.push(c.target.textContent); }))"
			" .observe(document.getElementById('toasts'), { childList: true, subtree: true, attributes: true,"
			"   attributeFilter: ['data-timer'], attributeOldValue: true }); });");
		ASSERT_TRUE(done(installed));
	}

	QStringList notices()
	{
		QStringList shown;
		for (const QJsonValue& text : browser.script(QStringLiteral("return window.notices || [];")).value.toArray())
			shown.append(text.toString());
		return shown;
	}

	QStringList sentCommands()
	{
		QStringList sent;
		for (const QJsonValue& command : browser.script(QStringLiteral("return window.sentCommands || [];")).value.toArray())
			sent.append(command.toString());
		return sent;
	}

	void shot(const QString& name) { EXPECT_TRUE(browser.screenshot(screenshotPath(name))) << name.toStdString(); }

	// A picture of the view at rest: no notice of an earlier step, no field focused.
	void restingShot(const QString& name)
	{
		ASSERT_TRUE(browser.script(QStringLiteral(
			"document.getElementById('toasts').replaceChildren(); document.activeElement?.blur(); return true;")).ok);
		shot(name);
	}

	// The text of the first element the selector finds, '' when none.
	QString textOf(const QString& css)
	{
		return browser.script(QStringLiteral("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';"),
						  QJsonArray{ css })
			.value.toString();
	}

	WebDriver browser;
	// parts of console lines a test expects (a refused connection while the daemon is away)
	QStringList allowedErrors;
};

// The phone-sized window.
class WebUiPhoneTest : public WebUiTest
{
protected:
	WebUiPhoneTest()
		: WebUiTest(390, 844)
	{
	}
};

} // namespace webui
