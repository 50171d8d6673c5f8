// The LED device base: refresh and retry timers, manual mode, blink,
// statistics, switching and the masked configuration line.

#include "LedTestSupport.h"

#include <led-drivers/LedDevice.h>
#include <utils/GlobalSignals.h>
#include <utils/UptimeClock.h>

#include <common/TestClock.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>

namespace {

// A driver that records every frame it is given.
class RecordingDevice : public LedDevice
{
public:
	explicit RecordingDevice(const QJsonObject& config)
		: LedDevice(config)
	{
	}

	std::vector<std::vector<ColorRgb>> writes;
	int powerOffCalls = 0;
	int identifyCalls = 0;
	bool failOpen = false;
	int openRetryInterval = 20;

	QTimer* refreshTimer() const { return _refreshTimer; }
	QTimer* retryTimer() const { return _retryTimer; }
	Statistics& stats() { return _computeStats; }
	int blinkIndex() const { return _blinkIndex; }
	bool isOn() const { return _isOn; }
	bool isReady() const { return _isDeviceReady; }
	bool isInError() const { return _isDeviceInError; }
	void setMaxRetry(int maxRetry) { _maxRetry = maxRetry; }
	void setInfoSuffix(const QString& suffix) { _infoSuffix = suffix; }

	using LedDevice::setInError;
	using LedDevice::setupRetry;
	using LedDevice::writeBlack;

	void identify(const QJsonObject&) override { ++identifyCalls; }

protected:
	int open() override
	{
		if (failOpen)
		{
			setInError("open failed");
			setupRetry(openRetryInterval);
			return -1;
		}
		return LedDevice::open();
	}

	int write(const std::vector<ColorRgb>& ledValues) override
	{
		writes.push_back(ledValues);
		return 0;
	}

	bool powerOff() override
	{
		++powerOffCalls;
		return LedDevice::powerOff();
	}
};

QJsonObject deviceConfig(int ledCount, int refreshTime = 0)
{
	QJsonObject config;
	config["type"] = "recording";
	config["currentLedCount"] = ledCount;
	config["refreshTime"] = refreshTime;
	return config;
}

std::vector<ColorRgb> solid(int count, ColorRgb color)
{
	return std::vector<ColorRgb>(static_cast<size_t>(count), color);
}

} // namespace

class LedDeviceBase : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSignals::registerMetaTypes(); }
};

TEST_F(LedDeviceBase, RefreshIntervalPrecedence)
{
	struct Case
	{
		int forced, smoothing, user, expected;
		const char* warning;
	} cases[] = {
		{ 50, 0, 100, 50, "Ignoring user LED refresh rate. Forcing device specific refresh rate = 20.00 Hz" },
		{ 50, 20, 0, 50, nullptr },
		{ 0, 20, 0, 20, nullptr },
		{ 0, 20, 100, 20, "Ignoring user LED refresh rate. Forcing smoothing refresh rate = 50.00 Hz" },
		{ 0, 0, 100, 100, nullptr },
		{ 0, 0, -100, 0, nullptr },
		{ 0, 0, 0, 0, nullptr },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.forced << "/" << c.smoothing << "/" << c.user);
		QJsonObject config = deviceConfig(3, c.user);
		config["forcedRefreshTime"] = c.forced;
		config["smoothingRefreshTime"] = c.smoothing;
		RecordingDevice device(config);
		LogRecorder log("LEDDEVICE_RECORDING", Logger::WARNING);

		device.start();
		ASSERT_TRUE(device.componentState());
		EXPECT_EQ(device.getRefreshTime(), c.expected);
		EXPECT_EQ(device.refreshTimer() != nullptr, c.expected > 0);
		if (device.refreshTimer() != nullptr)
		{
			EXPECT_EQ(device.refreshTimer()->interval(), c.expected);
		}
		EXPECT_EQ(device.hasLedClock(), c.forced);
		if (c.warning != nullptr)
		{
			EXPECT_TRUE(log.contains(c.warning)) << log.lines().join("\n").toStdString();
		}
		else
		{
			EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
		}
	}
}

TEST_F(LedDeviceBase, SmoothingIntervalDrivesTheClock)
{
	QJsonObject config = deviceConfig(3);
	config["smoothingRefreshTime"] = 10;
	RecordingDevice device(config);
	QSignalSpy clockSpy(&device, &LedDevice::SignalSmoothingClockTick);
	device.start();

	// The timer drives smoothing's clock, not the device's own rewrite.
	ASSERT_TRUE(testsupport::waitFor([&]() { return !clockSpy.isEmpty(); })) << "no smoothing clock tick";
	EXPECT_TRUE(device.writes.empty());

	// The same interval again leaves the timer alone.
	QTimer* timer = device.refreshTimer();
	device.smoothingRestarted(10);
	EXPECT_EQ(device.refreshTimer(), timer);

	// Smoothing off and a user interval: the timer rewrites the last frame itself.
	device.updateLeds(solid(3, ColorRgb::RED));
	QJsonObject userConfig = deviceConfig(3, 10);
	RecordingDevice userDevice(userConfig);
	userDevice.start();
	userDevice.smoothingRestarted(20);
	ASSERT_NE(userDevice.refreshTimer(), nullptr);
	EXPECT_EQ(userDevice.getRefreshTime(), 20);
	QSignalSpy userClockSpy(&userDevice, &LedDevice::SignalSmoothingClockTick);
	userDevice.smoothingRestarted(0);
	EXPECT_EQ(userDevice.getRefreshTime(), 10);
	userDevice.updateLeds(solid(3, ColorRgb::GREEN));
	const size_t before = userDevice.writes.size();
	ASSERT_TRUE(testsupport::waitFor([&]() { return userDevice.writes.size() >= before + 3; }))
		<< "the refresh timer rewrote the frame " << userDevice.writes.size() - before << " times";
	EXPECT_EQ(userClockSpy.count(), 0);
	EXPECT_EQ(userDevice.writes.back(), solid(3, ColorRgb::GREEN));

	// Smoothing off and no user interval: no timer at all.
	device.smoothingRestarted(0);
	EXPECT_EQ(device.refreshTimer(), nullptr);
	EXPECT_EQ(device.getRefreshTime(), 0);
}

TEST_F(LedDeviceBase, ManualModeWritesOnceAndCountsDroppedFrames)
{
	// Past the program's first minute, in which every frame would restart the
	// statistics window.
	testsupport::TestClock clock(120000);
	RecordingDevice device(deviceConfig(2));
	device.start();
	ASSERT_TRUE(device.componentState());

	device.updateLeds(solid(2, ColorRgb::RED));
	device.updateLeds(solid(2, ColorRgb::GREEN));
	device.updateLeds(solid(2, ColorRgb::BLUE));
	EXPECT_TRUE(device.writes.empty());

	QCoreApplication::processEvents();
	ASSERT_EQ(device.writes.size(), 1u);
	EXPECT_EQ(device.writes[0], solid(2, ColorRgb::BLUE));
	EXPECT_EQ(device.stats().droppedFrames, 2);
	EXPECT_EQ(device.stats().frames, 1);

	// A frame that arrives while the device is off is neither stored nor written.
	device.disable();
	device.writes.clear();
	device.updateLeds(solid(2, ColorRgb::WHITE));
	QCoreApplication::processEvents();
	EXPECT_TRUE(device.writes.empty());

	// After enabling again the next frame goes out as usual.
	device.enable();
	device.updateLeds(solid(2, ColorRgb::YELLOW));
	QCoreApplication::processEvents();
	ASSERT_EQ(device.writes.size(), 1u);
	EXPECT_EQ(device.writes[0], solid(2, ColorRgb::YELLOW));
}

TEST_F(LedDeviceBase, BlinkColoursFollowTheElapsedTime)
{
	testsupport::TestClock clock;
	RecordingDevice device(deviceConfig(10));
	device.start();
	const std::vector<ColorRgb> frame = solid(10, ColorRgb::WHITE);
	device.updateLeds(frame);
	QCoreApplication::processEvents();
	device.writes.clear();

	QJsonObject params;
	params["blinkIndex"] = 5;
	const int64_t start = clock.now();
	device.blinking(params);

	// The blink writes at once: red on LED 5, black elsewhere. Then each colour
	// lasts 1.5 s, and the frame comes back once 4.5 s are over.
	std::vector<ColorRgb> expected = solid(10, ColorRgb::BLACK);
	expected[5] = ColorRgb::RED;
	ASSERT_EQ(device.writes.size(), 1u);
	EXPECT_EQ(device.writes[0], expected);

	struct Step
	{
		int64_t age;
		ColorRgb color;
		bool ended;
	} steps[] = {
		{ 1499, ColorRgb::RED, false },
		{ 1500, ColorRgb::GREEN, false },
		{ 2999, ColorRgb::GREEN, false },
		{ 3000, ColorRgb::BLUE, false },
		{ 4500, ColorRgb::BLUE, false },
		{ 4501, ColorRgb::WHITE, true },
	};
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.age);
		clock.set(start + step.age);
		device.writes.clear();
		device.updateLeds(frame);
		QCoreApplication::processEvents();
		ASSERT_EQ(device.writes.size(), 1u);
		if (step.ended)
		{
			EXPECT_EQ(device.writes[0], frame);
			EXPECT_EQ(device.blinkIndex(), -1);
		}
		else
		{
			expected[5] = step.color;
			EXPECT_EQ(device.writes[0], expected);
		}
	}

	// An index beyond the device's LEDs is refused with the reason; nothing is written.
	params["blinkIndex"] = 10;
	device.writes.clear();
	EXPECT_EQ(device.blinking(params), "LED 10 is not one of the 10 LEDs of the device");
	EXPECT_TRUE(device.writes.empty());
	EXPECT_EQ(device.blinkIndex(), -1);

	// No index, or -1: the device identifies itself instead.
	EXPECT_EQ(device.blinking(QJsonObject()), QString());
	params["blinkIndex"] = -1;
	device.blinking(params);
	EXPECT_EQ(device.identifyCalls, 2);
}

// A device switched off is switched on for the blink alone: nothing is
// announced, only the blinking LED lights (never the frame it showed before
// it went off), and the blink's end leaves it dark and off. Switched on
// meanwhile it stays on, and says so. One that cannot be switched on says
// why, and no retry is left behind that was not there.
TEST_F(LedDeviceBase, BlinkOfADeviceThatIsOff)
{
	testsupport::TestClock clock;
	RecordingDevice device(deviceConfig(4));
	device.start();
	device.updateLeds(solid(4, ColorRgb::WHITE));
	QCoreApplication::processEvents();
	device.disable();
	device.writes.clear();
	QSignalSpy states(&device, &LedDevice::SignalEnableStateChanged);

	const QJsonObject params{ { "blinkIndex", 1 } };
	const std::vector<ColorRgb> red{ ColorRgb::BLACK, ColorRgb::RED, ColorRgb::BLACK, ColorRgb::BLACK };
	EXPECT_EQ(device.blinking(params), QString());
	ASSERT_FALSE(device.writes.empty());
	EXPECT_EQ(device.writes.back(), red);

	clock.advance(4501);
	ASSERT_TRUE(testsupport::waitFor([&]() { return !device.componentState(); })) << "the blink did not end";
	EXPECT_TRUE(states.isEmpty()) << "the blink announced a switch";
	EXPECT_EQ(device.writes.back(), solid(4, ColorRgb::BLACK));
	for (const std::vector<ColorRgb>& frame : device.writes)
		EXPECT_TRUE(frame == red || frame == solid(4, ColorRgb::BLACK)) << "a frame of other colours";

	// switched on during a blink: on for good
	EXPECT_EQ(device.blinking(params), QString());
	device.enable();
	ASSERT_EQ(states.size(), 1);
	EXPECT_TRUE(states.at(0).at(0).toBool());
	EXPECT_TRUE(device.componentState());
	// and switched off on request meanwhile: the blink ends with it
	device.disable();
	EXPECT_EQ(device.blinkIndex(), -1);
	ASSERT_EQ(states.size(), 2);
	EXPECT_FALSE(states.at(1).at(0).toBool());

	device.failOpen = true;
	device.openRetryInterval = 60000;
	EXPECT_EQ(device.blinking(params), "The LED device is not ready: the LED cannot blink");
	EXPECT_EQ(device.retryTimer(), nullptr);
	EXPECT_EQ(device.blinkIndex(), -1);
}

TEST_F(LedDeviceBase, StatisticsReportOnlyForAboutOneMinute)
{
	QJsonObject config = deviceConfig(1);
	RecordingDevice device(config);
	device.setInstanceIndex(3);
	device.setInfoSuffix(" (x)");
	device.start();

	QList<PerformanceReport> reports;
	const auto connection = QObject::connect(GlobalSignals::getInstance(),
		&GlobalSignals::SignalPerformanceNewReport, [&reports](const PerformanceReport& report) {
			reports.append(report);
		});

	// The window's token is never the current one: each case starts a new minute.
	struct Case
	{
		int64_t windowAge;
		bool reported;
	} cases[] = { { 62000, true }, { 30000, false }, { 70000, false } };
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.windowAge);
		reports.clear();
		device.stats().token = PerformanceReport::currentToken() + 7;
		device.stats().startTime = UptimeClock::now() - c.windowAge;
		device.stats().frames = 1240;
		device.stats().incomingFrames = 1300;
		device.stats().droppedFrames = 60;
		device.updateLeds(solid(1, ColorRgb::RED));

		ASSERT_EQ(reports.size(), c.reported ? 1 : 0);
		if (c.reported)
		{
			const PerformanceReport& report = reports[0];
			EXPECT_EQ(report.type, orvexium::PerformanceReportType::LED);
			EXPECT_EQ(report.id, 3);
			EXPECT_EQ(report.name, "recording (x)");
			EXPECT_EQ(report.token, PerformanceReport::currentToken());
			EXPECT_NEAR(report.param1, 1240 / 62.0, 0.1);
			EXPECT_EQ(report.param2, 1240);
			EXPECT_EQ(report.param3, 1300);
			EXPECT_EQ(report.param4, 60);
		}
		// The window restarts either way.
		EXPECT_EQ(device.stats().frames, 0);
		EXPECT_EQ(device.stats().incomingFrames, 1);
		EXPECT_EQ(device.stats().token, PerformanceReport::currentToken());
	}
	QObject::disconnect(connection);
}

TEST_F(LedDeviceBase, RetryReopensAfterAFailedOpen)
{
	RecordingDevice device(deviceConfig(2));
	device.failOpen = true;
	QSignalSpy enableSpy(&device, &LedDevice::SignalEnableStateChanged);
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(device.isInError());
	ASSERT_NE(device.retryTimer(), nullptr);

	device.failOpen = false;
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); })) << "the retry did not reopen";
	EXPECT_FALSE(device.isInError());
	EXPECT_EQ(device.retryTimer(), nullptr);
	ASSERT_GE(enableSpy.count(), 2);
	EXPECT_FALSE(enableSpy.first().at(0).toBool());
	EXPECT_TRUE(enableSpy.last().at(0).toBool());
}

TEST_F(LedDeviceBase, RetryGivesUpAfterTheLimit)
{
	RecordingDevice device(deviceConfig(2));
	device.failOpen = true;
	device.setMaxRetry(2);
	LogRecorder log("LEDDEVICE_RECORDING", Logger::WARNING);
	device.start();

	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains("The LED device is not ready... give up."); }))
		<< log.lines().join("\n").toStdString();
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/2)."));
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 2/2)."));
	EXPECT_FALSE(log.contains("try 3/2"));
	EXPECT_EQ(device.retryTimer(), nullptr);
	EXPECT_FALSE(device.componentState());
}

TEST_F(LedDeviceBase, PausedRetryResumesWithTheFirstSavedInterval)
{
	RecordingDevice device(deviceConfig(2));
	device.failOpen = true;
	device.openRetryInterval = 60000;
	device.start();
	ASSERT_NE(device.retryTimer(), nullptr);

	device.pauseRetryTimer(true);
	EXPECT_EQ(device.retryTimer(), nullptr);
	device.pauseRetryTimer(true);

	device.pauseRetryTimer(false);
	ASSERT_NE(device.retryTimer(), nullptr);
	EXPECT_EQ(device.retryTimer()->interval(), 60000);
	QTimer* resumed = device.retryTimer();

	// Nothing saved any more: a second resume changes nothing.
	device.pauseRetryTimer(false);
	EXPECT_EQ(device.retryTimer(), resumed);

	// A device that came on during the pause gets no retry timer back.
	device.pauseRetryTimer(true);
	device.failOpen = false;
	device.enable();
	ASSERT_TRUE(device.isOn());
	device.pauseRetryTimer(false);
	EXPECT_EQ(device.retryTimer(), nullptr);
}

// A device switched off or stopped while it fails is not brought back by its
// retries, and a failure it reports then starts none; switched on again, it
// retries as before.
TEST_F(LedDeviceBase, NoRetryForADeviceSwitchedOffOrStopped)
{
	RecordingDevice device(deviceConfig(2));
	device.failOpen = true;
	device.start();
	ASSERT_NE(device.retryTimer(), nullptr);

	device.disable();
	EXPECT_EQ(device.retryTimer(), nullptr);
	device.setupRetry(20);
	EXPECT_EQ(device.retryTimer(), nullptr);

	device.enable();
	ASSERT_NE(device.retryTimer(), nullptr);
	device.stop();
	device.setupRetry(20);
	EXPECT_EQ(device.retryTimer(), nullptr);
	EXPECT_FALSE(device.componentState());
}

TEST_F(LedDeviceBase, SwitchingAndErrors)
{
	RecordingDevice device(deviceConfig(4));

	// Never switched on, nothing to restore: no power-off.
	EXPECT_TRUE(device.switchOff());
	EXPECT_EQ(device.powerOffCalls, 0);

	QSignalSpy enableSpy(&device, &LedDevice::SignalEnableStateChanged);
	device.start();
	ASSERT_TRUE(device.componentState());
	ASSERT_EQ(enableSpy.count(), 1);

	// Disable switches off with two black frames of the LED count, and closes.
	device.disable();
	EXPECT_FALSE(device.componentState());
	EXPECT_FALSE(device.isReady());
	EXPECT_EQ(device.powerOffCalls, 1);
	ASSERT_EQ(device.writes.size(), 2u);
	EXPECT_EQ(device.writes[0], solid(4, ColorRgb::BLACK));
	ASSERT_EQ(enableSpy.count(), 2);
	EXPECT_FALSE(enableSpy.last().at(0).toBool());

	device.enable();
	ASSERT_TRUE(device.componentState());
	device.setInError("cable pulled");
	EXPECT_FALSE(device.componentState());
	EXPECT_FALSE(device.isOn());
	EXPECT_FALSE(device.isReady());
	EXPECT_TRUE(device.isInError());
	EXPECT_FALSE(enableSpy.last().at(0).toBool());

	// Frames are refused while in error.
	device.writes.clear();
	device.updateLeds(solid(4, ColorRgb::RED));
	QCoreApplication::processEvents();
	EXPECT_TRUE(device.writes.empty());

	EXPECT_EQ(device.writeBlack(0), -1);
}

TEST_F(LedDeviceBase, NegativeLedCountMeansNoLeds)
{
	RecordingDevice device(deviceConfig(-5));
	device.start();
	EXPECT_EQ(device.getLedCount(), 0);
	EXPECT_EQ(device.writeBlack(1), 0);
	ASSERT_EQ(device.writes.size(), 1u);
	EXPECT_TRUE(device.writes[0].empty());
}

TEST_F(LedDeviceBase, ConfigurationLineMasksSecrets)
{
	QJsonObject config = deviceConfig(1);
	config["type"] = "philipshue";
	config["host"] = "192.168.1.2";
	config["username"] = "bridge-user-secret";
	config["clientkey"] = "00112233445566778899AABBCCDDEEFF";
	config["psk"] = "psk-secret";
	config["psk_identity"] = "identity-secret";
	config["token"] = "token-secret";
	config["longLivedAccessToken"] = "hass-secret";
	config["password"] = "pw-secret";
	config["nested"] = QJsonObject{ { "password", "nested-secret" }, { "other", "visible" } };
	config["emptyToken"] = "";

	RecordingDevice device(config);
	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	device.start();

	QString line;
	for (const QString& l : log.lines())
	{
		if (l.startsWith("deviceConfig: ["))
			line = l;
	}
	ASSERT_FALSE(line.isEmpty());
	for (const char* secret : { "bridge-user-secret", "00112233445566778899AABBCCDDEEFF", "psk-secret", "identity-secret",
			 "token-secret", "hass-secret", "pw-secret", "nested-secret" })
		EXPECT_FALSE(line.contains(secret)) << secret;
	EXPECT_TRUE(line.contains("192.168.1.2"));
	EXPECT_TRUE(line.contains("visible"));

	const QJsonObject masked = LedDevice::maskedConfig(config);
	EXPECT_EQ(masked["username"].toString(), "***");
	EXPECT_EQ(masked["nested"].toObject()["password"].toString(), "***");

	// "username" is a secret of the Hue bridge only.
	config["type"] = "zigbee2mqtt";
	EXPECT_EQ(LedDevice::maskedConfig(config)["username"].toString(), "bridge-user-secret");
}

TEST_F(LedDeviceBase, InstanceIndexNamesTheLogger)
{
	RecordingDevice device(deviceConfig(1));
	device.setInstanceIndex(2);
	LogRecorder log("LEDDEVICE2_RECORDING", Logger::INFO);
	device.start();
	EXPECT_TRUE(log.contains("Start LedDevice 'recording'."));
	EXPECT_EQ(device.getInstanceIndex(), 2);
}

TEST_F(LedDeviceBase, BaseDiscoveryAnswers)
{
	RecordingDevice device(deviceConfig(1));
	const QJsonObject discovered = device.discover(QJsonObject());
	EXPECT_EQ(discovered["ledDeviceType"].toString(), "recording");
	EXPECT_TRUE(discovered["devices"].toArray().isEmpty());
	EXPECT_TRUE(device.discoverFirst().isEmpty());
	EXPECT_EQ(device.getProperties(QJsonObject()), QJsonObject({ { "properties", QJsonObject() } }));
}
