#pragma once

// Lamp servers that keep their lamps' states, for the tests of what a device
// that puts its lamps back leaves behind: a Home Assistant server (its
// "turn_on" and "turn_off" change the lamps, "GET /api/states/<lamp>" tells
// them) and a Philips Hue bridge of API version 1 (a light's "state" PUT
// changes it, "GET lights/<id>" tells it). Each can answer late, fail one
// call, or not know a lamp's state; each notes, once marked (the program's
// end began), every lamp off at first that goes from off to on.

#include "HueTestSupport.h"

#include "common/HttpTestPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <atomic>
#include <map>
#include <vector>

namespace lamptest {

using testsupport::HttpTestPeer;

inline QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

inline HttpTestPeer::Reply jsonLate(const QJsonValue& value, int delayMs)
{
	HttpTestPeer::Reply reply = huetest::jsonReply(value);
	reply.delayMs = delayMs;
	return reply;
}

// What both servers keep of a lamp.
struct LampState
{
	bool on = false;
	int brightness = 0;
	QJsonArray color;

	// Equal as a lamp shows it: the brightness and colour of a lamp that is off do not show.
	bool looksLike(const LampState& other) const
	{
		return on == other.on && (!on || (brightness == other.brightness && color == other.color));
	}
};

// The lamps of one server, their states at first and now, and what the marks note.
class LampBook
{
public:
	void add(const QString& name, const LampState& state)
	{
		QMutexLocker lock(&_mutex);
		_names.append(name);
		_first[name] = state;
		_now[name] = state;
	}

	QStringList names() const
	{
		QMutexLocker lock(&_mutex);
		return _names;
	}

	// Changes the lamp: its state becomes what `change` makes of it.
	template <class Change>
	void change(const QString& name, Change change)
	{
		QMutexLocker lock(&_mutex);
		if (!_now.count(name))
			return;
		LampState& state = _now[name];
		const bool wasOn = state.on;
		change(state);
		++_changes;
		// putting back a lamp that was on is no switch-on
		if (_marked && !wasOn && state.on && !_first[name].on)
			_switchedOnAfterMark.append(name);
	}

	LampState now(const QString& name) const
	{
		QMutexLocker lock(&_mutex);
		return _now.count(name) ? _now.at(name) : LampState();
	}

	void mark()
	{
		QMutexLocker lock(&_mutex);
		_marked = true;
	}

	QStringList notAsStarted() const
	{
		QMutexLocker lock(&_mutex);
		QStringList result;
		for (const QString& name : _names)
		{
			if (!_now.at(name).looksLike(_first.at(name)))
				result.append(name);
		}
		return result;
	}

	QStringList switchedOnAfterMark() const
	{
		QMutexLocker lock(&_mutex);
		return _switchedOnAfterMark;
	}

	// Calls that changed a lamp (or tried to), those of the end included.
	int changes() const
	{
		QMutexLocker lock(&_mutex);
		return _changes;
	}

	void countChange()
	{
		QMutexLocker lock(&_mutex);
		++_changes;
	}

private:
	mutable QMutex _mutex;
	QStringList _names;
	std::map<QString, LampState> _first;
	std::map<QString, LampState> _now;
	bool _marked = false;
	QStringList _switchedOnAfterMark;
	int _changes = 0;
};

// What both servers can be told to do, and what they count.
class LampServer
{
public:
	// Every state read answered this late.
	void setReadDelay(int ms) { _readDelayMs = ms; }
	// Every call that only switches lamps on answered this late.
	void setSwitchDelay(int ms) { _switchDelayMs = ms; }
	// The first colour call of the lamp is refused and changes nothing.
	void failOnce(const QString& lamp)
	{
		QMutexLocker lock(&_optionsMutex);
		_failOnce = lamp;
	}
	// The lamp's state read tells no state: its state is not known.
	void setUnknown(const QString& lamp)
	{
		QMutexLocker lock(&_optionsMutex);
		_unknown = lamp;
	}

	int stateReads() const { return _stateReads.load(); }
	int switchCalls() const { return _switchCalls.load(); }
	int failures() const { return _failures.load(); }

	HttpTestPeer peer;
	LampBook book;

protected:
	bool isUnknown(const QString& lamp) const
	{
		QMutexLocker lock(&_optionsMutex);
		return lamp == _unknown;
	}
	// Whether the call of the lamp is the one to refuse; it is refused once.
	bool takeFailure(const QString& lamp)
	{
		QMutexLocker lock(&_optionsMutex);
		if (lamp.isEmpty() || lamp != _failOnce)
			return false;
		_failOnce.clear();
		++_failures;
		book.countChange();
		return true;
	}

	std::atomic<int> _readDelayMs{ 0 };
	std::atomic<int> _switchDelayMs{ 0 };
	std::atomic<int> _stateReads{ 0 };
	std::atomic<int> _switchCalls{ 0 };

private:
	mutable QMutex _optionsMutex;
	QString _failOnce;
	QString _unknown;
	std::atomic<int> _failures{ 0 };
};

// ---- Home Assistant -------------------------------------------------------------------------------

// Lamps "light.l0" ...: l0, l2, ... off at first, the others on, each with a
// brightness and colour of its own.
class HomeAssistantLamps : public LampServer
{
public:
	explicit HomeAssistantLamps(int lamps)
	{
		for (int lamp = 0; lamp < lamps; ++lamp)
		{
			LampState state;
			state.on = lamp % 2 == 1;
			state.brightness = 100 + lamp;
			state.color = QJsonArray{ lamp, 20, 30 };
			book.add(name(lamp), state);
		}
		peer.handle([this](const HttpTestPeer::Request& request) { return answer(request); });
	}

	static QString name(int lamp) { return QString("light.l%1").arg(lamp); }

	// The device's settings for these lamps, restoring them.
	QJsonObject device() const
	{
		QJsonArray lamps;
		for (const QString& lampName : book.names())
			lamps.append(QJsonObject{ { "name", lampName } });
		return QJsonObject{ { "type", "home_assistant" }, { "homeAssistantHost", QString("127.0.0.1:%1").arg(peer.port()) },
			{ "longLivedAccessToken", "token" }, { "currentLedCount", lamps.size() }, { "restoreOriginalState", true },
			{ "maxRetry", 3 }, { "lamps", lamps } };
	}

	// Calls of one lamp with the colour.
	int colorCalls(const QJsonArray& color) const
	{
		int count = 0;
		for (const HttpTestPeer::Request& request : peer.requests())
		{
			const QJsonObject body = parse(request.body);
			count += (request.method == "POST" && body["entity_id"].isString() && body["rgb_color"] == color) ? 1 : 0;
		}
		return count;
	}

private:
	// The state read of a lamp whose state is not known answers no object;
	// a colour call refused answers 500. Calls that switch several lamps
	// at once (the switch-on) are answered late when asked.
	HttpTestPeer::Reply answer(const HttpTestPeer::Request& request)
	{
		const QString path = QString::fromUtf8(request.path());
		if (request.method == "GET" && path.startsWith("/api/states/"))
		{
			++_stateReads;
			const QString lamp = path.mid(QString("/api/states/").size());
			if (isUnknown(lamp))
				return jsonLate(QJsonArray(), _readDelayMs.load());
			const LampState state = book.now(lamp);
			QJsonObject attributes{ { "brightness", state.on ? QJsonValue(state.brightness) : QJsonValue() },
				{ "rgb_color", state.on ? QJsonValue(state.color) : QJsonValue() } };
			return jsonLate(QJsonObject{ { "entity_id", lamp }, { "state", state.on ? "on" : "off" }, { "attributes", attributes } },
				_readDelayMs.load());
		}

		const bool on = path == "/api/services/light/turn_on";
		if (request.method != "POST" || (!on && path != "/api/services/light/turn_off"))
			return HttpTestPeer::status(404);

		const QJsonObject body = parse(request.body);
		const bool several = body["entity_id"].isArray();
		QStringList lamps;
		if (several)
		{
			for (const QJsonValue& value : body["entity_id"].toArray())
				lamps.append(value.toString());
		}
		else
		{
			lamps.append(body["entity_id"].toString());
		}

		if (on && !several && body.contains("rgb_color") && takeFailure(lamps.first()))
			return HttpTestPeer::status(500);

		for (const QString& lamp : lamps)
		{
			book.change(lamp, [&](LampState& state) {
				state.on = on;
				if (on && body.contains("brightness"))
				{
					state.brightness = body["brightness"].toInt();
					// as the server does: no brightness is off
					state.on = state.brightness > 0;
				}
				if (on && body.contains("rgb_color"))
					state.color = body["rgb_color"].toArray();
			});
		}
		if (several)
			++_switchCalls;
		return jsonLate(QJsonArray(), several ? _switchDelayMs.load() : 0);
	}
};

// ---- Philips Hue ----------------------------------------------------------------------------------

// A bridge of API version 1 with lights 1 ... n: the even ones on at first,
// each with a colour and brightness of its own, the odd ones off.
class HueLamps : public LampServer
{
public:
	explicit HueLamps(int lights)
	{
		for (int id = 1; id <= lights; ++id)
		{
			LampState state;
			state.on = id % 2 == 0;
			state.brightness = 100 + id;
			state.color = QJsonArray{ 0.2 + id / 100.0, 0.3 };
			book.add(QString::number(id), state);
		}
		peer.handle([this](const HttpTestPeer::Request& request) { return answer(request); });
	}

	QJsonObject device() const
	{
		QJsonArray ids;
		for (const QString& id : book.names())
			ids.append(id);
		QJsonObject config = huetest::hueConfig(QString("127.0.0.1:%1").arg(peer.port()), ids.size());
		config["lightIds"] = ids;
		config["restoreOriginalState"] = true;
		config["useEntertainmentAPI"] = false;
		return config;
	}

	// State calls of one light carrying the colour's xy.
	int colorCalls(const QJsonArray& xy) const
	{
		int count = 0;
		for (const HttpTestPeer::Request& request : peer.requests())
			count += (request.method == "PUT" && parse(request.body)["xy"] == xy) ? 1 : 0;
		return count;
	}

private:
	static QByteArray route(const QString& rest) { return huetest::BridgeV1::path(rest); }

	QJsonObject light(const QString& id) const
	{
		const LampState state = book.now(id);
		QJsonObject light = huetest::lightV1("Lamp " + id, "LCT015");
		light["state"] = QJsonObject{ { "on", state.on }, { "xy", state.color }, { "bri", state.brightness } };
		if (isUnknown(id))
			light.remove("state");
		return light;
	}

	HttpTestPeer::Reply answer(const HttpTestPeer::Request& request)
	{
		const QString base = QString::fromUtf8(route(QString()));
		const QString path = QString::fromUtf8(request.path());
		if (request.method == "GET" && (path == base || path == base + "/"))
		{
			QJsonObject lights;
			for (const QString& id : book.names())
				lights[id] = light(id);
			return huetest::jsonReply(QJsonObject{ { "config", huetest::bridgeConfig("1.50.0") }, { "lights", lights },
				{ "groups", QJsonObject() } });
		}

		const QString lightsPath = base + "/lights/";
		if (!path.startsWith(lightsPath))
			return HttpTestPeer::status(404);
		const QStringList parts = path.mid(lightsPath.size()).split('/');
		const QString id = parts.value(0);
		if (request.method == "GET" && parts.size() == 1)
		{
			++_stateReads;
			return jsonLate(light(id), _readDelayMs.load());
		}
		if (request.method != "PUT" || parts.value(1) != "state")
			return HttpTestPeer::status(404);

		const QJsonObject body = parse(request.body);
		const QJsonArray success{ QJsonObject{ { "success", QJsonObject{} } } };
		// a body without anything to change: the bridge refuses it
		if (body.isEmpty())
		{
			book.countChange();
			return huetest::jsonReply(QJsonArray{ QJsonObject{ { "error",
				QJsonObject{ { "type", 5 }, { "address", "/lights/" + id + "/state" }, { "description", "invalid/missing parameters in body" } } } } });
		}
		if (body.contains("xy") && takeFailure(id))
		{
			return huetest::jsonReply(QJsonArray{ QJsonObject{ { "error",
				QJsonObject{ { "type", 201 }, { "address", "/lights/" + id + "/state/xy" }, { "description", "parameter, xy, is not modifiable" } } } } });
		}

		book.change(id, [&](LampState& state) {
			if (body.contains("on"))
				state.on = body["on"].toBool();
			if (body.contains("xy"))
				state.color = body["xy"].toArray();
			if (body.contains("bri"))
				state.brightness = body["bri"].toInt();
		});
		const bool switchOn = body.size() == 1 && body["on"].toBool();
		if (switchOn)
			++_switchCalls;
		return jsonLate(success, switchOn ? _switchDelayMs.load() : 0);
	}
};

} // namespace lamptest
