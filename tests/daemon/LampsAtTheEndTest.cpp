// The program with Home Assistant lamps on a server that answers late, ended
// by SIGTERM: a switch-on that still reads the lamps' states is cut at once,
// every lamp of every instance whose state was read is put back, and the
// program ends within the 10 s it promises, with "Goodbye!" and code 0.
// Against a server that keeps its lamps' states: every lamp ends as it
// started whatever the device was doing (switching the lamps on, waiting to
// try again after a failed call, showing frames after that), and nothing is
// switched on after SIGTERM.

#include "DaemonProcess.h"

#include <common/HttpTestPeer.h>
#include <db/InstanceTable.h>
#include <netdrivers/LampPeers.h>

#include <QJsonArray>

#include <algorithm>

namespace {

using testsupport::HttpTestPeer;

const QByteArray TURN_ON = "/api/services/light/turn_on";
const QByteArray TURN_OFF = "/api/services/light/turn_off";

QString lampName(int instance, int lamp)
{
	return QString("light.i%1_%2").arg(instance).arg(lamp);
}

HttpTestPeer::Reply late(HttpTestPeer::Reply reply, int ms)
{
	reply.delayMs = ms;
	return reply;
}

QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

class LampsAtTheEnd : public ::testing::Test
{
protected:
	void SetUp() override
	{
		QDir().mkpath(userData() + QStringLiteral("/db"));
		serversOnOwnPorts(database(), _port);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }

	// Instance 0 shows red on the lamps of the device section `device`.
	void redOnTheLampsOf(QJsonObject device)
	{
		device.remove("currentLedCount");
		device["hardwareLedCount"] = device["lamps"].toArray().size();
		changeStoredSetting(database(), false, settings::type::device, device);
		changeStoredSetting(database(), false, settings::type::backgroundEffect,
			{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 255, 0, 0 } } });
		changeStoredSetting(database(), false, settings::type::foregroundEffect, { { "enable", false } });
	}

	// Each of the `instances` instances (enabled) drives `lamps` lamps of the server, restoring them at the end.
	void lampsOnTheServer(int instances, int lamps)
	{
		DBManager::initializeDatabase(QFileInfo(database()), false);
		{
			InstanceTable table;
			for (int instance = 0; instance < instances; ++instance)
			{
				quint8 index = 0;
				if (instance > 0)
				{
					ASSERT_TRUE(table.createInstance(QString("Room %1").arg(instance), index));
					ASSERT_EQ(index, instance);
					table.setEnable(index, true);
				}
				QJsonArray list;
				for (int lamp = 0; lamp < lamps; ++lamp)
					list.append(QJsonObject{ { "name", lampName(instance, lamp) } });
				const QJsonObject device{ { "type", "home_assistant" },
					{ "homeAssistantHost", QString("127.0.0.1:%1").arg(_server.port()) },
					{ "longLivedAccessToken", "token" }, { "restoreOriginalState", true }, { "hardwareLedCount", lamps },
					{ "maxRetry", 60 }, { "lamps", list } };
				InstanceConfig config(false, quint8(instance));
				config.saveSetting(settings::type::device, QString::fromUtf8(QJsonDocument(device).toJson(QJsonDocument::Compact)));
				// A colour from the start and no boot effect: no source comes or goes while the lamps are lit.
				const auto merged = [&config](settings::type type, const QJsonObject& values) {
					QJsonObject section = config.getSetting(type).object();
					for (auto it = values.begin(); it != values.end(); ++it)
						section[it.key()] = it.value();
					return QString::fromUtf8(QJsonDocument(section).toJson(QJsonDocument::Compact));
				};
				config.saveSetting(settings::type::backgroundEffect,
					merged(settings::type::backgroundEffect,
						{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 255, 0, 0 } } }));
				config.saveSetting(settings::type::foregroundEffect,
					merged(settings::type::foregroundEffect, { { "enable", false } }));
			}
		}
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	// Every lamp's state: every second lamp on, each with a brightness and colour of its own.
	void answerStates(int instances, int lamps, int delayMs)
	{
		for (int instance = 0; instance < instances; ++instance)
		{
			for (int lamp = 0; lamp < lamps; ++lamp)
			{
				const QJsonObject state{ { "state", lamp % 2 == 0 ? "on" : "off" },
					{ "attributes",
						QJsonObject{ { "brightness", lamp + 1 }, { "rgb_color", QJsonArray{ lamp, instance, 7 } } } } };
				_server.on("GET", "/api/states/" + lampName(instance, lamp).toUtf8(),
					late(HttpTestPeer::json(QJsonDocument(state).toJson(QJsonDocument::Compact)), delayMs));
			}
		}
	}

	std::unique_ptr<DaemonProcess> start()
	{
		// The program with a longer REST reply budget: on a loaded machine a
		// call answered at once could take longer than its 500 ms.
		QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
		environment.insert(QStringLiteral("ORVEXIUM_TEST_REST_REPLY_MS"), QStringLiteral("10000"));
		auto daemon = std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ QStringLiteral("--verbose"), QStringLiteral("--service"), QStringLiteral("--userdata"), userData() },
			environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		return daemon;
	}

	HttpTestPeer _server;
	QTemporaryDir _userData;
	ProgramCopy _program{ QStringLiteral("orvexium-faults") };
	quint16 _port = testsupport::freePort();
};

} // namespace

TEST_F(LampsAtTheEnd, ASwitchOnThatReadsTheLampsStatesIsCutAtOnce)
{
	lampsOnTheServer(1, 20);
	answerStates(1, 20, 150);
	_server.on("POST", TURN_ON, HttpTestPeer::json("[]"));
	_server.on("POST", TURN_OFF, HttpTestPeer::json("[]"));

	std::unique_ptr<DaemonProcess> daemon = start();
	ASSERT_TRUE(_server.waitForRequests(3)) << daemon->out().toStdString();
	const size_t readBefore = _server.requestCount();
	endsInOrder(*daemon);

	// The read under way may still arrive; none after it, and nothing was switched.
	const auto requests = _server.requests();
	EXPECT_LE(requests.size(), readBefore + 1) << daemon->out().toStdString();
	for (const HttpTestPeer::Request& request : requests)
		EXPECT_EQ(request.method.toStdString(), "GET") << request.target.toStdString();
}

TEST_F(LampsAtTheEnd, EveryLampOfEveryInstanceIsPutBack)
{
	constexpr int INSTANCES = 3;
	constexpr int LAMPS = 20;
	lampsOnTheServer(INSTANCES, LAMPS);
	answerStates(INSTANCES, LAMPS, 0);
	_server.on("POST", TURN_ON, HttpTestPeer::json("[]"));
	_server.on("POST", TURN_OFF, HttpTestPeer::json("[]"));

	std::unique_ptr<DaemonProcess> daemon = start();
	// Every instance has read its lamps, switched them on and sent them a
	// frame since: a device switched off while it still switched on (before
	// its colour came) puts its lamps back, and reads them again at its next
	// switch-on.
	const auto everyLampShowsAFrame = [this]() {
		const auto requests = _server.requests();
		for (int instance = 0; instance < INSTANCES; ++instance)
		{
			for (int lamp = 0; lamp < LAMPS; ++lamp)
			{
				const QString name = lampName(instance, lamp);
				const QByteArray read = "/api/states/" + name.toUtf8();
				const QJsonArray kept{ lamp, instance, 7 };
				const auto lastRead = std::find_if(requests.rbegin(), requests.rend(),
					[&](const HttpTestPeer::Request& request) { return request.path() == read; });
				const auto frame = std::find_if(requests.rbegin(), lastRead, [&](const HttpTestPeer::Request& request) {
					const QJsonObject body = parse(request.body);
					return request.path() == TURN_ON && body["entity_id"] == name && body.contains("rgb_color")
						   && body["rgb_color"] != kept;
				});
				if (lastRead == requests.rend() || frame == lastRead)
					return false;
			}
		}
		return true;
	};
	ASSERT_TRUE(testsupport::waitFor(everyLampShowsAFrame, PROCESS_TIMEOUT_MS)) << daemon->out().toStdString();
	// From now on the server answers late: one lamp after the other, the
	// restores would take longer than the end gives.
	_server.on("POST", TURN_ON, late(HttpTestPeer::json("[]"), 200));
	_server.on("POST", TURN_OFF, late(HttpTestPeer::json("[]"), 200));
	const size_t before = _server.requestCount();
	endsInOrder(*daemon);

	const auto requests = _server.requests();
	QStringList notOnce;
	for (int instance = 0; instance < INSTANCES; ++instance)
	{
		for (int lamp = 0; lamp < LAMPS; ++lamp)
		{
			const QJsonObject body{ { "entity_id", lampName(instance, lamp) }, { "brightness", lamp + 1 },
				{ "rgb_color", QJsonArray{ lamp, instance, 7 } } };
			const QByteArray path = lamp % 2 == 0 ? TURN_ON : TURN_OFF;
			const auto restores = std::count_if(requests.begin() + qsizetype(before), requests.end(),
				[&](const HttpTestPeer::Request& request) { return request.path() == path && parse(request.body) == body; });
			if (restores != 1)
				notOnce.append(QString("%1 (%2 times)").arg(lampName(instance, lamp)).arg(restores));
		}
	}
	EXPECT_TRUE(notOnce.isEmpty()) << "not put back once: " << notOnce.join(", ").toStdString() << "\n"
								   << daemon->out().toStdString();
}

// ---- against a server that keeps its lamps' states ------------------------------------------------

namespace {

enum class Moment
{
	// the call that switches the lamps on is under way
	SwitchingOn,
	// a colour call failed: the device waits to try again
	WaitingToRetry,
	// the device was switched on again and shows frames
	AfterRetry
};

class LampsThatKeepTheirState : public LampsAtTheEnd, public ::testing::WithParamInterface<Moment>
{
};

} // namespace

TEST_P(LampsThatKeepTheirState, EndAsTheyStarted)
{
	constexpr int LAMPS = 6;
	lamptest::HomeAssistantLamps lamps(LAMPS);
	const Moment moment = GetParam();
	if (moment == Moment::SwitchingOn)
		lamps.setSwitchDelay(450);
	else
		lamps.failOnce(lamptest::HomeAssistantLamps::name(3));
	redOnTheLampsOf(lamps.device());

	std::unique_ptr<DaemonProcess> daemon = start();
	switch (moment)
	{
	case Moment::SwitchingOn:
		ASSERT_TRUE(testsupport::waitFor([&]() { return lamps.switchCalls() >= 1; }, PROCESS_TIMEOUT_MS))
			<< daemon->out().toStdString();
		break;
	case Moment::WaitingToRetry:
		ASSERT_TRUE(testsupport::waitFor([&]() { return lamps.failures() == 1; }, PROCESS_TIMEOUT_MS))
			<< daemon->out().toStdString();
		break;
	case Moment::AfterRetry:
		// switched on again 5 s after the failure, then the frames go on
	{
		ASSERT_TRUE(testsupport::waitFor([&]() { return lamps.failures() == 1 && lamps.switchCalls() >= 2; }, PROCESS_TIMEOUT_MS))
			<< daemon->out().toStdString();
		const int switchedOnAgain = lamps.book.changes();
		ASSERT_TRUE(testsupport::waitFor([&]() { return lamps.book.changes() >= switchedOnAgain + LAMPS; }, PROCESS_TIMEOUT_MS))
			<< daemon->out().toStdString();
		break;
	}
	}
	lamps.book.mark();
	endsInOrder(*daemon);

	EXPECT_TRUE(lamps.book.notAsStarted().isEmpty())
		<< "not as they started: " << lamps.book.notAsStarted().join(", ").toStdString() << "\n" << daemon->out().toStdString();
	EXPECT_TRUE(lamps.book.switchedOnAfterMark().isEmpty())
		<< "switched on after SIGTERM: " << lamps.book.switchedOnAfterMark().join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(LampsAtTheEnd, LampsThatKeepTheirState,
	::testing::Values(Moment::SwitchingOn, Moment::WaitingToRetry, Moment::AfterRetry),
	[](const ::testing::TestParamInfo<Moment>& info) {
		switch (info.param)
		{
		case Moment::SwitchingOn:
			return std::string("SwitchingOn");
		case Moment::WaitingToRetry:
			return std::string("WaitingToRetry");
		case Moment::AfterRetry:
			return std::string("AfterRetry");
		}
		return std::string("Unknown");
	});
