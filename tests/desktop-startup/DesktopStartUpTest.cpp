// The daemon builds the desktop grabber at start: with an X server the LEDs
// of instance 0 follow the root window, also when the server comes up only
// after the daemon; without a display the daemon says so once and starts all
// the same.

#include <gtest/gtest.h>

#include <common/FreePort.h>
#include <common/LogSpy.h>
#include <common/WaitFor.h>
#include <common/XvfbServer.h>

#include <base/InstanceConfig.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <grabber/GrabberHelper.h>
#include <grabber/SystemWrapper.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

using testsupport::LogSpy;
using testsupport::waitFor;
using testsupport::XDrawing;
using testsupport::XvfbServer;

QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A daemon in this process over a new user data directory whose instance 0
// writes its LED colours to a file and takes the desktop picture.
class DesktopDaemon
{
public:
	DesktopDaemon()
	{
		qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, "first-password-1");
		GlobalSignals::registerMetaTypes();
		QDir(_dir.path()).mkpath(QStringLiteral("db"));
		DBManager::initializeDatabase(QFileInfo(_dir.filePath(QStringLiteral("db/orvexium.db"))), false);
		jsonPort = testsupport::freePort();
		{
			InstanceConfig global(true, 0);
			global.saveSetting(settings::jsonServer, compact({ { "port", jsonPort } }));
			InstanceConfig config(false, 0);
			config.saveSetting(settings::device, compact({ { "type", "file" }, { "output", ledFile() } }));
			config.saveSetting(settings::systemControl,
				compact({ { "systemInstanceEnable", true }, { "systemInstancePriority", 245 }, { "cecControl", false } }));
			config.saveSetting(settings::foregroundEffect, compact({ { "enable", false } }));
			config.saveSetting(settings::backgroundEffect, compact({ { "enable", false } }));
		}
		daemon = std::make_unique<OrvexiumDaemon>(_dir.path(), nullptr, false);
	}

	~DesktopDaemon()
	{
		daemon->freeObjects();
		daemon.reset();
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	QString ledFile() const { return _dir.filePath(QStringLiteral("leds.txt")); }

	// The last LED frame the file holds: "[{r,g,b}{r,g,b}...]".
	QString lastLeds() const
	{
		QFile file(ledFile());
		if (!file.open(QIODevice::ReadOnly))
			return QString();
		const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
		return lines.isEmpty() ? QString() : lines.last().trimmed();
	}

	// Waits until every LED of the last frame shows `color` (the colour
	// calibration may move a channel by a step or two).
	bool ledsShow(ColorRgb color)
	{
		return waitFor([&]() {
			const QString frame = lastLeds();
			static const QRegularExpression led(QStringLiteral("\\{(\\d+),(\\d+),(\\d+)\\}"));
			int leds = 0;
			for (auto match = led.globalMatch(frame); match.hasNext(); ++leds)
			{
				const QRegularExpressionMatch m = match.next();
				const int channels[] = { m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt() };
				const int wanted[] = { color.red, color.green, color.blue };
				for (int i = 0; i < 3; ++i)
					if (std::abs(channels[i] - wanted[i]) > 2)
						return false;
			}
			return leds > 0;
		});
	}

	std::shared_ptr<GrabberHelper> systemGrabber()
	{
		std::shared_ptr<GrabberHelper> helper;
		daemon->getSystemGrabber(helper);
		return helper;
	}

	// True once the JSON server answers: the daemon has started its
	// network services, which it does after both grabbers were built.
	bool servicesAnswer()
	{
		QTcpSocket socket;
		socket.connectToHost(QHostAddress::LocalHost, jsonPort);
		if (!waitFor([&]() { return socket.state() == QAbstractSocket::ConnectedState; }))
			return false;
		socket.write("{\"command\":\"serverinfo\",\"tan\":1}\n");
		return waitFor([&]() { return socket.canReadLine(); });
	}

	quint16 jsonPort = 0;
	std::unique_ptr<OrvexiumDaemon> daemon;

private:
	QTemporaryDir _dir;
};

} // namespace

// Instance 0 with desktop capture on: the LEDs show what is drawn on the
// root window. The grabber is built once.
TEST(DesktopStartUp, LedsFollowTheRootWindow)
{
	if (!XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	XvfbServer server;
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	qputenv("DISPLAY", server.display().toLatin1());
	qunsetenv("WAYLAND_DISPLAY");
	XDrawing drawing(server.display());
	ASSERT_TRUE(drawing.ok());
	drawing.fill(QRect(0, 0, 1280, 720), ColorRgb(255, 0, 0));

	DesktopDaemon daemon;
	ASSERT_TRUE(daemon.ledsShow(ColorRgb(255, 0, 0))) << daemon.lastLeds().left(200).toStdString();
	drawing.fill(QRect(0, 0, 1280, 720), ColorRgb(0, 0, 255));
	ASSERT_TRUE(daemon.ledsShow(ColorRgb(0, 0, 255))) << daemon.lastLeds().left(200).toStdString();

	const std::shared_ptr<GrabberHelper> helper = daemon.systemGrabber();
	ASSERT_NE(helper, nullptr);
	SystemWrapper* wrapper = helper->systemWrapper();
	ASSERT_NE(wrapper, nullptr);
	// Asked in the wrapper's thread, as the API does.
	QJsonObject info;
	QMetaObject::invokeMethod(wrapper, [&]() { info = wrapper->getJsonInfo(); }, Qt::BlockingQueuedConnection);
	EXPECT_EQ(info, QJsonObject({ { "device", "DirectX11" }, { "modes", QJsonArray{ "screen|X11 screen 0" } } }));

	daemon.daemon->settingsChangedHandler(settings::systemGrabber, QJsonDocument(QJsonObject{ { "device", "auto" } }));
	EXPECT_EQ(daemon.systemGrabber(), helper);
	EXPECT_TRUE(daemon.servicesAnswer());
}

// DISPLAY names a display whose server is not up yet (a daemon started
// before the desktop session): the grabber is kept and tries again until the
// server answers, and the LEDs then follow the root window without a restart.
TEST(DesktopStartUp, DisplayThatComesUpLaterIsFollowed)
{
	if (!XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	const int number = XvfbServer::privateDisplays() + 3;
	const QString display = QStringLiteral(":%1").arg(number);
	qputenv("DISPLAY", display.toLatin1());
	qunsetenv("WAYLAND_DISPLAY");
	LogSpy log({ QStringLiteral("DAEMON"), QStringLiteral("DX11_SYSTEM:AUTO") });

	DesktopDaemon daemon;
	ASSERT_TRUE(waitFor([&]() { return log.contains(QStringLiteral("The device is temporarily unavailable. Will try in 5 seconds again.")); }))
		<< log.lines().join('\n').toStdString();

	EXPECT_EQ(log.count(QStringLiteral("The system doesn't support the DirectX11 system grabber")), 0);
	const std::shared_ptr<GrabberHelper> helper = daemon.systemGrabber();
	ASSERT_NE(helper, nullptr);
	EXPECT_NE(helper->systemWrapper(), nullptr);

	XvfbServer server(1280, 720, 24, {}, number);
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	if (server.display() != display)
		GTEST_SKIP() << "display " << display.toStdString() << " is taken by another server";
	XDrawing drawing(server.display());
	ASSERT_TRUE(drawing.ok());
	drawing.fill(QRect(0, 0, 1280, 720), ColorRgb(0, 255, 0));

	EXPECT_TRUE(daemon.ledsShow(ColorRgb(0, 255, 0))) << daemon.lastLeds().left(200).toStdString();
	EXPECT_EQ(daemon.systemGrabber(), helper);
	// the outage was said once, however often the display was tried, and its end too
	EXPECT_EQ(log.count(QStringLiteral("The device is temporarily unavailable. Will try in 5 seconds again.")), 1);
	EXPECT_EQ(log.lines().filter(QStringLiteral("is back: capture resumes")).size(), 1);
}

// No display: one warning, a holder without grabber, and start-up goes on to
// the network services.
TEST(DesktopStartUp, WithoutDisplayTheDaemonWarnsOnceAndRuns)
{
	qunsetenv("DISPLAY");
	qunsetenv("WAYLAND_DISPLAY");
	LogSpy log({ QStringLiteral("DAEMON") });

	DesktopDaemon daemon;
	ASSERT_TRUE(daemon.servicesAnswer());
	const std::shared_ptr<GrabberHelper> helper = daemon.systemGrabber();
	ASSERT_NE(helper, nullptr);
	EXPECT_EQ(helper->systemWrapper(), nullptr);
	EXPECT_EQ(log.count(QStringLiteral("The system doesn't support the DirectX11 system grabber")), 1);
}
