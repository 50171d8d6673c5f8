// Music effects in a running instance: without a sound capture they end at
// once; with one they hold a handle for as long as they live, and the
// thread that owns the capture may meanwhile wait for the instance.

#include "EngineTestSupport.h"

#include <base/SoundCapture.h>
#include <sound-capture/linux/SoundCaptureWindows.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/FakeAudioInput.h>
#include <common/LogSpy.h>

#include <QSemaphore>

#include <atomic>

using namespace engine_test;
using testsupport::FakeAudioInput;
using testsupport::LogSpy;

namespace {

const QString MUSIC = QStringLiteral("Music: fullscreen pulse (RED)");
const QString ENGINE_LOG = QStringLiteral("EFFECTENGINE0");
const QString MUSIC_LOG = QStringLiteral("EFFECT0(Music:...)");

// A sound capture of this thread over a fake input, handed out through the
// hub as the daemon hands out its own.
class HubSoundCapture
{
public:
	HubSoundCapture()
		: record(std::make_shared<FakeAudioInput::Record>())
		, capture(std::make_shared<SoundCaptureWindows>(
			  QJsonDocument(QJsonObject{ { "enable", true }, { "device", "Fake In" } }),
			  std::make_unique<FakeAudioInput>(record)))
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_answer = QObject::connect(
			hub, &GlobalSignals::SignalGetSoundCapture, hub,
			[this](std::shared_ptr<SoundCapture>& soundCapture) { soundCapture = capture; }, Qt::DirectConnection);
	}

	~HubSoundCapture() { QObject::disconnect(_answer); }

	std::shared_ptr<FakeAudioInput::Record> record;
	std::shared_ptr<SoundCaptureWindows> capture;

private:
	QMetaObject::Connection _answer;
};

class MusicEffects : public EngineTest
{
};

} // namespace

TEST_F(MusicEffects, WithoutSoundCaptureTheEffectEndsForced)
{
	startInstance();
	LogSpy log({ ENGINE_LOG, MUSIC_LOG });
	ASSERT_EQ(runEffect(MUSIC, 70), 0);
	ASSERT_TRUE(waitFor([&]() { return log.contains(QString("Effect named: '%1' is deleted").arg(MUSIC)); }));

	const QList<LogSpy::Record> records = log.records();
	EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogSpy::Record& r) {
		return r.level == Logger::ERROR && r.text == "Could not access the sound grabber";
	}));
	EXPECT_EQ(log.count(QString("Effect '%1' has finished.").arg(MUSIC)), 1);
	// Forced: the input stays.
	EXPECT_TRUE(hasPriority(70));
	EXPECT_EQ(activeEffects(), QStringList());
}

// Each music effect opens a handle when it is made and closes it when it is
// deleted; a definition whose animation cannot poll ends at once but holds
// and returns its handle all the same.
TEST_F(MusicEffects, EachMusicEffectHoldsAHandleForItsLife)
{
	HubSoundCapture sound;
	startInstance();
	LogSpy log({ ENGINE_LOG, QStringLiteral("SOUND_GRABBER"), TEST_EFFECT_LOG, MUSIC_LOG });

	ASSERT_EQ(runEffect(MUSIC, 70), 0);
	ASSERT_TRUE(waitFor([&]() { return sound.record->deviceOpen(); }));
	EXPECT_TRUE(sound.capture->isRunning());

	ASSERT_EQ(runEffect("Test: deaf music", 71), 0);
	ASSERT_TRUE(waitFor([&]() { return log.contains("Effect named: 'Test: deaf music' is deleted"); }));
	EXPECT_TRUE(log.contains("Could not cast the object as music effect. The effect definition is incorrect"));
	EXPECT_TRUE(log.contains("Sound device is already running"));
	EXPECT_EQ(log.lines().filter("Releasing sound grabber").size(), 1);
	EXPECT_TRUE(sound.record->deviceOpen());

	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() { target->clear(70, false); });
	ASSERT_TRUE(waitFor([&]() { return log.contains(QString("Effect named: '%1' is deleted").arg(MUSIC)); }));
	EXPECT_FALSE(sound.record->deviceOpen());
	EXPECT_FALSE(sound.capture->isRunning());
	EXPECT_EQ(log.lines().filter("Releasing sound grabber").size(), 2);
}

// The main thread, which owns the sound capture, waits for instance 0 (the
// manager's effect list) while instance 0 starts a music effect: both finish.
TEST_F(MusicEffects, InstanceStartsAMusicEffectWhileTheMainThreadWaitsForIt)
{
	HubSoundCapture sound;
	startInstance();

	QSemaphore started;
	QSemaphore go;
	std::atomic<int> result{ 1 };
	OrvexiumInstance* target = instance.get();
	QMetaObject::invokeMethod(
		target,
		[&]() {
			started.release();
			go.acquire();
			result = target->setEffect(MUSIC, 70, -1, "Test");
		},
		Qt::QueuedConnection);
	started.acquire();
	// From here on this thread handles no event until the list comes back.
	go.release();
	const std::list<EffectDefinition> effects = manager->getEffects();

	EXPECT_EQ(result.load(), 0);
	EXPECT_EQ(effects.size(), EffectFactory::getAvailableEffects().size());
	EXPECT_TRUE(waitFor([&]() { return sound.record->deviceOpen(); }));
}
