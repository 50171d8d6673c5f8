// The X servers the desktop tests start: a server of a test that runs in a
// network namespace of its own does not see the sockets of the others, yet
// shares their files (the keymap each compiles at start is kept under the
// display's number). Each test's server must still get a display of its own.

#include <common/XvfbServer.h>

#include <gtest/gtest.h>

#include <QString>

#include <thread>

#include <sched.h>
#include <unistd.h>

using testsupport::XvfbServer;

TEST(XvfbDisplays, ServersInOtherNetworkNamespacesTakeOtherDisplays)
{
	if (!XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	if (::geteuid() != 0)
		GTEST_SKIP() << "a network namespace needs the super-user";

	XvfbServer here;
	ASSERT_TRUE(here.isRunning()) << here.error().toStdString();

	// The other server is started, and ended, by a thread in a network
	// namespace of its own (the server, its child, is there too), while this
	// one runs.
	QString elsewhere;
	QString failure;
	std::thread other([&]() {
		if (::unshare(CLONE_NEWNET) != 0)
		{
			failure = QStringLiteral("no network namespace");
			return;
		}
		XvfbServer server;
		if (server.isRunning())
			elsewhere = server.display();
		else
			failure = server.error();
	});
	other.join();
	ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
	EXPECT_NE(elsewhere.toStdString(), here.display().toStdString());
}
