// The lamps of the drivers that put them back, at the program's end: a
// switch-on that reads the lamps' states is cut at once; every lamp the
// program changed ends as it started, whatever the device was doing when the
// end began, with no black frame first and within the time the end gives
// however many lamps there are; nothing switches a lamp on once the end has
// begun, and a lamp never changed gets no call. The drivers run as an
// instance's do (common/LedDeviceThread.h), against lamp servers and bulbs
// that keep their lamps' states. The end is for good in a process, so each
// scenario runs in a child process of its own.

#include "HueTestSupport.h"
#include "LampPeers.h"

#include "common/HttpTestPeer.h"
#include "common/LedDeviceThread.h"
#include "common/WaitFor.h"

#include <yeelight/FakeBulb.h>

#include <led-drivers/net/DriverNetHomeAssistant.h>
#include <led-drivers/net/DriverNetYeelight.h>
#include <utils/GlobalSignals.h>
#include <utils/WaitBounds.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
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

// ---- every restoring driver, whatever it does when the end comes -----------------------------------

namespace {

using lamptest::HomeAssistantLamps;
using lamptest::HueLamps;

enum class Moment
{
	// the switch-on reads the lamps' states
	Reading,
	// the switch-on's call that switches the lamps on is under way
	SwitchingOn,
	// a call failed: the device is off, waiting to try again
	WaitingToRetry,
	// the device was switched on again after a failed call and shows a new frame
	AfterRetry,
	// a bulb's stream is being set up
	SettingUpStream,
	// frames are shown
	Running
};

const char* momentName(Moment moment)
{
	switch (moment)
	{
	case Moment::Reading:
		return "Reading";
	case Moment::SwitchingOn:
		return "SwitchingOn";
	case Moment::WaitingToRetry:
		return "WaitingToRetry";
	case Moment::AfterRetry:
		return "AfterRetry";
	case Moment::SettingUpStream:
		return "SettingUpStream";
	case Moment::Running:
		return "Running";
	}
	return "?";
}

// The program's colours: the first frame's, and that of a frame after a retry.
const ColorRgb FIRST(255, 0, 0);
const ColorRgb AGAIN(0, 0, 255);

// One driver with its lamp peers.
class LampRig
{
public:
	virtual ~LampRig() = default;
	// The device, its peers arranged so that `moment` comes.
	virtual LedDevice* device(Moment moment) = 0;
	// Waits until the device is at `moment`.
	virtual bool reach(Moment moment, LedDeviceThread& device) = 0;
	virtual void markEnd() = 0;
	// Waits until the peers have taken in what the device sent before it ended.
	virtual bool settle() { return true; }
	virtual QStringList notAsStarted() const = 0;
	virtual QStringList switchedOnAfterEnd() const = 0;
	// Calls that changed a lamp or tried to, the end's included.
	virtual int changes() const = 0;
	// Lamps whose state cannot be read: `lamp` is changed without it.
	virtual void unknownState(int lamp) = 0;
	virtual bool switchedOff(int lamp) const = 0;
	// The lamp as notAsStarted names it.
	virtual QString lampName(int lamp) const = 0;

protected:
	// The device's first frame, or one after a retry.
	static bool show(LedDeviceThread& device, const ColorRgb& color, int lamps)
	{
		if (!waitFor([&]() { return device.enabled(); }))
			return false;
		device.send(std::vector<ColorRgb>(size_t(lamps), color));
		return true;
	}
};

class HomeAssistantRig : public LampRig
{
public:
	static constexpr int LAMPS = 6;

	LedDevice* device(Moment moment) override
	{
		if (moment == Moment::Reading)
			_lamps.setReadDelay(400);
		if (moment == Moment::SwitchingOn)
			_lamps.setSwitchDelay(450);
		if (moment == Moment::WaitingToRetry || moment == Moment::AfterRetry)
			_lamps.failOnce(HomeAssistantLamps::name(3));
		return DriverNetHomeAssistant::construct(_lamps.device());
	}

	bool reach(Moment moment, LedDeviceThread& device) override
	{
		switch (moment)
		{
		case Moment::Reading:
			return waitFor([&]() { return _lamps.stateReads() >= 1; });
		case Moment::SwitchingOn:
			return waitFor([&]() { return _lamps.switchCalls() >= 1; });
		case Moment::WaitingToRetry:
			return show(device, FIRST, LAMPS) && waitFor([&]() { return _lamps.failures() == 1; })
				   && waitFor([&]() { return !device.enabled(); });
		case Moment::AfterRetry:
			// the retry comes 5 s after the failure
			return reach(Moment::WaitingToRetry, device) && show(device, AGAIN, LAMPS)
				   && waitFor([&]() { return _lamps.colorCalls(rgb(AGAIN)) >= LAMPS; });
		case Moment::Running:
			return show(device, FIRST, LAMPS) && waitFor([&]() { return _lamps.colorCalls(rgb(FIRST)) >= LAMPS; });
		case Moment::SettingUpStream:
			break;
		}
		return false;
	}

	void markEnd() override { _lamps.book.mark(); }
	QStringList notAsStarted() const override { return _lamps.book.notAsStarted(); }
	QStringList switchedOnAfterEnd() const override { return _lamps.book.switchedOnAfterMark(); }
	int changes() const override { return _lamps.book.changes(); }
	void unknownState(int lamp) override { _lamps.setUnknown(HomeAssistantLamps::name(lamp)); }
	bool switchedOff(int lamp) const override { return !_lamps.book.now(HomeAssistantLamps::name(lamp)).on; }
	QString lampName(int lamp) const override { return HomeAssistantLamps::name(lamp); }

private:
	static QJsonArray rgb(const ColorRgb& color) { return QJsonArray{ color.red, color.green, color.blue }; }

	HomeAssistantLamps _lamps{ LAMPS };
};

class HueRig : public LampRig
{
public:
	static constexpr int LIGHTS = 4;

	LedDevice* device(Moment moment) override
	{
		if (moment == Moment::Reading)
			_lights.setReadDelay(400);
		if (moment == Moment::SwitchingOn)
			_lights.setSwitchDelay(450);
		if (moment == Moment::WaitingToRetry || moment == Moment::AfterRetry)
			_lights.failOnce("2");
		return DriverNetPhilipsHue::construct(_lights.device());
	}

	bool reach(Moment moment, LedDeviceThread& device) override
	{
		switch (moment)
		{
		case Moment::Reading:
			return waitFor([&]() { return _lights.stateReads() >= 1; });
		case Moment::SwitchingOn:
			return waitFor([&]() { return _lights.switchCalls() >= 1; });
		case Moment::WaitingToRetry:
			// the bridge's error puts the device off
			return show(device, FIRST, LIGHTS) && waitFor([&]() { return _lights.failures() == 1; })
				   && waitFor([&]() { return !device.enabled(); });
		case Moment::AfterRetry:
			// switched on again (the LED switch): a frame of another colour
			return reach(Moment::WaitingToRetry, device)
				   && device.ask<bool>([](LedDevice& hue) {
						  hue.enable();
						  return true;
					  }).has_value()
				   && show(device, AGAIN, LIGHTS) && waitFor([&]() { return _lights.colorCalls(xy(AGAIN)) >= LIGHTS; });
		case Moment::Running:
			return show(device, FIRST, LIGHTS) && waitFor([&]() { return _lights.colorCalls(xy(FIRST)) >= LIGHTS; });
		case Moment::SettingUpStream:
			break;
		}
		return false;
	}

	void markEnd() override { _lights.book.mark(); }
	QStringList notAsStarted() const override { return _lights.book.notAsStarted(); }
	QStringList switchedOnAfterEnd() const override { return _lights.book.switchedOnAfterMark(); }
	int changes() const override { return _lights.book.changes(); }
	void unknownState(int lamp) override { _lights.setUnknown(QString::number(lamp + 1)); }
	bool switchedOff(int lamp) const override { return !_lights.book.now(QString::number(lamp + 1)).on; }
	QString lampName(int lamp) const override { return QString::number(lamp + 1); }

private:
	// The xy a colour's state call carries.
	static QJsonArray xy(const ColorRgb& color)
	{
		const CiColor ci = PhilipsHueLight::rgbToCiColor(color, PhilipsHueLight::gamutOf("LCT015"), false);
		return QJsonArray{ QString::number(ci.x, 'f', 4).toDouble(), QString::number(ci.y, 'f', 4).toDouble() };
	}

	HueLamps _lights{ LIGHTS };
};

class YeelightRig : public LampRig
{
public:
	static constexpr int BULBS = 2;

	YeelightRig()
	{
		// one bulb off, one on, each with a colour and brightness of its own
		for (int i = 0; i < BULBS; ++i)
		{
			_bulbs.push_back(std::make_unique<FakeBulb>());
			QJsonArray properties = FakeBulb::defaultProperties();
			properties[0] = i == 0 ? "off" : "on";
			properties[1] = QString::number(60 + i);
			properties[3] = QString::number(255 + 65280 * i);
			_bulbs.back()->setProperties(properties);
			_first.push_back(properties);
		}
	}

	LedDevice* device(Moment moment) override
	{
		QJsonArray lights;
		for (const auto& bulb : _bulbs)
			lights.append(QJsonObject{ { "host", "127.0.0.1" }, { "port", bulb->port() } });
		// The quota spaces a bulb's commands: switching on takes long enough
		// for the end to come between bulbs, and while running a bulb's
		// commands to put it back would take longer than the end gives.
		const int quota = moment == Moment::SwitchingOn ? 1000 : moment == Moment::Running ? 1500 : 200;
		const QJsonObject config{ { "type", "yeelight" }, { "currentLedCount", BULBS }, { "lights", lights },
			{ "restoreOriginalState", true }, { "colorModel", 1 }, { "maxRetry", 3 }, { "quotaWait", quota } };
		// the first bulb's switch-on is answered late: the end comes while it is awaited
		if (moment == Moment::SwitchingOn)
			_bulbs.front()->setReplyDelay(600);
		for (const auto& bulb : _bulbs)
		{
			if (moment == Moment::Reading)
				bulb->setReplyDelay(600);
			if (moment == Moment::WaitingToRetry || moment == Moment::AfterRetry)
				bulb->setConnectBack(false);
			if (moment == Moment::SettingUpStream)
				bulb->setConnectBackDelay(testsupport::kWaitMs);
		}
		auto* driver = static_cast<DriverNetYeelight*>(DriverNetYeelight::construct(config));
		// the music-mode address is the command connection's: loopback
		driver->setInterfaceSource([]() { return QList<LocalInterfaces::Interface>(); });
		return driver;
	}

	bool reach(Moment moment, LedDeviceThread& device) override
	{
		FakeBulb& first = *_bulbs.front();
		switch (moment)
		{
		case Moment::Reading:
			return first.waitForCommands("get_prop", 1);
		case Moment::SwitchingOn:
			return first.waitForCommands("set_power", 1);
		case Moment::WaitingToRetry:
			// no bulb connects back: each frame puts one more in error, then the device
			return show(device, FIRST, BULBS) && device.written() && show(device, FIRST, BULBS)
				   && waitFor([&]() { return !device.enabled(); });
		case Moment::AfterRetry:
			if (!reach(Moment::WaitingToRetry, device))
				return false;
			for (const auto& bulb : _bulbs)
				bulb->setConnectBack(true);
			// the retry comes 3 s after the failure
			return show(device, AGAIN, BULBS) && streamedToAll(AGAIN);
		case Moment::SettingUpStream:
			return show(device, FIRST, BULBS) && first.waitForCommands("set_music", 1);
		case Moment::Running:
			return show(device, FIRST, BULBS) && streamedToAll(FIRST);
		}
		return false;
	}

	void markEnd() override
	{
		for (const auto& bulb : _bulbs)
			bulb->mark();
	}

	// A bulb's commands are not answered before the device goes: its
	// connections end behind them.
	bool settle() override
	{
		for (const auto& bulb : _bulbs)
		{
			if (!bulb->waitForNoConnection())
				return false;
		}
		return true;
	}

	QStringList notAsStarted() const override
	{
		QStringList result;
		for (int i = 0; i < BULBS; ++i)
		{
			const FakeBulb& bulb = *_bulbs[size_t(i)];
			const QJsonArray& first = _first[size_t(i)];
			if (bulb.power() != first[0].toString() || bulb.bright() != first[1].toString() || bulb.rgb() != first[3].toString())
				result.append(QString("bulb %1 (%2, %3, %4: %5 | %6)")
								  .arg(i)
								  .arg(bulb.power(), bulb.bright(), bulb.rgb(), bulb.commands().join("; "), bulb.streamed().join("; ")));
		}
		return result;
	}

	QStringList switchedOnAfterEnd() const override
	{
		QStringList result;
		for (int i = 0; i < BULBS; ++i)
		{
			// putting back a bulb that was on is no switch-on
			if (_bulbs[size_t(i)]->switchedOnAfterMark() && _first[size_t(i)][0].toString() == "off")
				result.append(QString("bulb %1").arg(i));
		}
		return result;
	}

	int changes() const override
	{
		int count = 0;
		for (const auto& bulb : _bulbs)
			count += int(bulb->commands().size() - bulb->commandsOf("get_prop").size() + bulb->streamed().size());
		return count;
	}

	void unknownState(int lamp) override { _bulbs[size_t(lamp)]->setReply("get_prop", {}); }
	bool switchedOff(int lamp) const override { return _bulbs[size_t(lamp)]->power() == "off"; }
	QString lampName(int lamp) const override { return QString("bulb %1").arg(lamp); }

private:
	bool streamedToAll(const ColorRgb& color) const
	{
		const QString scene = QString(R"(set_scene ["color",%1,)").arg(color.red * 65536 + color.green * 256 + color.blue);
		return waitFor([&]() {
			for (const auto& bulb : _bulbs)
			{
				if (bulb->streamed().filter(scene).isEmpty())
					return false;
			}
			return true;
		});
	}

	std::vector<std::unique_ptr<FakeBulb>> _bulbs;
	std::vector<QJsonArray> _first;
};

enum class Driver
{
	HomeAssistant,
	Hue,
	Yeelight
};

std::unique_ptr<LampRig> rigFor(Driver driver)
{
	switch (driver)
	{
	case Driver::HomeAssistant:
		return std::make_unique<HomeAssistantRig>();
	case Driver::Hue:
		return std::make_unique<HueRig>();
	case Driver::Yeelight:
		return std::make_unique<YeelightRig>();
	}
	return nullptr;
}

const char* driverName(Driver driver)
{
	switch (driver)
	{
	case Driver::HomeAssistant:
		return "HomeAssistant";
	case Driver::Hue:
		return "Hue";
	case Driver::Yeelight:
		return "Yeelight";
	}
	return "?";
}

struct EndCase
{
	Driver driver;
	Moment moment;
};

std::string caseName(const ::testing::TestParamInfo<EndCase>& info)
{
	return std::string(driverName(info.param.driver)) + "_" + momentName(info.param.moment);
}

// The end comes, and the device's thread ends: within the time the program's end has.
void endNow(LampRig& rig, LedDeviceThread& device)
{
	rig.markEnd();
	QElapsedTimer clock;
	clock.start();
	LedDevice::signalTerminateTriggered();
	check(device.release(testsupport::kWaitMs), "the device's thread ends");
	check(clock.elapsed() < WaitBounds::END_MS, "the device ends within the end's time: " + std::to_string(clock.elapsed()) + " ms");
	check(rig.settle(), "the device has closed its connections");
}

class EveryLampAtTheEnd : public ::testing::TestWithParam<EndCase>
{
};

} // namespace

TEST_P(EveryLampAtTheEnd, EndsAsItStartedAndNothingIsSwitchedOnAfter)
{
	const EndCase endCase = GetParam();
	inChild([endCase]() {
		std::unique_ptr<LampRig> rig = rigFor(endCase.driver);
		LedDeviceThread device(rig->device(endCase.moment), LedDeviceThread::End::AsInstances);
		check(rig->reach(endCase.moment, device), std::string("the device comes to the moment ") + momentName(endCase.moment));
		endNow(*rig, device);

		const QStringList wrong = rig->notAsStarted();
		check(wrong.isEmpty(), "every lamp ends as it started, not: " + wrong.join(", ").toStdString());
		const QStringList switchedOn = rig->switchedOnAfterEnd();
		check(switchedOn.isEmpty(), "nothing is switched on after the end began: " + switchedOn.join(", ").toStdString());
		// reading, nothing was changed: no lamp gets a call, neither an empty one nor a put back
		if (endCase.moment == Moment::Reading)
			check(rig->changes() == 0, "no lamp changed gets no call: " + std::to_string(rig->changes()) + " calls");
	});
}

INSTANTIATE_TEST_SUITE_P(LampsAtTheEnd, EveryLampAtTheEnd,
	::testing::Values(EndCase{ Driver::HomeAssistant, Moment::Reading }, EndCase{ Driver::HomeAssistant, Moment::SwitchingOn },
		EndCase{ Driver::HomeAssistant, Moment::WaitingToRetry }, EndCase{ Driver::HomeAssistant, Moment::AfterRetry },
		EndCase{ Driver::HomeAssistant, Moment::Running }, EndCase{ Driver::Hue, Moment::Reading },
		EndCase{ Driver::Hue, Moment::SwitchingOn }, EndCase{ Driver::Hue, Moment::WaitingToRetry },
		EndCase{ Driver::Hue, Moment::AfterRetry }, EndCase{ Driver::Hue, Moment::Running },
		EndCase{ Driver::Yeelight, Moment::Reading }, EndCase{ Driver::Yeelight, Moment::SwitchingOn },
		EndCase{ Driver::Yeelight, Moment::WaitingToRetry }, EndCase{ Driver::Yeelight, Moment::AfterRetry },
		EndCase{ Driver::Yeelight, Moment::SettingUpStream }, EndCase{ Driver::Yeelight, Moment::Running }),
	caseName);

class UnknownLampAtTheEnd : public ::testing::TestWithParam<Driver>
{
};

// A lamp whose state could not be read is switched off, as without restoring; the others end as they started.
TEST_P(UnknownLampAtTheEnd, IsSwitchedOffAndTheOthersArePutBack)
{
	const Driver driver = GetParam();
	inChild([driver]() {
		std::unique_ptr<LampRig> rig = rigFor(driver);
		// a lamp on at first in every rig
		constexpr int UNKNOWN = 1;
		rig->unknownState(UNKNOWN);
		LedDeviceThread device(rig->device(Moment::Running), LedDeviceThread::End::AsInstances);
		check(rig->reach(Moment::Running, device), "the device shows its frame");
		endNow(*rig, device);

		check(rig->switchedOff(UNKNOWN), "the lamp of unknown state is switched off");
		QStringList wrong = rig->notAsStarted();
		const QString unknown = rig->lampName(UNKNOWN);
		wrong.removeIf([&](const QString& lamp) { return lamp == unknown || lamp.startsWith(unknown + " "); });
		check(wrong.isEmpty(), "the other lamps end as they started, not: " + wrong.join(", ").toStdString());
	});
}

INSTANTIATE_TEST_SUITE_P(LampsAtTheEnd, UnknownLampAtTheEnd,
	::testing::Values(Driver::HomeAssistant, Driver::Hue, Driver::Yeelight),
	[](const ::testing::TestParamInfo<Driver>& info) { return std::string(driverName(info.param)); });
