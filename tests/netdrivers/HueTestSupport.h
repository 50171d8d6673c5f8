#pragma once

// Peers of the Philips Hue tests: a bridge (the HTTP test peer with the
// bridge's version-1 and version-2 routes) and its stream port (openssl
// s_server in DTLS mode with a pre-shared key), plus a driver whose fixed
// ports (the version-2 interface's 443, the stream's 2100) point at them.

#include "common/FreePort.h"
#include "common/HttpTestPeer.h"
#include "common/PeerProcess.h"
#include "common/WaitFor.h"

#include <led-drivers/net/DriverNetPhilipsHue.h>
#include <led-drivers/net/ProviderRestApi.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <vector>

namespace huetest {

using testsupport::HttpTestPeer;

inline const QString USER = QStringLiteral("hueuser0123456789secret");
inline const QString CLIENT_KEY = QStringLiteral("0123456789abcdef0123456789abcdef");
inline const QString APP_ID = QStringLiteral("app-id-0001");
inline const QString GROUP_V2 = QStringLiteral("1a2b3c4d-0000-4000-8000-00000000e001");
// The key of another app paired with the bridge.
inline const QString OTHER_APP = QStringLiteral("otherappkey9876543210");

inline QByteArray compact(const QJsonValue& value)
{
	return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
						   : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

inline HttpTestPeer::Reply jsonReply(const QJsonValue& value)
{
	return HttpTestPeer::json(compact(value));
}

inline QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

// ---- the stream peer ------------------------------------------------------------------------------

// openssl s_server answering DTLS 1.2 with a pre-shared key on 127.0.0.1.
// Its standard input stays open (at its end the server stops printing);
// what it prints is what it received, so the datagrams are found again by
// splitting at "HueStream". Quiet, it prints nothing else; otherwise a line
// "q" on its input makes it close the connection with an alert.
class DtlsPeer
{
public:
	// Port 0: a free one.
	explicit DtlsPeer(const QString& pskHex = CLIENT_KEY, bool quiet = true, quint16 port = 0)
		: _psk(pskHex)
		, _quiet(quiet)
		, _port(port)
	{
		if (_port == 0)
			_port = testsupport::freeUdpPort();
	}

	~DtlsPeer() { stop(); }

	DtlsPeer(const DtlsPeer&) = delete;
	DtlsPeer& operator=(const DtlsPeer&) = delete;

	quint16 port() const { return _port; }

	// Starts the server and waits until it listens.
	bool start()
	{
		stop();
		_output.clear();
		QStringList arguments{ "s_server", "-dtls1_2", "-accept", QString("127.0.0.1:%1").arg(_port), "-nocert", "-psk",
			_psk, "-psk_identity", USER, "-cipher", "PSK-AES128-GCM-SHA256" };
		if (_quiet)
			arguments.insert(1, "-quiet");
		_process.setProcessChannelMode(QProcess::SeparateChannels);
		_process.start("openssl", arguments);
		if (!_process.waitForStarted(10000))
			return false;
		return testsupport::waitFor([this]() { return isListening() || _process.state() == QProcess::NotRunning; }) &&
			   isListening();
	}

	void stop() { _process.killGroup(); }

	// Sends a line to the server's standard input.
	void send(const QByteArray& line)
	{
		_process.write(line);
		_process.waitForBytesWritten(5000);
	}

	QByteArray output()
	{
		_output += _process.readAllStandardOutput();
		return _output;
	}

	// The datagrams received so far.
	std::vector<QByteArray> packets()
	{
		const QByteArray all = output();
		std::vector<QByteArray> result;
		qsizetype start = all.indexOf("HueStream");
		while (start >= 0)
		{
			const qsizetype next = all.indexOf("HueStream", start + 9);
			result.push_back(all.mid(start, next < 0 ? -1 : next - start));
			start = next;
		}
		return result;
	}

	// Waits until at least `count` datagrams arrived; the last one is
	// complete once a later one began, or once the expected size is there.
	bool waitForPackets(size_t count, int lastSize = -1)
	{
		return testsupport::waitFor([&]() {
			const std::vector<QByteArray> received = packets();
			if (received.size() > count)
				return true;
			return received.size() == count && (lastSize < 0 || received.back().size() >= lastSize);
		});
	}

private:
	// The server's socket is in the kernel's table of UDP sockets.
	bool isListening() const
	{
		QFile table("/proc/net/udp");
		if (!table.open(QIODevice::ReadOnly))
			return false;
		const QByteArray local = QString("0100007F:%1").arg(_port, 4, 16, QChar('0')).toUpper().toLatin1();
		return table.readAll().contains(" " + local + " ");
	}

	QString _psk;
	bool _quiet;
	quint16 _port = 0;
	testsupport::PeerProcess _process;
	QByteArray _output;
};

// ---- the bridge -----------------------------------------------------------------------------------

// The requests of one method and path the peer received, in order.
inline std::vector<HttpTestPeer::Request> requestsTo(const HttpTestPeer& peer, const QByteArray& method,
	const QByteArray& targetPath)
{
	std::vector<HttpTestPeer::Request> found;
	for (const HttpTestPeer::Request& request : peer.requests())
		if (request.method == method && request.path() == targetPath)
			found.push_back(request);
	return found;
}

// A light of the bridge's version-1 "lights".
inline QJsonObject lightV1(const QString& name, const QString& model)
{
	return QJsonObject{ { "name", name }, { "modelid", model }, { "type", "Extended color light" },
		{ "state", QJsonObject{ { "on", true }, { "xy", QJsonArray{ 0.3, 0.3 } }, { "bri", 200 } } } };
}

inline QJsonObject bridgeConfig(const QString& apiVersion)
{
	return QJsonObject{ { "name", "Test Bridge" }, { "modelid", "BSB002" }, { "bridgeid", "001788FFFE000001" },
		{ "swversion", "1958077010" }, { "apiversion", apiVersion },
		{ "whitelist", QJsonObject{ { USER, QJsonObject{ { "name", "orvexium" } } },
						   { OTHER_APP, QJsonObject{ { "name", "other app" } } } } } };
}

// The bridge with version-1 routes for USER: lights 1, 3 and 7 (and more as
// given), the entertainment group 5 ("TV", lights 3 and 7, not streaming).
class BridgeV1
{
public:
	explicit BridgeV1(const QString& apiVersion = "1.50.0")
	{
		lights = QJsonObject{ { "1", lightV1("Desk", "LCT001") }, { "3", lightV1("Left", "LCT015") },
			{ "7", lightV1("Right", "LLC010") } };
		groups = QJsonObject{ { "5", group(false, QString()) },
			{ "2", QJsonObject{ { "name", "Kitchen" }, { "type", "Room" }, { "lights", QJsonArray{ "1" } } } } };
		config = bridgeConfig(apiVersion);
		serve();
	}

	QJsonObject group(bool active, const QString& owner) const
	{
		QJsonObject stream{ { "active", active } };
		stream["owner"] = owner.isEmpty() ? QJsonValue() : QJsonValue(owner);
		return QJsonObject{ { "name", " \"TV\" " }, { "type", "Entertainment" }, { "lights", QJsonArray{ "3", "7" } },
			{ "stream", stream } };
	}

	static QByteArray path(const QString& route = QString())
	{
		return ("/api/" + USER + (route.isEmpty() ? QString() : "/" + route)).toUtf8();
	}

	static QJsonArray streamReply(bool active)
	{
		return QJsonArray{ QJsonObject{ { "success", QJsonObject{ { "/groups/5/stream/active", active } } } } };
	}

	// Answers the whole-bridge read and the light routes; the group's stream
	// state and its activation as given.
	void serve()
	{
		peer.on("GET", path(), jsonReply(QJsonObject{ { "config", config }, { "lights", lights }, { "groups", groups } }));
		for (auto it = lights.begin(); it != lights.end(); ++it)
		{
			peer.on("GET", path("lights/" + it.key()), jsonReply(it.value()));
			peer.on("PUT", path("lights/" + it.key() + "/state"),
				jsonReply(QJsonArray{ QJsonObject{ { "success", QJsonObject{} } } }));
		}
		peer.on("GET", path("groups/5"), jsonReply(group(false, QString())));
		peer.on("PUT", path("groups/5"), { jsonReply(streamReply(true)), jsonReply(streamReply(false)) });
	}

	std::vector<HttpTestPeer::Request> requests(const QByteArray& method, const QByteArray& targetPath) const
	{
		return requestsTo(peer, method, targetPath);
	}

	QString output() const { return QString("127.0.0.1:%1").arg(peer.port()); }

	HttpTestPeer peer;
	QJsonObject lights;
	QJsonObject groups;
	QJsonObject config;
};

// The bridge with version-2 routes: two lights, the entertainment
// configuration GROUP_V2 with channels 0 and 1 (one light each, through
// their entertainment services and devices).
class BridgeV2
{
public:
	BridgeV2()
	{
		const QJsonArray channels{ channel(0, "ent-0"), channel(1, "ent-1") };
		configuration = QJsonObject{ { "id", GROUP_V2 }, { "type", "entertainment_configuration" },
			{ "name", "Living room" }, { "status", "inactive" }, { "channels", channels } };
		resources = QJsonArray{ light("light-0", "/lights/1"), light("light-1", "/lights/2"), configuration };
		serve();
	}

	static QJsonObject channel(int id, const QString& entertainment)
	{
		return QJsonObject{ { "channel_id", id },
			{ "members", QJsonArray{ QJsonObject{ { "service", QJsonObject{ { "rid", entertainment },
																	 { "rtype", "entertainment" } } } } } } };
	}

	static QJsonObject light(const QString& id, const QString& idV1)
	{
		QJsonObject light{ { "id", id }, { "type", "light" } };
		if (!idV1.isEmpty())
			light["id_v1"] = idV1;
		return light;
	}

	static QByteArray path(const QString& route) { return ("/clip/v2/resource/" + route).toUtf8(); }

	QJsonObject groupState(const QString& status, const QString& streamer) const
	{
		QJsonObject group = configuration;
		group["status"] = status;
		if (!streamer.isEmpty())
			group["active_streamer"] = QJsonObject{ { "rid", streamer }, { "rtype", "auth_v1" } };
		return QJsonObject{ { "data", QJsonArray{ group } }, { "errors", QJsonArray() } };
	}

	void serve()
	{
		peer.on("GET", "/clip/v2/resource", jsonReply(QJsonObject{ { "data", resources } }));
		HttpTestPeer::Reply auth = HttpTestPeer::status(200);
		auth.headers.append({ "hue-application-id", APP_ID.toUtf8() });
		peer.on("GET", "/auth/v1", auth);
		peer.on("GET", "/api/config",
			jsonReply(QJsonObject{ { "name", "Bridge V2" }, { "modelid", "BSB002" }, { "bridgeid", "001788FFFE000002" },
				{ "swversion", "1962097030" }, { "apiversion", "1.62.0" } }));
		for (int i = 0; i < 2; ++i)
		{
			const QString entertainment = QString("ent-%1").arg(i);
			const QString device = QString("device-%1").arg(i);
			const QString lightId = QString("light-%1").arg(i);
			peer.on("GET", path("entertainment/" + entertainment),
				jsonReply(QJsonObject{ { "data", QJsonArray{ QJsonObject{ { "id", entertainment },
													  { "owner", QJsonObject{ { "rid", device }, { "rtype", "device" } } } } } } }));
			peer.on("GET", path("device/" + device),
				jsonReply(QJsonObject{ { "data",
					QJsonArray{ QJsonObject{ { "id", device },
						{ "services", QJsonArray{ QJsonObject{ { "rid", lightId }, { "rtype", "light" } },
										  QJsonObject{ { "rid", entertainment }, { "rtype", "entertainment" } } } } } } } }));
			peer.on("GET", path("light/" + lightId),
				jsonReply(QJsonObject{ { "data", QJsonArray{ QJsonObject{ { "id", lightId },
													  { "on", QJsonObject{ { "on", true } } },
													  { "color", QJsonObject{ { "xy", QJsonObject{ { "x", 0.4 }, { "y", 0.4 } } } } } } } } }));
			peer.on("PUT", path("light/" + lightId), jsonReply(QJsonObject{ { "data", QJsonArray() } }));
		}
		// Not streaming; once started, streaming for this program; stopped again.
		peer.on("GET", path("entertainment_configuration/" + GROUP_V2),
			{ jsonReply(groupState("inactive", QString())), jsonReply(groupState("active", APP_ID)),
				jsonReply(groupState("inactive", QString())) });
		peer.on("PUT", path("entertainment_configuration/" + GROUP_V2), jsonReply(QJsonObject{ { "data", QJsonArray() } }));
	}

	std::vector<HttpTestPeer::Request> requests(const QByteArray& method, const QByteArray& targetPath) const
	{
		return requestsTo(peer, method, targetPath);
	}

	HttpTestPeer peer;
	QJsonObject configuration;
	QJsonArray resources;
};

// ---- the driver -----------------------------------------------------------------------------------

class TestHue : public DriverNetPhilipsHue
{
public:
	explicit TestHue(const QJsonObject& config, int apiPortV2 = 443, int streamPort = STREAM_PORT)
		: DriverNetPhilipsHue(config)
	{
		_apiPortV2 = apiPortV2;
		_streamPort = streamPort;
	}

	using DriverNetPhilipsHue::applyColors;
	using DriverNetPhilipsHue::checkApiError;
	using DriverNetPhilipsHue::closeNetwork;
	using DriverNetPhilipsHue::getGroupName;
	using DriverNetPhilipsHue::init;
	using DriverNetPhilipsHue::initRestAPI;
	using DriverNetPhilipsHue::open;
	using DriverNetPhilipsHue::openStream;
	using DriverNetPhilipsHue::setBridgeConfig;
	using DriverNetPhilipsHue::setLightsMapV2;
	using DriverNetPhilipsHue::startStream;
	using DriverNetPhilipsHue::stopStream;
	using DriverNetPhilipsHue::write;

	bool isInError() const { return _isDeviceInError; }
	bool isOn() const { return _isOn; }
	bool streamReady() const { return isStreamReady(); }
	bool streamActive() const { return _isStreamActive; }
	bool entertainment() const { return _useEntertainmentAPI; }
	bool entertainmentReady() const { return _isEntertainmentReady; }
	const std::vector<PhilipsHueLight>& lights() const { return _lights; }
	std::vector<PhilipsHueLight>& lights() { return _lights; }
	const std::vector<quint16>& lightIds() const { return _lightIds; }
	unsigned int lightsCount() const { return _lightsCount; }
	QString groupName() const { return _groupName; }
	QUrl restUrl() const { return _restApi ? _restApi->requestUrl() : QUrl(); }
	int streamPortSet() const { return _port; }
	const QMap<QString, QJsonObject>& lightsMapV2() const { return _lightsMapV2; }
};

// A device configuration for the bridge at `output`.
inline QJsonObject hueConfig(const QString& output, int leds)
{
	return QJsonObject{ { "type", "philipshue" }, { "output", output }, { "username", USER }, { "clientkey", CLIENT_KEY },
		{ "currentLedCount", leds }, { "restoreOriginalState", false }, { "switchOffOnBlack", false },
		{ "candyGamma", false } };
}

} // namespace huetest
