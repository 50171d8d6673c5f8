// Shared test entry point: runs GoogleTest inside a Qt application, so tests
// may use event loops, timers, threads with queued signals and QSignalSpy.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>

int main(int argc, char** argv)
{
	// Without a display the GUI parts (tray icon, SVG rendering) still work
	// on Qt's offscreen platform.
	if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
		&& qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
	{
		qputenv("QT_QPA_PLATFORM", "offscreen");
	}

	QApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
