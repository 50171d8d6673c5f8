#pragma once

// A small W3C WebDriver client: Debian's chromedriver on a loopback port,
// driving a headless Chromium with a profile of its own. Every call waits
// with the calling thread's events running (the daemon core in the test
// process answers the page meanwhile). Clicks are the driver's element
// clicks, which hit-test like a user's: a covered or invisible control fails.
// Like a user, the helpers wait for what they act on: until a control is
// there, shown, enabled and at rest, until a condition holds in the page.
// Their time-outs are upper bounds for a busy machine, never pauses.

#include <common/FreePort.h>
#include <common/PeerProcess.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace testsupport {

// The answer of one WebDriver command.
struct WebDriverResult
{
	bool ok = false;
	QJsonValue value;
	// the driver's error and message when not ok
	QString error;
};

// A WebDriver command's outcome for ASSERT_TRUE/EXPECT_TRUE, with the driver's reason.
inline ::testing::AssertionResult done(const WebDriverResult& result)
{
	if (result.ok)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << result.error.toStdString();
}

class WebDriver
{
public:
	static constexpr const char* kChromium = "/usr/bin/chromium";
	static constexpr const char* kChromeDriver = "/usr/bin/chromedriver";

	// The longest a helper waits for the page (a loaded machine runs the
	// sanitizer build, the browser and the daemon side by side).
	static constexpr int kPageWaitMs = 60000;

	static bool available() { return QFile::exists(kChromium) && QFile::exists(kChromeDriver); }

	WebDriver(int width = 1366, int height = 900)
		: _width(width)
		, _height(height)
	{
		_port = freePort();
		_driver.setProgram(kChromeDriver);
		_driver.setArguments({ QStringLiteral("--port=%1").arg(_port), QStringLiteral("--allowed-ips=127.0.0.1") });
		_driver.setProcessChannelMode(QProcess::MergedChannels);
		_driver.start();
		if (!_driver.waitForStarted())
			return;
		// the driver answers its status once it listens
		waitFor([this]() {
			_driver.readAll();
			return call("GET", QStringLiteral("/status")).value.toObject().value("ready").toBool();
		}, kPageWaitMs);
		startSession();
	}

	~WebDriver()
	{
		if (!_session.isEmpty())
			call("DELETE", sessionPath(QString()));
		// the browser is in the driver's group
		_driver.endGroup(5000);
	}

	WebDriver(const WebDriver&) = delete;
	WebDriver& operator=(const WebDriver&) = delete;

	bool started() const { return !_session.isEmpty(); }
	QString startError() const { return _startError; }

	// One command of this session, e.g. ("POST", "/url", {...}).
	WebDriverResult command(const char* method, const QString& path, const QJsonObject& body = QJsonObject())
	{
		return call(method, sessionPath(path), body);
	}

	// Loads the page. A browser that ended while it loaded its first page (a
	// machine busy with other browsers and the sanitizer build can cost it its
	// start) is started once more: before its first page it holds nothing a
	// test set.
	bool go(const QString& url)
	{
		WebDriverResult result = command("POST", "/url", QJsonObject{ { "url", url } });
		if (!result.ok && !_loaded && result.error.startsWith(QLatin1String("invalid session id")))
		{
			call("DELETE", sessionPath(QString()));
			_session.clear();
			startSession();
			result = command("POST", "/url", QJsonObject{ { "url", url } });
		}
		_loaded = _loaded || result.ok;
		return result.ok;
	}

	// Loads the page anew, as the browser's reload button; returns once it is loaded.
	WebDriverResult reload() { return command("POST", "/refresh"); }

	// The inner size of the page: the window is made larger by the browser's frame.
	void setViewport(int width, int height)
	{
		command("POST", "/window/rect", QJsonObject{ { "width", width }, { "height", height } });
		const QJsonArray inner = script(QStringLiteral("return [window.innerWidth, window.innerHeight];")).value.toArray();
		const int dw = width - inner.at(0).toInt(width);
		const int dh = height - inner.at(1).toInt(height);
		if (dw != 0 || dh != 0)
			command("POST", "/window/rect", QJsonObject{ { "width", width + dw }, { "height", height + dh } });
	}

	// Runs a function body in the page; its return value.
	WebDriverResult script(const QString& body, const QJsonArray& args = QJsonArray())
	{
		return command("POST", "/execute/sync", QJsonObject{ { "script", body }, { "args", args } });
	}

	// Waits until the function body returns a truthy value in the page.
	bool waitScript(const QString& body, int timeoutMs = kPageWaitMs)
	{
		return waitFor([&]() {
			const WebDriverResult result = script(body);
			const QJsonValue v = result.value;
			return result.ok && !v.isNull() && !v.isUndefined() && v != QJsonValue(false) && v != QJsonValue(0)
				&& v != QJsonValue(QString());
		}, timeoutMs);
	}

	// The element a CSS selector finds first, waiting for it; empty when none comes.
	QString find(const QString& css, int timeoutMs = kPageWaitMs)
	{
		QString id;
		waitFor([&]() {
			const WebDriverResult found =
				command("POST", "/element", QJsonObject{ { "using", "css selector" }, { "value", css } });
			if (found.ok)
				id = elementId(found.value);
			return !id.isEmpty();
		}, timeoutMs);
		return id;
	}

	// The first visible element whose text (trimmed) equals `text` among those `css` finds.
	QString findText(const QString& css, const QString& text, int timeoutMs = kPageWaitMs)
	{
		QString id;
		waitFor([&]() {
			const WebDriverResult found = script(QStringLiteral("return (%1) || null;").arg(kByText), QJsonArray{ css, text });
			id = found.ok ? elementId(found.value) : QString();
			return !id.isEmpty();
		}, timeoutMs);
		return id;
	}

	// A user's click on the element the selector finds first, once it is
	// there, shown, enabled and has stopped moving; the driver's reason when
	// that does not come in time. A click the driver did not make because
	// the page replaced the element or something covers it is tried again.
	WebDriverResult clickCss(const QString& css, int timeoutMs = kPageWaitMs)
	{
		return clickWhenReady(QStringLiteral("document.querySelector(arguments[0])"), QJsonArray{ css }, css, timeoutMs);
	}

	// The same for the first shown element whose text (trimmed) equals `text`
	// among those `css` finds.
	WebDriverResult clickText(const QString& css, const QString& text, int timeoutMs = kPageWaitMs)
	{
		return clickWhenReady(kByText, QJsonArray{ css, text }, css + QStringLiteral(" \"") + text + '"', timeoutMs);
	}

	// A user's click on this element, as it is now: fails when it is covered,
	// hidden or gone.
	WebDriverResult click(const QString& element)
	{
		return command("POST", QStringLiteral("/element/%1/click").arg(element));
	}

	WebDriverResult type(const QString& element, const QString& text)
	{
		return command("POST", QStringLiteral("/element/%1/value").arg(element), QJsonObject{ { "text", text } });
	}

	// Empties the field the selector finds, once it is shown and enabled, and
	// types the text into it; a field the page replaced meanwhile is found again.
	WebDriverResult fill(const QString& css, const QString& text, int timeoutMs = kPageWaitMs)
	{
		WebDriverResult result{ false, {}, QStringLiteral("no shown, enabled field %1").arg(css) };
		waitFor([&]() {
			const QString element = elementId(ready(QStringLiteral("document.querySelector(arguments[0])"), QJsonArray{ css }).at(0));
			if (element.isEmpty())
				return false;
			result = command("POST", QStringLiteral("/element/%1/clear").arg(element));
			if (result.ok)
				result = type(element, text);
			return result.ok || !pageChanged(result);
		}, timeoutMs);
		return result;
	}

	// The text of the dialog (alert, confirm or prompt) the page shows, once
	// it shows one; empty when none comes.
	QString dialogText(int timeoutMs = kPageWaitMs)
	{
		QString text;
		waitFor([&]() {
			const WebDriverResult shown = command("GET", "/alert/text");
			text = shown.value.toString();
			return shown.ok;
		}, timeoutMs);
		return text;
	}

	// Answers the dialog shown now as a user: types into a prompt when
	// `input` is given, then presses OK (accept) or Cancel.
	WebDriverResult answerDialog(bool accept, const QString& input = QString())
	{
		if (!input.isNull())
		{
			const WebDriverResult typed = command("POST", "/alert/text", QJsonObject{ { "text", input } });
			if (!typed.ok)
				return typed;
		}
		return command("POST", accept ? QStringLiteral("/alert/accept") : QStringLiteral("/alert/dismiss"));
	}

	QString text(const QString& element)
	{
		return command("GET", QStringLiteral("/element/%1/text").arg(element)).value.toString();
	}

	// A PNG of the page as it shows now.
	bool screenshot(const QString& path)
	{
		const WebDriverResult shot = command("GET", "/screenshot");
		if (!shot.ok)
			return false;
		QDir().mkpath(QFileInfo(path).absolutePath());
		QFile file(path);
		return file.open(QIODevice::WriteOnly)
			&& file.write(QByteArray::fromBase64(shot.value.toString().toLatin1())) > 0;
	}

	// The browser's log since the last call: console messages and page errors.
	QJsonArray browserLog()
	{
		return command("POST", "/se/log", QJsonObject{ { "type", "browser" } }).value.toArray();
	}

	// The log entries of level SEVERE (console errors, uncaught exceptions, failed loads).
	QStringList severeLog()
	{
		QStringList severe;
		for (const QJsonValue& entry : browserLog())
		{
			if (entry.toObject().value("level").toString() == QLatin1String("SEVERE"))
				severe.append(entry.toObject().value("message").toString());
		}
		return severe;
	}

	static QString elementId(const QJsonValue& value)
	{
		return value.toObject().value(QStringLiteral("element-6066-11e4-a52e-4f735466cecf")).toString();
	}

private:
	// The first shown element of arguments[0] whose trimmed text is arguments[1].
	static constexpr const char* kByText = "[...document.querySelectorAll(arguments[0])].find(e => e.offsetParent !== null"
										   " && e.textContent.trim() === arguments[1])";

	// The element `locate` (an expression over the arguments) gives, with its
	// box, when a user could use it now: in the page, shown (an option: its
	// list), not disabled; an empty array otherwise.
	QJsonArray ready(const QString& locate, const QJsonArray& args)
	{
		const WebDriverResult found = script(QStringLiteral(
			"const e = %1;"
			"if (!e || !e.isConnected) return [];"
			"const shown = e.closest('select') || e;"
			"const r = shown.getBoundingClientRect();"
			"if (r.width === 0 || r.height === 0 || getComputedStyle(shown).visibility !== 'visible'"
			" || (shown.checkVisibility && !shown.checkVisibility()) || e.matches(':disabled') || shown.matches(':disabled'))"
			" return [];"
			"return [e, [r.x, r.y, r.width, r.height].join(' ')];").arg(locate), args);
		return found.ok ? found.value.toArray() : QJsonArray();
	}

	// The driver's refusals that leave the page untouched while it changes:
	// the element was replaced, is covered (a message over it) or not usable yet.
	static bool pageChanged(const WebDriverResult& result)
	{
		return result.error.startsWith(QLatin1String("stale element reference"))
			|| result.error.startsWith(QLatin1String("element click intercepted"))
			|| result.error.startsWith(QLatin1String("element not interactable"))
			|| result.error.startsWith(QLatin1String("no such element"));
	}

	WebDriverResult clickWhenReady(const QString& locate, const QJsonArray& args, const QString& what, int timeoutMs)
	{
		WebDriverResult result{ false, {}, QStringLiteral("no shown, enabled, resting element %1").arg(what) };
		QJsonArray before;
		waitFor([&]() {
			const QJsonArray now = ready(locate, args);
			// resting: the same element at the same place in two looks in a row
			const bool resting = !now.isEmpty() && now == before;
			before = now;
			if (!resting)
				return false;
			result = click(elementId(now.at(0)));
			before = QJsonArray();
			return result.ok || !pageChanged(result);
		}, timeoutMs);
		return result;
	}

	// A browser starting on a machine busy with other browsers and the
	// sanitizer build can miss the driver's start time once; a second start
	// then goes through, with a profile of its own (the browser that failed
	// may still hold the first one's lock).
	void startSession()
	{
		for (int attempt = 0; attempt < 2 && _session.isEmpty(); ++attempt)
		{
			const QJsonArray args{ "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
				"--disable-background-networking", "--disable-component-update", "--disable-sync",
				"--disable-default-apps", "--disable-extensions", "--password-store=basic", "--hide-scrollbars",
				"--force-color-profile=srgb", QStringLiteral("--user-data-dir=%1/%2").arg(_profile.path()).arg(_profiles++),
				QStringLiteral("--window-size=%1,%2").arg(_width).arg(_height) };
			const QJsonObject capabilities{ { "browserName", "chrome" },
				{ "goog:chromeOptions", QJsonObject{ { "binary", kChromium }, { "args", args } } },
				{ "goog:loggingPrefs", QJsonObject{ { "browser", "ALL" } } } };
			const WebDriverResult session = call("POST", QStringLiteral("/session"),
				QJsonObject{ { "capabilities", QJsonObject{ { "alwaysMatch", capabilities } } } });
			_session = session.value.toObject().value("sessionId").toString();
			_startError = session.error;
		}
		if (!_session.isEmpty())
			setViewport(_width, _height);
	}

	QString sessionPath(const QString& path) const { return QStringLiteral("/session/") + _session + path; }

	WebDriverResult call(const char* method, const QString& path, const QJsonObject& body = QJsonObject())
	{
		QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path)));
		request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
		request.setTransferTimeout(120000);
		const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
		std::unique_ptr<QNetworkReply> reply(
			QByteArray(method) == "GET" || QByteArray(method) == "DELETE"
				? _network.sendCustomRequest(request, method)
				: _network.sendCustomRequest(request, method, payload));
		waitFor([&reply]() { return reply->isFinished(); }, 180000);
		WebDriverResult result;
		const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
		result.value = answer.value("value");
		const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
		result.ok = reply->isFinished() && status == 200;
		if (!result.ok)
		{
			const QJsonObject error = result.value.toObject();
			result.error = error.value("error").toString() + ": " + error.value("message").toString().section('\n', 0, 0);
			if (result.error == QLatin1String(": "))
				result.error = reply->errorString();
		}
		return result;
	}

	QTemporaryDir _profile;
	PeerProcess _driver;
	quint16 _port = 0;
	QNetworkAccessManager _network;
	int _width;
	int _height;
	int _profiles = 0;
	QString _session;
	QString _startError;
	// whether a page of this session has loaded
	bool _loaded = false;
};

} // namespace testsupport
