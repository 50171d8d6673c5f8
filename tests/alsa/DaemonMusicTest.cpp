// The daemon core with a music effect as background effect: the sound of an
// ALSA PCM, fed at the capture's own rate through a FIFO, drives the LEDs an
// Art-Net receiver on 127.0.0.1 sees.

#include "AlsaHome.h"
#include "PacedFeeder.h"

#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>

#include <common/FreePort.h>
#include <common/OwnTempDir.h>
#include <endtoend/EndToEndSupport.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QTcpServer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace alsa_test;

namespace {

using testsupport::freePort;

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

} // namespace

TEST(DaemonMusic, BackgroundMusicEffectFollowsTheSound)
{
	alsaHome();
	testsupport::useOwnTempDir();
	PacedFeeder feeder(alsaHome().pacedWriter());

	e2e::TempDatabase db;
	constexpr int LEDS = 6;
	e2e::ArtNetPeer peer(LEDS);
	e2e::writeInstanceSettings(0, e2e::artNetDevice(peer.port()), e2e::splitLayout(LEDS));
	InstanceConfig instance(false, 0);
	const QJsonObject identity{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 },
		{ "backlightColored", false }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "gammaRed", 1.0 },
		{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
	instance.saveSetting(settings::color,
		e2e::compact(QJsonObject{ { "imageToLedMappingType", "multicolor_mean" },
			{ "channelAdjustment", QJsonArray{ identity } } }));
	instance.saveSetting(settings::backgroundEffect,
		e2e::compact(QJsonObject{ { "enable", true }, { "type", "effect" }, { "color", QJsonArray{ 0, 0, 0 } },
			{ "effect", "Music: fullscreen pulse (RED)" } }));
	instance.saveSetting(settings::soundEffect,
		e2e::compact(QJsonObject{ { "enable", true }, { "device", "TestInPaced" }, { "enable_smoothing", true } }));
	// Services on ports of their own, beside other tests.
	InstanceConfig global(true, 0);
	global.saveSetting(settings::jsonServer, e2e::compact(QJsonObject{ { "port", freePort() } }));
	global.saveSetting(settings::flatbufServer, e2e::compact(QJsonObject{ { "enable", false }, { "port", freePort() },
													{ "timeout", 5 }, { "hdrToneMapping", false },
													{ "quarterOfFrameMode", false } }));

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
