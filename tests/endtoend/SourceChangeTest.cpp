// One source put in place of another, in the way each caller does it: the
// JSON API (and the web page, which sends the same commands), flatbuffers and
// protobuf clients through the hub, the raw UDP server, effects, the
// background effect's settings and the video capture. An Art-Net receiver on
// 127.0.0.1 records every frame: the LEDs go from what they showed straight
// to the new source, never through an all-black frame, and the LED device is
// not switched off on the way.

#include "EndToEndSupport.h"
#include "SolidEffects.h"

#include <effects/AnimationBase.h>
#include <effects/EffectFactory.h>
#include <effects/Painter.h>
#include <utils/Image.h>
#include <utils/Logger.h>

#include <common/FakeVideoGrabber.h>
#include <common/FreePort.h>
#include <common/LogSpy.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <string>

using namespace e2e;

namespace {

constexpr int LEDS = 12;
constexpr int RAW_UDP_PRIORITY = 150;
constexpr int VIDEO_PRIORITY = 240;

const ColorRgb RED{ 255, 0, 0 };
const ColorRgb GREEN{ 0, 255, 0 };
const ColorRgb BLUE{ 0, 0, 255 };
const ColorRgb ORANGE{ 255, 128, 0 };

template <typename Animation>
bool registerSolid(const char* name, ColorRgb color)
{
	EffectDefinition definition;
	definition.name = name;
	definition.factory = [color]() -> std::unique_ptr<AnimationBase> { return std::make_unique<Animation>(color); };
	return EffectFactory::registerEffect(definition);
}

// Before the first instance starts: each engine copies the registry.
const bool s_effectsRegistered = registerSolid<SolidPicture>("Test: green picture", GREEN)
	&& registerSolid<SolidLeds>("Test: red LEDs", RED);

// LEDS LEDs in cells of a grid two rows high over the whole picture, so that
// the effects' canvas is large enough to be mapped.
QJsonArray gridLayout()
{
	constexpr int columns = LEDS / 2;
	QJsonArray leds;
	for (int i = 0; i < LEDS; ++i)
	{
		const int column = i % columns;
		const int row = i / columns;
		leds.append(QJsonObject{ { "hmin", double(column) / columns }, { "hmax", double(column + 1) / columns },
			{ "vmin", row * 0.5 }, { "vmax", row * 0.5 + 0.5 } });
	}
	return leds;
}

// One profile for every LED that leaves colours as they are, pictures' too
// (no backlight).
QJsonObject identityColor()
{
	const QJsonObject profile{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 },
		{ "backlightColored", false }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "gammaRed", 1.0 },
		{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
	return QJsonObject{ { "imageToLedMappingType", "multicolor_mean" }, { "channelAdjustment", QJsonArray{ profile } } };
}

Image<ColorRgb> solidPicture(ColorRgb color)
{
	Image<ColorRgb> picture(16, 9);
	picture.fillBox(0, 0, 15, 8, color.red, color.green, color.blue);
	return picture;
}

std::function<bool(const Frame&)> all(ColorRgb color)
{
	return [color](const Frame& frame) { return allLeds(frame, LEDS, color); };
}

// The swirl runs round the hue circle: none of its LEDs is ever dark.
bool swirl(const Frame& frame)
{
	if (frame.size() != LEDS)
		return false;
	for (const ColorRgb& led : frame)
		if (led == ColorRgb::BLACK)
			return false;
	return true;
}

QJsonObject backgroundEffect(const QString& name)
{
	return QJsonObject{ { "enable", true }, { "type", "effect" }, { "effect", name } };
}

class SourceChangeTest;

struct SourceChange;
void PrintTo(const SourceChange& change, std::ostream* out);

struct SourceChange
{
	const char* name;
	// Puts up what the LEDs show before the change.
	std::function<void(SourceChangeTest&)> before;
	std::function<bool(const Frame&)> showsBefore;
	std::function<void(SourceChangeTest&)> change;
	std::function<bool(const Frame&)> showsAfter;
	// Effects that end with the change.
	int effectsEnding;
};

void PrintTo(const SourceChange& change, std::ostream* out)
{
	*out << change.name;
}

class SourceChangeTest : public RunningInstanceTest, public ::testing::WithParamInterface<SourceChange>
{
public:
	// The JSON API's "color" command, as it reaches the instance (queued, by name).
	void jsonColor(int priority, ColorRgb color)
	{
		QMetaObject::invokeMethod(instance.get(), "setColor", Qt::QueuedConnection, Q_ARG(int, priority),
			Q_ARG(std::vector<ColorRgb>, std::vector<ColorRgb>{ color }), Q_ARG(int, -1),
			Q_ARG(QString, QStringLiteral("tester app@127.0.0.1")));
	}

	// The JSON API's "image" command: the priority registered, then the picture.
	void jsonImage(int priority, ColorRgb color)
	{
		QMetaObject::invokeMethod(instance.get(), "registerInput", Qt::QueuedConnection, Q_ARG(int, priority),
			Q_ARG(orvexium::Components, orvexium::IMAGE), Q_ARG(QString, QStringLiteral("tester app@127.0.0.1")),
			Q_ARG(QString, QStringLiteral("picture")));
		QMetaObject::invokeMethod(instance.get(), "setInputImage", Qt::QueuedConnection, Q_ARG(int, priority),
			Q_ARG(Image<ColorRgb>, solidPicture(color)), Q_ARG(qint64, qint64(-1)));
	}

	// The JSON API's "effect" command (a blocking call, for its answer).
	void jsonEffect(int priority, const QString& name)
	{
		int result = -1;
		OrvexiumInstance* target = instance.get();
		inInstanceThread(target, [&]() { result = target->setEffect(name, priority, -1, "tester app@127.0.0.1"); });
		EXPECT_EQ(result, 0) << name.toStdString();
	}

	void jsonClear(int priority)
	{
		QMetaObject::invokeMethod(instance.get(), "clear", Qt::QueuedConnection, Q_ARG(int, priority),
			Q_ARG(bool, false));
	}

	void waitForShown(const std::function<bool(const Frame&)>& shown)
	{
		EXPECT_TRUE(peer.waitForFrame(shown)) << "never shown";
	}

	// What the flatbuffers and protobuf servers hand to every instance.
	static void hubColor(int priority, ColorRgb color)
	{
		emit GlobalSignals::getInstance()->SignalSetGlobalColor(priority, { color }, -1, orvexium::FLATBUFSERVER,
			QStringLiteral("client@127.0.0.1"));
	}

	static void hubImage(int priority, ColorRgb color, orvexium::Components origin)
	{
		emit GlobalSignals::getInstance()->SignalSetGlobalImage(priority, solidPicture(color), -1, origin,
			QStringLiteral("client@127.0.0.1"));
	}

	// One datagram of RGB triples to the instance's raw UDP server.
	void rawUdp(ColorRgb color)
	{
		QByteArray datagram;
		for (int i = 0; i < LEDS; ++i)
			datagram.append(char(color.red)).append(char(color.green)).append(char(color.blue));
		QUdpSocket sender;
		sender.writeDatagram(datagram, QHostAddress::LocalHost, _rawUdpPort);
	}

	void saveBackground(const QJsonObject& section)
	{
		OrvexiumInstance* target = instance.get();
		const QString text = compact(section);
		inInstanceThread(target, [&]() { target->setSetting(settings::backgroundEffect, text); });
	}

	// Frames of the video capture, one every 20 ms from now on; returns once
	// they are shown.
	void runVideo(ColorRgb color)
	{
		_videoFrames.setInterval(20);
		QObject::connect(&_videoFrames, &QTimer::timeout, [color]() {
			emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("Test capture"), solidPicture(color));
		});
		_videoFrames.start();
		EXPECT_TRUE(waitFor([&]() { return currentPriority(instance.get()) == VIDEO_PRIORITY; }))
			<< "the video capture was never shown";
	}

protected:
	void SetUp() override
	{
		_rawUdpPort = testsupport::freeUdpPort();
		writeInstanceSettings(0, artNetDevice(peer.port()), gridLayout(), false, true);
		InstanceConfig config(false, 0);
		config.saveSetting(settings::color, compact(identityColor()));
		config.saveSetting(settings::rawUdpServer,
			compact(QJsonObject{ { "enable", true }, { "port", _rawUdpPort }, { "priority", RAW_UDP_PRIORITY } }));
		startManager();

		QObject::connect(instance.get(), &OrvexiumInstance::SignalComponentStateChanged, instance.get(),
			[this](orvexium::Components component, bool on) {
				if (component == orvexium::LEDDEVICE && !on)
					++_switchedOff;
			},
			Qt::DirectConnection);
	}

	void TearDown() override
	{
		_videoFrames.stop();
		RunningInstanceTest::TearDown();
	}

	testsupport::FakeVideoGrabber _grabber;
	quint16 _rawUdpPort = 0;
	QTimer _videoFrames;
	std::atomic<int> _switchedOff{ 0 };
};

TEST_P(SourceChangeTest, TheLedsGoStraightToTheNewSource)
{
	ASSERT_TRUE(s_effectsRegistered);
	const SourceChange& c = GetParam();
	testsupport::LogSpy engine({ QStringLiteral("EFFECTENGINE0") });

	c.before(*this);
	ASSERT_TRUE(peer.waitForFrame(c.showsBefore)) << "the first source never showed";
	// Nothing the first source brought up is still on its way.
	inInstanceThread(instance.get(), []() {});
	ASSERT_TRUE(peer.receiveUpToMarker());
	peer.clear();
	_switchedOff = 0;

	c.change(*this);
	ASSERT_TRUE(peer.waitForFrame(c.showsAfter)) << "the new source never showed";
	const QString finished = QStringLiteral(" has finished.");
	ASSERT_TRUE(waitFor([&]() { return engine.lines().filter(finished).size() == c.effectsEnding; }))
		<< engine.lines().join('\n').toStdString();
	// What the change and the ends it brought sent has reached the receiver.
	inInstanceThread(instance.get(), []() {});
	ASSERT_TRUE(peer.receiveUpToMarker());

	int black = 0;
	for (const Frame& frame : peer.frames())
		black += isBlack(frame) ? 1 : 0;
	EXPECT_EQ(black, 0) << "all-black frames among the " << peer.frames().size() << " frames of the change";
	EXPECT_EQ(_switchedOff.load(), 0) << "the LED device was switched off";
	EXPECT_TRUE(c.showsAfter(peer.frames().back())) << "the LEDs did not stay on the new source";
}

const SourceChange kChanges[] = {
	{ "EffectToJsonColour",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Rainbow swirl"); }, swirl,
		[](SourceChangeTest& t) { t.jsonColor(50, BLUE); }, all(BLUE), 1 },
	{ "EffectToFlatbuffersColour",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: green picture"); }, all(GREEN),
		[](SourceChangeTest&) { SourceChangeTest::hubColor(50, BLUE); }, all(BLUE), 1 },
	{ "EffectToFlatbuffersPicture",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: green picture"); }, all(GREEN),
		[](SourceChangeTest&) { SourceChangeTest::hubImage(50, BLUE, orvexium::FLATBUFSERVER); }, all(BLUE), 1 },
	{ "EffectToProtobufPicture",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: red LEDs"); }, all(RED),
		[](SourceChangeTest&) { SourceChangeTest::hubImage(50, BLUE, orvexium::PROTOSERVER); }, all(BLUE), 1 },
	{ "EffectToJsonPicture",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Rainbow swirl"); }, swirl,
		[](SourceChangeTest& t) { t.jsonImage(50, BLUE); }, all(BLUE), 1 },
	{ "EffectToRawUdp",
		[](SourceChangeTest& t) { t.jsonEffect(RAW_UDP_PRIORITY, "Test: red LEDs"); }, all(RED),
		[](SourceChangeTest& t) { t.rawUdp(BLUE); }, all(BLUE), 1 },
	{ "EffectToEffect",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Rainbow swirl"); }, swirl,
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: green picture"); }, all(GREEN), 1 },
	{ "ColourToEffect",
		[](SourceChangeTest& t) { t.jsonColor(50, BLUE); }, all(BLUE),
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: red LEDs"); }, all(RED), 0 },
	{ "ColourToPicture",
		[](SourceChangeTest& t) { t.jsonColor(50, BLUE); }, all(BLUE),
		[](SourceChangeTest&) { SourceChangeTest::hubImage(50, GREEN, orvexium::FLATBUFSERVER); }, all(GREEN), 0 },
	{ "PictureToColour",
		[](SourceChangeTest&) { SourceChangeTest::hubImage(50, GREEN, orvexium::FLATBUFSERVER); }, all(GREEN),
		[](SourceChangeTest& t) { t.jsonColor(50, BLUE); }, all(BLUE), 0 },
	{ "ColourInFrontOfAnEffect",
		[](SourceChangeTest& t) { t.jsonEffect(50, "Test: green picture"); }, all(GREEN),
		[](SourceChangeTest& t) { t.jsonColor(40, BLUE); }, all(BLUE), 0 },
	{ "ClearedWithAnEffectBehind",
		[](SourceChangeTest& t) {
			t.jsonEffect(50, "Test: green picture");
			t.waitForShown(all(GREEN));
			t.jsonColor(40, BLUE);
		},
		all(BLUE), [](SourceChangeTest& t) { t.jsonClear(40); }, all(GREEN), 0 },
	// started behind the colour, the effect has drawn nothing yet
	{ "ClearedWithAHiddenEffectBehind",
		[](SourceChangeTest& t) {
			t.jsonColor(40, BLUE);
			t.waitForShown(all(BLUE));
			t.jsonEffect(50, "Test: green picture");
		},
		all(BLUE), [](SourceChangeTest& t) { t.jsonClear(40); }, all(GREEN), 0 },
	{ "ClearedWithTheVideoCaptureBehind",
		[](SourceChangeTest& t) {
			t.runVideo(ORANGE);
			t.jsonColor(50, BLUE);
		},
		all(BLUE), [](SourceChangeTest& t) { t.jsonClear(50); }, all(ORANGE), 0 },
	{ "EffectInFrontOfTheVideoCaptureToColour",
		[](SourceChangeTest& t) {
			t.runVideo(ORANGE);
			t.jsonEffect(50, "Test: green picture");
		},
		all(GREEN), [](SourceChangeTest& t) { t.jsonColor(50, BLUE); }, all(BLUE), 1 },
	{ "BackgroundEffectToAnother",
		[](SourceChangeTest& t) { t.saveBackground(backgroundEffect("Rainbow swirl")); }, swirl,
		[](SourceChangeTest& t) { t.saveBackground(backgroundEffect("Test: green picture")); }, all(GREEN), 1 },
	{ "BackgroundEffectToColour",
		[](SourceChangeTest& t) { t.saveBackground(backgroundEffect("Test: red LEDs")); }, all(RED),
		[](SourceChangeTest& t) {
			t.saveBackground(
				QJsonObject{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 0, 0, 255 } } });
		},
		all(BLUE), 1 },
};

INSTANTIATE_TEST_SUITE_P(Changes, SourceChangeTest, ::testing::ValuesIn(kChanges),
	[](const ::testing::TestParamInfo<SourceChange>& info) { return std::string(info.param.name); });

} // namespace
