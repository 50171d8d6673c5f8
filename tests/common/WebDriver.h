#pragma once

// A small W3C WebDriver client: Debian's chromedriver on a loopback port,
// driving a headless Chromium with a profile of its own. Every call waits
// with the calling thread's events running (the daemon core in the test
// process answers the page meanwhile). Clicks are the driver's element
// clicks, which hit-test like a user's: a covered or invisible control fails.

#include <common/FreePort.h>
#include <common/WaitFor.h>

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

class WebDriver
{
public:
	static constexpr const char* kChromium = "/usr/bin/chromium";
	static constexpr const char* kChromeDriver = "/usr/bin/chromedriver";

	static bool available() { return QFile::exists(kChromium) && QFile::exists(kChromeDriver); }

	WebDriver(int width = 1366, int height = 900)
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
		});
		const QJsonArray args{ "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
			"--disable-background-networking", "--disable-component-update", "--disable-sync",
			"--disable-default-apps", "--disable-extensions", "--password-store=basic", "--hide-scrollbars",
			"--force-color-profile=srgb", QStringLiteral("--user-data-dir=%1").arg(_profile.path()),
			QStringLiteral("--window-size=%1,%2").arg(width).arg(height) };
		const QJsonObject capabilities{ { "browserName", "chrome" },
			{ "goog:chromeOptions", QJsonObject{ { "binary", kChromium }, { "args", args } } },
			{ "goog:loggingPrefs", QJsonObject{ { "browser", "ALL" } } } };
		const WebDriverResult session = call("POST", QStringLiteral("/session"),
			QJsonObject{ { "capabilities", QJsonObject{ { "alwaysMatch", capabilities } } } });
		_session = session.value.toObject().value("sessionId").toString();
		_startError = session.error;
		if (!_session.isEmpty())
			setViewport(width, height);
	}

	~WebDriver()
	{
		if (!_session.isEmpty())
			call("DELETE", sessionPath(QString()));
		_driver.terminate();
		if (!_driver.waitForFinished(5000))
			_driver.kill();
		_driver.waitForFinished(5000);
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

	bool go(const QString& url) { return command("POST", "/url", QJsonObject{ { "url", url } }).ok; }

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
	bool waitScript(const QString& body, int timeoutMs = kWaitMs)
	{
		return waitFor([&]() {
			const WebDriverResult result = script(body);
			const QJsonValue v = result.value;
			return result.ok && !v.isNull() && !v.isUndefined() && v != QJsonValue(false) && v != QJsonValue(0)
				&& v != QJsonValue(QString());
		}, timeoutMs);
	}

	// The element a CSS selector finds first, waiting for it; empty when none comes.
	QString find(const QString& css, int timeoutMs = kWaitMs)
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
	QString findText(const QString& css, const QString& text, int timeoutMs = kWaitMs)
	{
		QString id;
		waitFor([&]() {
			const WebDriverResult found = script(QStringLiteral(
				"const want = arguments[1];"
				"return [...document.querySelectorAll(arguments[0])].find(e => e.offsetParent !== null"
				" && e.textContent.trim() === want) || null;"), QJsonArray{ css, text });
			id = found.ok ? elementId(found.value) : QString();
			return !id.isEmpty();
		}, timeoutMs);
		return id;
	}

	// A user's click on the element; the driver's error when it is covered or hidden.
	WebDriverResult click(const QString& element)
	{
		return command("POST", QStringLiteral("/element/%1/click").arg(element));
	}

	// Clicks the element the selector finds; false (with the reason) when it cannot.
	WebDriverResult clickCss(const QString& css)
	{
		const QString element = find(css);
		if (element.isEmpty())
			return WebDriverResult{ false, {}, QStringLiteral("no element %1").arg(css) };
		return click(element);
	}

	WebDriverResult type(const QString& element, const QString& text)
	{
		return command("POST", QStringLiteral("/element/%1/value").arg(element), QJsonObject{ { "text", text } });
	}

	// Empties a field and types the text into it.
	WebDriverResult fill(const QString& css, const QString& text)
	{
		const QString element = find(css);
		if (element.isEmpty())
			return WebDriverResult{ false, {}, QStringLiteral("no element %1").arg(css) };
		command("POST", QStringLiteral("/element/%1/clear").arg(element));
		return type(element, text);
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
	QProcess _driver;
	quint16 _port = 0;
	QNetworkAccessManager _network;
	QString _session;
	QString _startError;
};

} // namespace testsupport
