#pragma once

// The program's process-wide objects (the daemon core without its service
// threads' clients) in a temporary user data directory, with instance 0
// running. Built once per test program on first use and released in the
// program's own order before the application ends.

#include <api/AccessManager.h>
#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>

#include <gtest/gtest.h>

#include <common/FreePort.h>
#include <common/OwnTempDir.h>
#include <common/TestTlsPair.h>
#include <common/WaitFor.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

// The built-in user's password in the test daemon's database.
constexpr const char* kInitialPassword = "first-password-1";

class TestDaemon : public ::testing::Environment
{
public:
	static TestDaemon& get()
	{
		static TestDaemon* daemon =
			static_cast<TestDaemon*>(::testing::AddGlobalTestEnvironment(new TestDaemon));
		return *daemon;
	}

	void SetUp() override
	{
		// Local sockets ("orvexium-domain") in a directory of this process.
		useOwnTempDir();
		qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, kInitialPassword);
		GlobalSignals::registerMetaTypes();
		QDir(_dir.path()).mkpath("db");
		DBManager::initializeDatabase(QFileInfo(_dir.filePath("db/orvexium.db")), false);
		// No boot effect: its end, seconds into the tests, would switch the
		// LED device and the capture requests of instance 0 under them.
		InstanceConfig(false, 0).saveSetting(settings::type::foregroundEffect, QStringLiteral(R"({"enable":false})"));
		// A small TLS pair in place: the HTTPS server does not make its own
		// in the network thread the other servers share.
		EXPECT_TRUE(placeTestTlsPair(_dir.path())) << "no TLS pair from openssl";
		// The daemon's own servers on ports of their own: test programs run
		// side by side, and a daemon the user runs holds the default ports.
		InstanceConfig global(true, 0);
		const auto portsOf = [](std::initializer_list<const char*> keys) {
			QJsonObject ports;
			for (const char* key : keys)
				ports[QLatin1String(key)] = freePort();
			return QString::fromUtf8(QJsonDocument(ports).toJson(QJsonDocument::Compact));
		};
		global.saveSetting(settings::type::jsonServer, portsOf({ "port" }));
		global.saveSetting(settings::type::webConfig, portsOf({ "port", "sslPort" }));
		global.saveSetting(settings::type::flatbufServer, portsOf({ "port" }));
		global.saveSetting(settings::type::protoServer, portsOf({ "port" }));
		_daemon = std::make_unique<OrvexiumDaemon>(_dir.path(), nullptr, false);
		const bool running = waitFor([this]() { return manager() != nullptr && manager()->IsInstanceRunning(0); });
		ASSERT_TRUE(running) << "instance 0 of the test daemon does not run";
	}

	void TearDown() override
	{
		_daemon->freeObjects();
		_daemon.reset();
	}

	std::shared_ptr<OrvexiumManager> manager()
	{
		std::shared_ptr<OrvexiumManager> manager;
		_daemon->getInstanceManager(manager);
		return manager;
	}

	// The user data directory of the test daemon.
	QString rootPath() const { return _dir.path(); }

	std::shared_ptr<AccessManager> accessManager()
	{
		std::shared_ptr<AccessManager> accessManager;
		_daemon->getAccessManager(accessManager);
		return accessManager;
	}

private:
	QTemporaryDir _dir;
	std::unique_ptr<OrvexiumDaemon> _daemon;
};

} // namespace testsupport
