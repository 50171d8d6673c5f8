// The daemon core with a music effect as background effect: the sound of an
// ALSA PCM, fed at the capture's own rate through a FIFO, drives the LEDs an
// Art-Net receiver on 127.0.0.1 sees; with sound capture off no capture
// device is opened at all.

#include "AlsaHome.h"
#include "PacedFeeder.h"

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <base/SoundCapture.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>

#include <common/FreePort.h>
#include <common/LogSpy.h>
#include <common/OwnTempDir.h>
#include <common/WaitFor.h>
#include <endtoend/EndToEndSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QTcpServer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace alsa_test;

namespace {

using testsupport::freePort;

constexpr int LEDS = 6;
const char* const MUSIC_EFFECT = "Music: fullscreen pulse (RED)";

bool allRed(const e2e::Frame& frame, size_t count, bool lit)
{
	if (frame.size() != count)
		return false;
	for (const ColorRgb& led : frame)
	{
		if (led.green != 0 || led.blue != 0 || (led.red > 0) != lit || led.red != frame[0].red)
			return false;
	}
	return true;
}

QJsonObject soundSection(bool enable, const QString& device)
{
	return QJsonObject{ { "enable", enable }, { "device", device }, { "enable_smoothing", true } };
}

// Instance 0 drives the Art-Net peer with a music effect as background
// effect; its sound comes from `soundEffect`. The services use ports of
// their own, beside other tests.
void writeMusicSettings(quint16 artNetPort, const QJsonObject& soundEffect)
{
	e2e::writeInstanceSettings(0, e2e::artNetDevice(artNetPort), e2e::splitLayout(LEDS));
	InstanceConfig instance(false, 0);
	const QJsonObject identity{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 },
		{ "backlightColored", false }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "gammaRed", 1.0 },
		{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
	instance.saveSetting(settings::color,
		e2e::compact(QJsonObject{ { "imageToLedMappingType", "multicolor_mean" },
			{ "channelAdjustment", QJsonArray{ identity } } }));
	instance.saveSetting(settings::backgroundEffect,
		e2e::compact(QJsonObject{ { "enable", true }, { "type", "effect" }, { "color", QJsonArray{ 0, 0, 0 } },
			{ "effect", MUSIC_EFFECT } }));
	instance.saveSetting(settings::soundEffect, e2e::compact(soundEffect));
	InstanceConfig global(true, 0);
	global.saveSetting(settings::jsonServer, e2e::compact(QJsonObject{ { "port", freePort() } }));
	global.saveSetting(settings::flatbufServer, e2e::compact(QJsonObject{ { "enable", false }, { "port", freePort() },
													{ "timeout", 5 }, { "hdrToneMapping", false },
													{ "quarterOfFrameMode", false } }));
}

} // namespace

TEST(DaemonMusic, BackgroundMusicEffectFollowsTheSound)
{
	alsaHome();
	testsupport::useOwnTempDir();
	PacedFeeder feeder(alsaHome().pacedWriter());

	e2e::TempDatabase db;
	e2e::ArtNetPeer peer(LEDS);
	writeMusicSettings(peer.port(), soundSection(true, QStringLiteral("TestInPaced")));

	auto daemon = std::make_unique<OrvexiumDaemon>(db.path(), nullptr, false);

	EXPECT_TRUE(peer.waitForFrame([](const e2e::Frame& frame) { return allRed(frame, LEDS, true); }))
		<< "no red frame; frames received: " << peer.frames().size();

	// Silence: the level falls until the LEDs are dark.
	feeder.setSilent(true);
	peer.clear();
	EXPECT_TRUE(peer.waitForFrame([](const e2e::Frame& frame) { return allRed(frame, LEDS, false); }));

	daemon->freeObjects();
	daemon.reset();
}

// Sound capture off, the default, with a music effect running: the capture
// PCM, whose FIFO has no writer, is named in the device report and never
// opened. Switched on in the settings, the next music effect opens it and
// its sound lights the LEDs.
TEST(DaemonMusic, SoundOffOpensNoCaptureDevice)
{
	alsaHome();
	testsupport::useOwnTempDir();
	IdleFifoWithoutWriter noWriter;
	const QString fifo = alsaHome().idleFifo();
	ASSERT_EQ(writerOpenError(fifo), ENXIO);

	e2e::TempDatabase db;
	e2e::ArtNetPeer peer(LEDS);
	writeMusicSettings(peer.port(), soundSection(false, QStringLiteral("TestInIdle")));
	testsupport::LogSpy log({ QStringLiteral("SOUND_GRABBER") });

	auto daemon = std::make_unique<OrvexiumDaemon>(db.path(), nullptr, false);
	// The background effect has asked for the sound.
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains("Sound device is not configured"); }))
		<< log.lines().join('\n').toStdString();

	std::shared_ptr<SoundCapture> capture;
	daemon->getSoundCapture(capture);
	ASSERT_NE(capture, nullptr);
	const QJsonObject report = capture->getJsonInfo();
	EXPECT_FALSE(report["active"].toBool());
	EXPECT_TRUE(report["sound_available"].toArray().contains("TestInIdle"));
	EXPECT_EQ(writerOpenError(fifo), ENXIO) << "a capture device was opened while sound is off";

	// Switched on as the settings page saves it: the whole settings document.
	// The daemon releases what it holds only when nobody else holds it.
	{
		std::shared_ptr<OrvexiumManager> manager;
		daemon->getInstanceManager(manager);
		ASSERT_TRUE(testsupport::waitFor([&]() { return manager->IsInstanceRunning(0); }));
		std::shared_ptr<OrvexiumInstance> instance = manager->getOrvexiumInstance(0);
		ASSERT_NE(instance, nullptr);
		e2e::inInstanceThread(instance.get(), [&]() {
			QJsonObject all;
			instance->putJsonConfig(all);
			all["soundEffect"] = soundSection(true, QStringLiteral("TestInIdle"));
			instance->saveSettings(all);
		});
		ASSERT_TRUE(testsupport::waitFor([&]() { return capture->getJsonInfo()["active"].toBool(); }));
		capture.reset();

		manager->setInstanceEffect(0, QString::fromLatin1(MUSIC_EFFECT), 1);
	}
	int writer = -1;
	const bool opened = testsupport::waitFor([&]() {
		writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		return writer >= 0;
	});
	if (!opened)
	{
		// A writer lets an open that may still come return, so the capture can end.
		alsaHome().openIdleWriter();
		daemon->freeObjects();
		daemon.reset();
		FAIL() << "the music effect did not open the capture device";
	}
	// Fed through a descriptor that reads as well, so that writing on after
	// the capture has closed its end finds a reader.
	const int feed = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	::close(writer);
	{
		PacedFeeder feeder(feed);
		EXPECT_TRUE(peer.waitForFrame([](const e2e::Frame& frame) { return allRed(frame, LEDS, true); }))
			<< "no red frame; frames received: " << peer.frames().size();
		daemon->freeObjects();
		daemon.reset();
	}
	::close(feed);
}
