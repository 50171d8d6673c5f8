// The display's power state from X: the DPMS levels, and no display source
// without a display or without DPMS.

#include <common/XvfbServer.h>

#include <suspend-handler/DpmsDisplayWatch.h>

#include <gtest/gtest.h>

TEST(DpmsDisplayWatch, PowerLevels)
{
	using State = PowerEvents::DisplayState;
	struct Case
	{
		bool enabled;
		uint16_t level;
		State state;
	};
	const Case cases[] = {
		{ true, 0, State::On },
		{ true, 1, State::Dimmed },
		{ true, 2, State::Off },
		{ true, 3, State::Off },
		{ false, 3, State::On },
	};
	for (const Case& c : cases)
		EXPECT_EQ(DpmsDisplayWatch::stateOf(c.enabled, c.level), c.state) << c.enabled << " " << c.level;
}

TEST(DpmsDisplayWatch, NoSourceWithoutDisplayOrDpms)
{
	DpmsDisplayWatch nowhere(QByteArrayLiteral(":4711"));
	EXPECT_FALSE(nowhere.start());

	if (!testsupport::XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	testsupport::XvfbServer server;
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	// Xvfb has no DPMS.
	DpmsDisplayWatch withoutDpms(server.display().toLatin1());
	EXPECT_FALSE(withoutDpms.start());
}
