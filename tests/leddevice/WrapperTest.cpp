// The LED device wrapper: the driver in its own thread, wired to the instance
// while it is enabled, and the built-in LED-device schemas.

#include "LedTestSupport.h"

#include <base/OrvexiumInstance.h>
#include <base/Smoothing.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <utils/GlobalSignals.h>

#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

QJsonObject fileConfig(const QString& path, int ledCount = 2)
{
	QJsonObject config;
	config["type"] = "file";
	config["output"] = path;
	config["currentLedCount"] = ledCount;
	return config;
}

QStringList readLines(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return {};
	return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The file's lines for a failure message.
std::string linesOf(const QString& path)
{
	return "lines: [" + readLines(path).join(" | ").toStdString() + "]";
}

using testsupport::waitFor;

// The driver's LED clock as the wrapper answers it, from the driver's thread:
// the answer also proves that the driver's thread has run what was queued
// for it before.
int ledClockOf(LedDeviceWrapper& wrapper)
{
	auto clock = std::make_shared<std::atomic<int>>(-1);
	wrapper.hasLedClock([clock](int value) { clock->store(value); });
	EXPECT_TRUE(waitFor([&clock]() { return clock->load() >= 0; })) << "the LED clock was not answered";
	return clock->load();
}

const std::vector<ColorRgb> RED_BLUE{ ColorRgb::RED, ColorRgb::BLUE };

class Wrapper : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSignals::registerMetaTypes(); }

	QTemporaryDir dir;
	QString path = dir.filePath("leds.txt");
	OrvexiumInstance instance{ 4 };
};

} // namespace

TEST_F(Wrapper, DriverRunsInItsThreadAndReceivesTheInstanceFrames)
{
	LogRecorder log("LEDDEVICE4_FILE");
	auto* wrapper = new LedDeviceWrapper(&instance);
	EXPECT_EQ(ledClockOf(*wrapper), 0);
	wrapper->createLedDevice(fileConfig(path), 0, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper->enabled(); })) << "the driver was not enabled";

	emit instance.SignalUpdateLeds(RED_BLUE);
	ASSERT_TRUE(waitFor([&]() { return readLines(path) == QStringList{ " [{255,0,0}{0,0,255}]" }; }))
		<< "the frame did not reach the file; " << linesOf(path);

	// Every line of the driver comes from its own thread.
	const QStringList threads = log.threads();
	ASSERT_FALSE(threads.isEmpty());
	for (const QString& thread : threads)
		EXPECT_EQ(thread, "LedDeviceThread");

	// Releasing the wrapper stops the driver in its thread: two black lines, then the file is closed.
	delete wrapper;
	const QStringList lines = readLines(path);
	ASSERT_EQ(lines.size(), 3);
	EXPECT_EQ(lines[1], " [{0,0,0}{0,0,0}]");
	EXPECT_EQ(lines[2], " [{0,0,0}{0,0,0}]");
	EXPECT_TRUE(log.contains(" Stopped LedDevice 'file'"));
}

TEST_F(Wrapper, ComponentSwitchesReachTheDriver)
{
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(fileConfig(path), 0, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the driver was not enabled";

	// Other components leave the device alone.
	wrapper.handleComponentState(orvexium::Components::SMOOTHING, false);
	wrapper.handleComponentState(orvexium::Components::COLOR, false);
	ledClockOf(wrapper);
	QCoreApplication::processEvents();
	EXPECT_TRUE(wrapper.enabled());

	wrapper.handleComponentState(orvexium::Components::LEDDEVICE, false);
	ASSERT_TRUE(waitFor([&]() { return !wrapper.enabled(); })) << "switching LEDDEVICE off did not disable the driver";
	const qsizetype linesWhenOff = readLines(path).size();

	// While disabled the instance's frames no longer reach the driver.
	emit instance.SignalUpdateLeds(RED_BLUE);
	ledClockOf(wrapper);
	QCoreApplication::processEvents();
	EXPECT_EQ(readLines(path).size(), linesWhenOff);

	wrapper.handleComponentState(orvexium::Components::LEDDEVICE, true);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "switching LEDDEVICE on did not enable the driver";
	// Switched on again the driver reopens the file, and the frame is its first line.
	emit instance.SignalUpdateLeds(RED_BLUE);
	ASSERT_TRUE(waitFor([&]() { return readLines(path) == QStringList{ " [{255,0,0}{0,0,255}]" }; }))
		<< "the frame did not reach the file; " << linesOf(path);
}

TEST_F(Wrapper, DisableOnStartupWaitsForTheComponent)
{
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(fileConfig(path), 0, true);

	// The thread runs (it answers) but the driver is neither initialised nor enabled.
	EXPECT_EQ(ledClockOf(wrapper), 0);
	QCoreApplication::processEvents();
	EXPECT_FALSE(wrapper.enabled());
	EXPECT_FALSE(QFile::exists(path));

	wrapper.handleComponentState(orvexium::Components::LEDDEVICE, true);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "switching LEDDEVICE on did not enable the driver";
	EXPECT_TRUE(QFile::exists(path));
}

TEST_F(Wrapper, InstanceOffPausesTheRetryTimer)
{
	LogRecorder log("LEDDEVICE4_FILE");
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(fileConfig(dir.filePath("missing/leds.txt")), 0, false);
	ASSERT_TRUE(waitFor([&]() { return log.contains("is disabled due to an error"); }))
		<< "the failed open was not reported";

	wrapper.handleComponentState(orvexium::Components::ALL, false);
	ASSERT_TRUE(waitFor([&]() { return log.contains("Saving retryTimer (interval: 3000)"); }))
		<< "the retry timer was not paused";
	wrapper.handleComponentState(orvexium::Components::ALL, true);
	ASSERT_TRUE(waitFor([&]() { return log.contains("Restoring retryTimer (interval: 3000)"); }))
		<< "the retry timer was not resumed";
	EXPECT_FALSE(wrapper.enabled());
}

TEST_F(Wrapper, LedClockAndSmoothingTicks)
{
	std::atomic<int> ticks{ 0 };
	QObject::connect(
		&instance, &OrvexiumInstance::SignalSmoothingClockTick, &instance, [&ticks]() { ++ticks; },
		Qt::DirectConnection);

	QJsonObject config = fileConfig(path);
	config["forcedRefreshTime"] = 25;
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(config, 10, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the driver was not enabled";
	EXPECT_EQ(ledClockOf(wrapper), 25);

	// While enabled, the device's refresh timer drives the instance's smoothing clock.
	EXPECT_TRUE(waitFor([&]() { return ticks.load() >= 3; })) << "smoothing clock ticks: " << ticks.load();
}

TEST_F(Wrapper, ANewConfigurationReplacesTheDriver)
{
	const QString second = dir.filePath("second.txt");
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(fileConfig(path), 0, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the first driver was not enabled";

	wrapper.createLedDevice(fileConfig(second), 0, false);
	// The old driver was switched off and released before the new one started.
	EXPECT_EQ(readLines(path), QStringList({ " [{0,0,0}{0,0,0}]", " [{0,0,0}{0,0,0}]" }));
	ASSERT_TRUE(waitFor([&]() { return QFile::exists(second) && wrapper.enabled(); }))
		<< "the second driver did not open its file";
	emit instance.SignalUpdateLeds(RED_BLUE);
	ASSERT_TRUE(waitFor([&]() { return readLines(second) == QStringList{ " [{255,0,0}{0,0,255}]" }; }))
		<< "the frame did not reach the second file; " << linesOf(second);
}

// A save of a new LED count replaces the driver on the same receiver; the
// new driver numbers its frames on from the old one's. Numbered again from
// the start, its first frame repeats a number the receiver has just seen (a
// driver that showed one colour wrote only one frame): a receiver that puts
// frames together by their number merges the two, one that drops stale
// numbers drops it, and a colour shown once never reaches the LEDs.
TEST_F(Wrapper, AReplacingDriverNumbersItsFramesOnFromTheOldOnes)
{
	struct Case
	{
		const char* type;
		int sequenceAt;
		int firstSequence;
		int headerSize;
	};
	for (const Case& c : { Case{ "udpartnet", 12, 2, 18 }, Case{ "udpe131", 111, 1, 126 } })
	{
		SCOPED_TRACE(c.type);
		UdpPeer peer;
		LedDeviceWrapper wrapper(&instance);
		wrapper.createLedDevice(peer.config(c.type, 4), 0, false);
		ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the first driver was not enabled";
		emit instance.SignalUpdateLeds(std::vector<ColorRgb>(4, ColorRgb::BLACK));
		std::vector<QByteArray> sent = peer.receive(1);
		ASSERT_EQ(sent.size(), 1u) << "the first driver's frame did not come";

		// as the instance does it for a save: the old driver held, then replaced
		wrapper.holdOutput();
		wrapper.createLedDevice(peer.config(c.type, 32), 0, false);
		ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the second driver was not enabled";
		emit instance.SignalUpdateLeds(std::vector<ColorRgb>(32, ColorRgb::BLUE));
		for (const QByteArray& datagram : peer.receive(1))
			sent.push_back(datagram);
		const auto rest = peer.receiveUpToMarker();
		ASSERT_TRUE(rest.has_value()) << "the marker datagram did not arrive";
		sent.insert(sent.end(), rest->begin(), rest->end());

		ASSERT_EQ(sent.size(), 2u) << "one frame of each driver, nothing else";
		EXPECT_EQ(sent.back().size(), c.headerSize + 96) << "the second frame is not the 32 LEDs";
		EXPECT_EQ(uint8_t(sent[0].at(c.sequenceAt)), c.firstSequence);
		EXPECT_EQ(uint8_t(sent[1].at(c.sequenceAt)), c.firstSequence + 1) << "the new driver numbered its frames anew";
	}
}

// The old driver's thread may be busy when its replacement comes (a write
// to a slow device, a loaded machine): its loop then ends before it has run
// what was queued for it. The hand-over reaches it all the same, and it
// sends no black frame over the LEDs the new driver takes.
TEST_F(Wrapper, ADriverBusyWhenItIsReplacedSendsNoBlack)
{
	UdpPeer peer;
	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(peer.config("udpe131", 4), 0, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the first driver was not enabled";
	emit instance.SignalUpdateLeds(std::vector<ColorRgb>(4, ColorRgb::RED));
	ASSERT_EQ(peer.receive(1).size(), 1u) << "the first driver's frame did not come";

	// the old driver's thread is held busy until the replacement has been
	// asked for (and a moment more, for it to reach the old driver's loop)
	std::atomic<bool> replacing{ false };
	std::atomic<bool> busy{ false };
	wrapper.hasLedClock([&](int) {
		busy = true;
		while (!replacing.load())
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	});
	ASSERT_TRUE(waitFor([&]() { return busy.load(); }));
	wrapper.holdOutput();
	replacing = true;
	wrapper.createLedDevice(peer.config("udpe131", 32), 0, false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the second driver was not enabled";
	emit instance.SignalUpdateLeds(std::vector<ColorRgb>(32, ColorRgb::BLUE));
	std::vector<QByteArray> sent = peer.receive(1);
	const auto rest = peer.receiveUpToMarker();
	ASSERT_TRUE(rest.has_value()) << "the marker datagram did not arrive";
	sent.insert(sent.end(), rest->begin(), rest->end());
	ASSERT_EQ(sent.size(), 1u) << "the new driver's frame, nothing of the old one";
	EXPECT_EQ(sent[0].size(), 126 + 96);
}

TEST_F(Wrapper, DeviceClockDrivesSmoothingIntoTheDriver)
{
	// The instance's side of the chain: the device clock ticks smoothing, whose
	// output goes through the instance straight to the driver, all in the LED thread.
	const QJsonObject settings{ { "enable", true }, { "type", "linear" }, { "time_ms", 100 },
		{ "updateFrequency", 50 }, { "lowLightAntiFlickeringTreshold", 0 }, { "lowLightAntiFlickeringValue", 0 },
		{ "lowLightAntiFlickeringTimeout", 0 }, { "continuousOutput", false } };
	auto* smoothing = new Smoothing(QJsonDocument(settings), &instance, 4);
	QObject::connect(&instance, &OrvexiumInstance::SignalSmoothingClockTick, smoothing,
		&Smoothing::SignalMasterClockTick, Qt::DirectConnection);

	LedDeviceWrapper wrapper(&instance);
	wrapper.createLedDevice(fileConfig(path), smoothing->getSuggestedInterval(), false);
	ASSERT_TRUE(waitFor([&]() { return wrapper.enabled(); })) << "the driver was not enabled";

	smoothing->UpdateLedValues(RED_BLUE);
	ASSERT_TRUE(waitFor([&]() {
		const QStringList lines = readLines(path);
		return !lines.isEmpty() && lines.last() == " [{255,0,0}{0,0,255}]";
	})) << "smoothing did not reach the colour in the file; "
		<< linesOf(path);
}

TEST(LedDeviceSchemas, EveryBuiltInSchemaWithTheCommonTitle)
{
	const QJsonObject schemas = LedDeviceWrapper::getLedDeviceSchemas();
	EXPECT_EQ(schemas.size(), 40);
	for (const char* key : { "orvexspi", "file", "udpartnet", "tpm2net", "ws2801", "zigbee2mqtt" })
		EXPECT_TRUE(schemas.contains(key)) << key;
	for (auto it = schemas.begin(); it != schemas.end(); ++it)
	{
		EXPECT_FALSE(it.key().startsWith("schema-")) << it.key().toStdString();
		EXPECT_EQ(it.value().toObject()["title"].toString(), "edt_dev_spec_header_title") << it.key().toStdString();
	}
}
