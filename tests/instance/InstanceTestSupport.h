#pragma once

// Fixture of the instance tests: a fresh settings database whose instance 0
// drives the "file" LED driver into a temporary file, seeded with an identity
// calibration and smoothing off, and an instance started in the test's own
// thread. The frames the instance hands to its LED device are recorded from
// its SignalUpdateLeds.

#include <base/InstanceConfig.h>
#include <base/Muxer.h>
#include <base/OrvexiumInstance.h>
#include <db/DBManager.h>
#include <utils/ColorRgb.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <common/LogLines.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace instance_test {

inline QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

inline QString compact(const QJsonArray& array)
{
	return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// `count` LEDs side by side along the top edge; the numbers in `disabled` are switched off.
inline QJsonArray ledRow(int count, const QList<int>& disabled = {})
{
	QJsonArray leds;
	for (int i = 0; i < count; ++i)
	{
		QJsonObject led{ { "hmin", double(i) / count }, { "hmax", double(i + 1) / count }, { "vmin", 0.0 },
			{ "vmax", 0.2 } };
		if (disabled.contains(i))
			led["disabled"] = true;
		leds.append(led);
	}
	return leds;
}

// One profile for every LED that leaves colours as they are (unless a backlight is given).
inline QJsonObject identityColor(int backlightThreshold = 0)
{
	const QJsonObject profile{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", backlightThreshold },
		{ "backlightColored", false }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "gammaRed", 1.0 },
		{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
	return QJsonObject{ { "imageToLedMappingType", "multicolor_mean" }, { "channelAdjustment", QJsonArray{ profile } } };
}

class InstanceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		GlobalSignals::registerMetaTypes();
		ASSERT_TRUE(_userData.isValid());
		ASSERT_TRUE(QDir().mkpath(_userData.path() + "/db"));
		DBManager::initializeDatabase(QFileInfo(_userData.path() + "/db/orvexium.db"), false);

		// Sections the test does not set keep their defaults.
		seed(settings::device, compact(deviceConfig()));
		seed(settings::leds, compact(ledRow(10)));
		seed(settings::color, compact(identityColor()));
		seed(settings::smoothing, compact(QJsonObject{ { "enable", false } }));
		seed(settings::foregroundEffect, compact(QJsonObject{ { "enable", false } }));
		// No capture input registers itself.
		seed(settings::videoControl, compact(QJsonObject{ { "videoInstanceEnable", false } }));
	}

	void TearDown() override
	{
		_instance.reset();
		// Closes this thread's connection, so the next test opens its own file.
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	QJsonObject deviceConfig(const QJsonObject& extra = {}) const
	{
		QJsonObject device{ { "type", "file" }, { "output", _userData.filePath("leds.txt") }, { "colorOrder", "rgb" } };
		for (auto it = extra.begin(); it != extra.end(); ++it)
			device[it.key()] = it.value();
		return device;
	}

	static void seed(settings::type type, const QString& config)
	{
		InstanceConfig(false, 0).saveSetting(type, config);
	}

	// Builds instance 0 (not started) and records the frames it hands to its LED device.
	OrvexiumInstance& createInstance(bool disableOnStartup = false)
	{
		_instance = std::make_unique<OrvexiumInstance>(0, disableOnStartup, "Test");
		QObject::connect(
			_instance.get(), &OrvexiumInstance::SignalUpdateLeds, _instance.get(),
			[this](const std::vector<ColorRgb>& leds) {
				// With smoothing on, frames come from the LED device thread.
				QMutexLocker lock(&_framesMutex);
				_frames.push_back(leds);
			},
			Qt::DirectConnection);
		_ledDeviceStarted = false;
		_visibleChosen = false;
		QObject::connect(_instance.get(), &OrvexiumInstance::SignalComponentStateChanged, _instance.get(),
			[this](orvexium::Components component, bool on) {
				if (component == orvexium::LEDDEVICE && on)
					_ledDeviceStarted = true;
			});
		QObject::connect(_instance.get(), &OrvexiumInstance::SignalVisiblePriorityChanged, _instance.get(),
			[this](quint8) { _visibleChosen = true; });
		return *_instance;
	}

	// Starts instance 0 and waits until it has settled (see waitUntilSettled).
	OrvexiumInstance& startInstance()
	{
		createInstance(false).start();
		waitUntilSettled();
		return *_instance;
	}

	// Waits until the started instance has settled: its LED device has run,
	// the muxer has chosen the visible input, and the LED device follows that
	// choice. With no source but the black input the instance switches the
	// LED device off again on the muxer's first look (a quarter of a second
	// after the start, or later on a busy machine); a source set afterwards
	// switches it on, and its frames follow once it is on.
	void waitUntilSettled()
	{
		EXPECT_TRUE(testsupport::waitFor([this] {
			const bool source = _instance->getCurrentPriority() != Muxer::LOWEST_PRIORITY;
			return _ledDeviceStarted && _visibleChosen
				&& _instance->isComponentEnabled(orvexium::LEDDEVICE) == (source ? 1 : 0);
		})) << "the instance did not settle: LED device started " << _ledDeviceStarted << ", visible input chosen "
			<< _visibleChosen << ", LED device " << _instance->isComponentEnabled(orvexium::LEDDEVICE)
			<< ", visible priority " << _instance->getCurrentPriority();
	}

	void waitForLedDevice(bool on)
	{
		EXPECT_TRUE(testsupport::waitFor(
			[this, on] { return _instance->isComponentEnabled(orvexium::LEDDEVICE) == (on ? 1 : 0); }))
			<< "LED device not " << (on ? "on" : "off");
	}

	std::vector<std::vector<ColorRgb>> frames() const
	{
		QMutexLocker lock(&_framesMutex);
		return _frames;
	}

	size_t frameCount() const { return frames().size(); }

	std::vector<ColorRgb> lastFrame() const
	{
		QMutexLocker lock(&_framesMutex);
		return _frames.empty() ? std::vector<ColorRgb>() : _frames.back();
	}

	// Waits until the last frame sent to the LED device equals `expected`; the
	// comparison afterwards shows the frame when it never came.
	void expectLastFrame(const std::vector<ColorRgb>& expected)
	{
		if (!testsupport::waitFor([&] { return lastFrame() == expected; }))
		{
			EXPECT_EQ(lastFrame(), expected);
		}
	}

	QTemporaryDir _userData;
	std::unique_ptr<OrvexiumInstance> _instance;
	bool _ledDeviceStarted = false;
	bool _visibleChosen = false;
	mutable QMutex _framesMutex;
	std::vector<std::vector<ColorRgb>> _frames;
};

} // namespace instance_test
