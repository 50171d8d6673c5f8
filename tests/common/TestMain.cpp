// Shared test entry point: runs GoogleTest inside a Qt application, so tests
// may use event loops, timers, threads with queued signals and QSignalSpy.
// Built twice: with a core application, and with a GUI application for the
// areas that draw with Qt's GUI classes (ORVEXIUM_TEST_GUI).

#include <gtest/gtest.h>

#ifdef ORVEXIUM_TEST_GUI
#include <QGuiApplication>
#else
#include <QCoreApplication>
#endif

int main(int argc, char** argv)
{
#ifdef ORVEXIUM_TEST_GUI
	// Without a display the GUI parts (SVG rendering, images) still work on
	// Qt's offscreen platform.
	if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
		&& qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
	{
		qputenv("QT_QPA_PLATFORM", "offscreen");
	}
	QGuiApplication app(argc, argv);
#else
	QCoreApplication app(argc, argv);
#endif
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
