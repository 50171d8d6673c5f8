#pragma once

// The daemon core for benchmarks that measure a transport of the JSON API: the
// program's process-wide objects in a temporary user data directory, with
// instance 0 running, built in the main thread as in the program.

#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace benchsupport {

// Runs the main thread's events until the condition holds; false after 10 s.
template <typename Condition>
bool waitEvents(Condition condition)
{
	QDeadlineTimer deadline(10000);
	// a condition that changes without an event for this thread is still seen
	QTimer wake;
	wake.start(20);
	while (!condition())
	{
		if (deadline.hasExpired())
			return false;
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	}
	return true;
}

// The daemon core in `dir`, once instance 0 runs; null (after saying so) when it does not.
inline std::unique_ptr<OrvexiumDaemon> startDaemonCore(const QTemporaryDir& dir)
{
	qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, "benchmark-password");
	GlobalSignals::registerMetaTypes();
	QDir(dir.path()).mkpath("db");
	DBManager::initializeDatabase(QFileInfo(dir.filePath("db/orvexium.db")), false);
	auto daemon = std::make_unique<OrvexiumDaemon>(dir.path(), nullptr, false);
	const bool running = waitEvents([&]() {
		std::shared_ptr<OrvexiumManager> manager;
		daemon->getInstanceManager(manager);
		return manager != nullptr && manager->IsInstanceRunning(0);
	});
	if (!running)
	{
		std::fprintf(stderr, "instance 0 did not start\n");
		return nullptr;
	}
	return daemon;
}

} // namespace benchsupport
