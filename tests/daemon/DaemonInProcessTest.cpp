// The daemon object inside the test process: getters, settings it reacts to
// and the release of what it holds.

#include <gtest/gtest.h>

#include <api/AccessManager.h>
#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <common/StdoutCapture.h>
#include <db/DBManager.h>
#include <grabber/GrabberHelper.h>
#include <orvexium/OrvexiumDaemon.h>
#include <performance-counters/PerformanceCounters.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

QJsonDocument json(const char* text)
{
	return QJsonDocument::fromJson(text);
}

TEST(OrvexiumDaemonTest, GettersSettingsAndReleaseOfSharedObjects)
{
	QTemporaryDir userData;
	ASSERT_TRUE(userData.isValid());
	DBManager::initializeDatabase(QFileInfo(userData.path() + QStringLiteral("/db/orvexium.db")), false);
	const int savedLevel = Logger::getLogLevel();
	GlobalSignals* hub = GlobalSignals::getInstance();

	auto* daemon = new OrvexiumDaemon(userData.path(), nullptr, true);

	std::shared_ptr<OrvexiumManager> manager;
	std::shared_ptr<AccessManager> access;
	std::shared_ptr<PerformanceCounters> counters;
	std::shared_ptr<DiscoveryWrapper> discovery;
	std::shared_ptr<GrabberHelper> videoGrabber;
	emit hub->SignalGetInstanceManager(manager);
	emit hub->SignalGetAccessManager(access);
	emit hub->SignalGetPerformanceCounters(counters);
	emit hub->SignalGetDiscoveryWrapper(discovery);
	emit hub->SignalGetVideoGrabber(videoGrabber);
	EXPECT_NE(manager, nullptr);
	EXPECT_NE(access, nullptr);
	EXPECT_NE(counters, nullptr);
	EXPECT_NE(discovery, nullptr);
	// Built on its own thread before the constructor returned.
	ASSERT_NE(videoGrabber, nullptr);
	EXPECT_NE(videoGrabber->grabberWrapper(), nullptr);
	videoGrabber.reset();

	// The web port, 8090 when the section has none.
	{
		InstanceConfig global(true, 0);
		global.saveSetting(settings::type::webConfig, QStringLiteral(R"({"port":8123})"));
		EXPECT_EQ(daemon->getWebPort(), 8123);
		global.saveSetting(settings::type::webConfig, QStringLiteral("{}"));
		EXPECT_EQ(daemon->getWebPort(), 8090);
	}

	// The logger section sets the global level; unknown texts leave it alone.
	struct LevelCase
	{
		const char* section;
		int level;
	};
	const LevelCase levels[] = {
		{ R"({"level":"debug"})", Logger::DEBUG },
		{ R"({"level":"loud"})", Logger::DEBUG },
		{ R"({"level":"silent"})", Logger::OFF },
		{ R"({"level":"verbose"})", Logger::INFO },
		{ R"({})", Logger::WARNING },
	};
	for (const LevelCase& c : levels)
	{
		daemon->settingsChangedHandler(settings::type::logger, json(c.section));
		EXPECT_EQ(Logger::getLogLevel(), c.level) << c.section;
	}
	// Other sections are not the daemon's.
	daemon->settingsChangedHandler(settings::type::general, json(R"({"level":"debug"})"));
	EXPECT_EQ(Logger::getLogLevel(), Logger::WARNING);
	Logger::setLogLevel(Logger::INFO);

	// The release keeps objects that someone else still holds.
	manager.reset();
	counters.reset();
	discovery.reset();
	StdoutCapture released;
	daemon->freeObjects();
	const QString freed = released.finish();
	EXPECT_TRUE(freed.contains(QStringLiteral("SmartPointer is removing: OrvexiumManager")));
	EXPECT_TRUE(freed.contains(QStringLiteral("SmartPointer is removing: PerformanceCounters")));
	EXPECT_TRUE(freed.contains(QStringLiteral("SmartPointer is removing: DiscoveryWrapper")));
	EXPECT_FALSE(freed.contains(QStringLiteral("SmartPointer is removing: AccessManager"))) << freed.toStdString();
	EXPECT_TRUE(freed.contains(QStringLiteral("Resources are freed [finished]")));

	// Nobody answers the getters any more: the asker's pointer stays as it was.
	std::shared_ptr<AccessManager> asked = access;
	emit hub->SignalGetAccessManager(asked);
	EXPECT_EQ(asked, access);
	std::shared_ptr<OrvexiumManager> none;
	emit hub->SignalGetInstanceManager(none);
	EXPECT_EQ(none, nullptr);
	asked.reset();

	StdoutCapture lastCopy;
	access.reset();
	EXPECT_TRUE(lastCopy.finish().contains(QStringLiteral("SmartPointer is removing: AccessManager")));

	delete daemon;
	DBManager::initializeDatabase(QFileInfo(), false);
	Logger::setLogLevel(savedLevel);
}

} // namespace
