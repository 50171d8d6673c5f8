// The lamps of the REST drivers at the program's end, against servers that
// answer late: a switch-on that reads the lamps' states is cut at once, and
// every lamp whose state was read is put back, with no black frame first,
// within the time the end gives however many lamps there are. The drivers
// run as an instance's do (common/LedDeviceThread.h). The end is for good in
// a process, so each scenario runs in a child process of its own.

#include "HueTestSupport.h"

#include "common/HttpTestPeer.h"
#include "common/LedDeviceThread.h"
#include "common/WaitFor.h"

#include <led-drivers/net/DriverNetHomeAssistant.h>
#include <utils/GlobalSignals.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using testsupport::HttpTestPeer;
using testsupport::LedDeviceThread;
using testsupport::waitFor;

namespace {

const QByteArray TURN_ON = "/api/services/light/turn_on";
const QByteArray TURN_OFF = "/api/services/light/turn_off";
// Every call that changes a lamp is answered this late.
constexpr int LATE_MS = 200;

int failures = 0;

void check(bool condition, const std::string& what)
{
	if (!condition)
	{
		std::fprintf(stderr, "check failed: %s\n", what.c_str());
		++failures;
	}
}

// Runs `scenario` in this (child) process and ends it with the outcome.
[[noreturn]] void runScenario(const std::function<void()>& scenario)
{
	GlobalSignals::registerMetaTypes();
	scenario();
	std::fprintf(stderr, failures == 0 ? "scenario passed\n" : "scenario failed\n");
	std::fflush(stderr);
	std::_Exit(failures == 0 ? 0 : 1);
}

void inChild(const std::function<void()>& scenario)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(runScenario(scenario), ::testing::ExitedWithCode(0), "scenario passed");
}

QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

HttpTestPeer::Reply late(HttpTestPeer::Reply reply, int ms)
{
	reply.delayMs = ms;
	return reply;
}

// ---- Home Assistant --------------------------------------------------------------------------------

QString lampName(int instance, int lamp)
{
	return QString("light.i%1_%2").arg(instance).arg(lamp);
}

// What the server says of a lamp: every second lamp on, each with a brightness and colour of its own.
QJsonObject lampState(int instance, int lamp)
{
	return QJsonObject{ { "state", lamp % 2 == 0 ? "on" : "off" },
		{ "attributes", QJsonObject{ { "brightness", lamp + 1 }, { "rgb_color", QJsonArray{ lamp, instance, 7 } } } } };
}

// The call that puts the lamp back.
std::pair<QByteArray, QJsonObject> lampRestore(int instance, int lamp)
{
	return { lamp % 2 == 0 ? TURN_ON : TURN_OFF,
		QJsonObject{ { "entity_id", lampName(instance, lamp) }, { "brightness", lamp + 1 },
			{ "rgb_color", QJsonArray{ lamp, instance, 7 } } } };
}

QJsonObject homeAssistant(const HttpTestPeer& server, int instance, int lamps)
{
	QJsonArray list;
	for (int lamp = 0; lamp < lamps; ++lamp)
		list.append(QJsonObject{ { "name", lampName(instance, lamp) } });
	return QJsonObject{ { "type", "home_assistant" }, { "homeAssistantHost", QString("127.0.0.1:%1").arg(server.port()) },
		{ "longLivedAccessToken", "token" }, { "currentLedCount", lamps }, { "restoreOriginalState", true },
		{ "lamps", list } };
}

// The calls of a colour frame to the lamps of `instance`.
size_t framesTo(const HttpTestPeer& server, int instance, const QJsonArray& color)
{
	size_t count = 0;
	for (const HttpTestPeer::Request& request : server.requests())
	{
		const QJsonObject body = parse(request.body);
		if (body["entity_id"].toString().startsWith(QString("light.i%1_").arg(instance)) && body["rgb_color"] == color)
			++count;
	}
	return count;
}

} // namespace

TEST(LampsAtTheEnd, HomeAssistantSwitchOnThatReadsStatesIsCutAtOnce)
{
	inChild([]() {
		HttpTestPeer server;
		for (int lamp = 0; lamp < 20; ++lamp)
			server.on("GET", "/api/states/" + lampName(0, lamp).toUtf8(),
				late(HttpTestPeer::json(QJsonDocument(lampState(0, lamp)).toJson(QJsonDocument::Compact)), 450));
		server.on("POST", TURN_ON, HttpTestPeer::json("[]"));
		server.on("POST", TURN_OFF, HttpTestPeer::json("[]"));

		auto device = std::make_unique<LedDeviceThread>(
			DriverNetHomeAssistant::construct(homeAssistant(server, 0, 20)), LedDeviceThread::End::AsInstances);
		check(server.waitForRequests(2), "the switch-on reads the lamps' states");
		const size_t readBefore = server.requestCount();
		LedDevice::signalTerminateTriggered();
		check(device->release(testsupport::kWaitMs), "the device's thread ends");

		// The read under way when the end began may still arrive; none after it.
		const auto requests = server.requests();
		check(requests.size() <= readBefore + 1,
			"no state is read after the end began: " + std::to_string(requests.size() - readBefore) + " more");
		for (const HttpTestPeer::Request& request : requests)
			check(request.method == "GET", "nothing is switched or put back: " + request.target.toStdString());
	});
}

TEST(LampsAtTheEnd, HomeAssistantPutsEveryLampOfEveryInstanceBackWithoutBlack)
{
	inChild([]() {
		// 30 lamps for one instance, 20 for another, on one server: one lamp
		// after the other, either would take longer than the end gives
		const int lampCounts[] = { 30, 20 };
		HttpTestPeer server;
		for (int instance = 0; instance < 2; ++instance)
		{
			for (int lamp = 0; lamp < lampCounts[instance]; ++lamp)
				server.on("GET", "/api/states/" + lampName(instance, lamp).toUtf8(),
					HttpTestPeer::json(QJsonDocument(lampState(instance, lamp)).toJson(QJsonDocument::Compact)));
		}
		server.on("POST", TURN_ON, late(HttpTestPeer::json("[]"), LATE_MS));
		server.on("POST", TURN_OFF, late(HttpTestPeer::json("[]"), LATE_MS));

		std::vector<std::unique_ptr<LedDeviceThread>> devices;
		for (int instance = 0; instance < 2; ++instance)
			devices.push_back(std::make_unique<LedDeviceThread>(
				DriverNetHomeAssistant::construct(homeAssistant(server, instance, lampCounts[instance])),
				LedDeviceThread::End::AsInstances));

		// A frame on its way to the lamps, one late call after the other, when the end begins.
		const QJsonArray shown{ 200, 40, 40 };
		size_t framesBefore[2] = {};
		for (int instance = 0; instance < 2; ++instance)
		{
			check(waitFor([&]() { return devices[size_t(instance)]->enabled(); }), "the device is on");
			devices[size_t(instance)]->send(std::vector<ColorRgb>(size_t(lampCounts[instance]), ColorRgb(200, 40, 40)));
		}
		for (int instance = 0; instance < 2; ++instance)
		{
			check(waitFor([&]() { return framesTo(server, instance, shown) >= 2; }), "the frame reaches the lamps");
			framesBefore[instance] = framesTo(server, instance, shown);
		}
		LedDevice::signalTerminateTriggered();
		// released one after the other, as the end releases the instances
		for (auto& device : devices)
			check(device->release(testsupport::kWaitMs), "the device's thread ends");

		const auto requests = server.requests();
		for (int instance = 0; instance < 2; ++instance)
		{
			// The call under way when the end began may still arrive, and one more on its way.
			const size_t later = framesTo(server, instance, shown) - framesBefore[instance];
			check(later <= 2, "the frame is cut when the end begins: " + std::to_string(later) + " more calls");
			for (int lamp = 0; lamp < lampCounts[instance]; ++lamp)
			{
				const auto [path, body] = lampRestore(instance, lamp);
				const auto restores = std::count_if(requests.begin(), requests.end(),
					[&](const HttpTestPeer::Request& request) { return request.path() == path && parse(request.body) == body; });
				check(restores == 1, lampName(instance, lamp).toStdString() + " put back once, not "
										  + std::to_string(restores) + " times");
			}
		}
		for (const HttpTestPeer::Request& request : requests)
			check(parse(request.body)["rgb_color"] != QJsonArray({ 0, 0, 0 }),
				"no black frame: " + request.body.toStdString());
	});
}

// ---- Philips Hue -----------------------------------------------------------------------------------

TEST(LampsAtTheEnd, HuePutsEveryLightBackWithoutBlack)
{
	using huetest::BridgeV1;
	inChild([]() {
		// one light after the other, longer than the end gives
		constexpr int LIGHTS = 24;
		BridgeV1 bridge;
		QJsonArray lightIds;
		QJsonObject lights;
		for (int id = 1; id <= LIGHTS; ++id)
		{
			QJsonObject light = huetest::lightV1(QString("Lamp %1").arg(id), "LCT015");
			light["state"] = id % 2 == 0 ? QJsonObject{ { "on", false } }
										 : QJsonObject{ { "on", true }, { "xy", QJsonArray{ 0.25, 0.5 } }, { "bri", id } };
			lights[QString::number(id)] = light;
			lightIds.append(QString::number(id));
		}
		bridge.lights = lights;
		bridge.serve();
		// switched on at once, then every change answered late
		const HttpTestPeer::Reply success = huetest::jsonReply(QJsonArray{ QJsonObject{ { "success", QJsonObject{} } } });
		for (int id = 1; id <= LIGHTS; ++id)
			bridge.peer.on("PUT", BridgeV1::path(QString("lights/%1/state").arg(id)), { success, late(success, LATE_MS) });

		QJsonObject config = huetest::hueConfig(bridge.output(), LIGHTS);
		config["lightIds"] = lightIds;
		config["restoreOriginalState"] = true;
		config["useEntertainmentAPI"] = false;
		LedDeviceThread device(DriverNetPhilipsHue::construct(config), LedDeviceThread::End::AsInstances);
		check(waitFor([&]() { return device.enabled(); }), "the device is on");
		const auto lightPuts = [&bridge]() {
			size_t count = 0;
			for (const HttpTestPeer::Request& request : bridge.peer.requests())
				count += request.method == "PUT" ? 1 : 0;
			return count;
		};
		const size_t switchedOn = lightPuts();

		device.send(std::vector<ColorRgb>(LIGHTS, ColorRgb(200, 40, 40)));
		check(waitFor([&]() { return lightPuts() >= switchedOn + 2; }), "the frame reaches the lights");
		const size_t before = bridge.peer.requestCount();
		LedDevice::signalTerminateTriggered();
		check(device.release(testsupport::kWaitMs), "the device's thread ends");

		const auto requests = bridge.peer.requests();
		size_t others = 0;
		for (int id = 1; id <= LIGHTS; ++id)
		{
			const QJsonObject original = lights[QString::number(id)].toObject()["state"].toObject();
			size_t restores = 0;
			for (size_t i = before; i < requests.size(); ++i)
			{
				if (requests[i].path() != BridgeV1::path(QString("lights/%1/state").arg(id)))
					continue;
				if (parse(requests[i].body) == original)
					++restores;
				else
					++others;
			}
			check(restores == 1, "light " + std::to_string(id) + " put back once, not " + std::to_string(restores) + " times");
		}
		// The call under way when the end began may still arrive, and one more on its way; nothing black.
		check(others <= 2, "the frame is cut and no black is sent: " + std::to_string(others) + " other calls");
	});
}
