// The process-wide terminate flag: the next frame is black, then the device
// switches off without reporting. The flag is never cleared, so the scenario
// runs in a child process of its own.

#include "LedTestSupport.h"

#include <base/OrvexiumInstance.h>
#include <led-drivers/net/DriverNetUdpArtNet.h>
#include <utils/GlobalSignals.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdio>
#include <cstdlib>

namespace {

int failures = 0;

void check(bool condition, const char* what)
{
	if (!condition)
	{
		std::fprintf(stderr, "check failed: %s\n", what);
		++failures;
	}
}

// Channels of an ArtDmx packet, all 0?
bool isBlack(const QByteArray& packet, int length)
{
	if (packet.size() != 18 + length)
		return false;
	for (int i = 18; i < packet.size(); ++i)
	{
		if (packet.at(i) != 0)
			return false;
	}
	return true;
}

[[noreturn]] void runScenario()
{
	GlobalSignals::registerMetaTypes();
	UdpPeer peer;
	DriverNetUdpArtNet device(peer.config("udpartnet", 5));
	device.start();
	check(device.componentState(), "device enabled");

	const std::vector<ColorRgb> red(5, ColorRgb::RED);
	device.updateLeds(red);
	QCoreApplication::processEvents();
	const auto before = peer.receive(1);
	check(before.size() == 1 && !isBlack(before[0], 16), "a red frame before the flag");

	QSignalSpy enableSpy(&device, &LedDevice::SignalEnableStateChanged);
	OrvexiumInstance::signalTerminateTriggered();
	check(OrvexiumInstance::isTerminated(), "instance flag set");
	check(LedDevice::isTerminated(), "device flag set");

	device.updateLeds(std::vector<ColorRgb>(5, ColorRgb::GREEN));
	QCoreApplication::processEvents();

	// The frame itself comes out black with the same length (16 channels for 15
	// bytes), followed only by the black frames of switching off.
	const auto after = peer.receiveUpToMarker();
	check(after.has_value(), "the marker after the last frame arrived");
	check(after.has_value() && !after->empty(), "a frame after the flag");
	for (const QByteArray& packet : after.value_or(std::vector<QByteArray>()))
		check(isBlack(packet, 16), "every frame after the flag is black");

	check(!device.componentState(), "device off");
	check(enableSpy.count() == 0, "no enable-state signal");

	// Nothing brings it back.
	device.enable();
	device.start();
	device.updateLeds(red);
	QCoreApplication::processEvents();
	check(!device.componentState(), "enable and start do nothing");
	const auto late = peer.receiveUpToMarker();
	check(late.has_value() && late->empty(), "no frames once off");
	check(enableSpy.count() == 0, "still no enable-state signal");

	std::fprintf(stderr, failures == 0 ? "terminate scenario passed\n" : "terminate scenario failed\n");
	std::fflush(stderr);
	std::_Exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(TerminateFlagDeathTest, LastFrameBlackThenSilentlyOff)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(runScenario(), ::testing::ExitedWithCode(0), "terminate scenario passed");
}
