// Shared test entry point: runs GoogleTest inside a Qt application, so tests
// may use event loops, timers, threads with queued signals and QSignalSpy.
// Built three times: with a core application, with a GUI application for the
// areas that draw with Qt's GUI classes (ORVEXIUM_TEST_GUI), and with a widget
// application for the areas with widgets (ORVEXIUM_TEST_WIDGETS).

#include <gtest/gtest.h>

#if defined(ORVEXIUM_TEST_WIDGETS)
#include <QApplication>
#elif defined(ORVEXIUM_TEST_GUI)
#include <QGuiApplication>
#else
#include <QCoreApplication>
#endif

#include <algorithm>

#include <sys/resource.h>

// The sanitizer build checks for leaks when a test program ends. OpenSSL,
// loaded by Qt's TLS backend for HTTPS and DTLS tests, keeps process-wide and
// per-thread state that it releases at exit only when no other thread still
// holds it, which the tests do not control; those allocations are OpenSSL's
// own and come and go between runs, so they are left out of the report.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libcrypto.so\n"
		   "leak:libssl.so\n";
}

// Undefined behaviour is reported with the stack that led to it. Leak checking
// stays on (the sanitizers' default).
extern "C" const char* __ubsan_default_options();
extern "C" const char* __ubsan_default_options()
{
	return "print_stacktrace=1";
}

// The servers keep their clients within a share of the descriptor limit, and
// the program raises its soft limit to the hard one at start for them: the
// test programs, which hold the servers and their crowds of clients, do too.
static void raiseDescriptorLimit()
{
	struct rlimit limit {};
	const rlim_t enough = 65536;
	if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < std::min(limit.rlim_max, enough))
	{
		limit.rlim_cur = std::min(limit.rlim_max, enough);
		::setrlimit(RLIMIT_NOFILE, &limit);
	}
}

int main(int argc, char** argv)
{
	raiseDescriptorLimit();
#ifdef ORVEXIUM_TEST_GUI
	// Without a display the GUI parts (SVG rendering, images) still work on
	// Qt's offscreen platform.
	if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
		&& qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
	{
		qputenv("QT_QPA_PLATFORM", "offscreen");
	}
#if defined(ORVEXIUM_TEST_WIDGETS)
	QApplication app(argc, argv);
#else
	QGuiApplication app(argc, argv);
#endif
#else
	QCoreApplication app(argc, argv);
#endif
	// Qt keeps the program's path once it is first asked for, and fills that
	// cache without a lock: two threads asking first at once (a test copying
	// the program while a server of the daemon core looks for its LUT) race
	// on it. Asked here once, before any test starts a thread, as the
	// program itself does at its start.
	QCoreApplication::applicationFilePath();
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
