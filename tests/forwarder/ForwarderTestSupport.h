#pragma once

// The daemon core of the test program with its own forwarder in
// "FlatProtoThread", instance 0's "forwarder" section set and the component
// switched through instance 0 as the program does it, JSON targets on
// loopback that answer (or not), and a JSON API client whose requests
// instance 0 relays to the forwarder.

#include <api/OrvexAPI.h>
#include <base/NetworkForwarder.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <flatbuffers/client/FlatBuffersClient.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/FlatTestServer.h>
#include <common/LogSpy.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace forwardtest {

using testsupport::FlatTestServer;
using testsupport::LogSpy;
using testsupport::waitFor;

// The priority the tests show their pictures and colours at on instance 0.
constexpr int kPriority = 100;

inline QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The first whole line that has come on the socket, with its '\n'; empty
// while none has. What follows it stays in `buffer`.
inline QByteArray takeLine(QTcpSocket* socket, QByteArray& buffer)
{
	buffer += socket->readAll();
	const qsizetype end = buffer.indexOf('\n');
	if (end < 0)
		return {};
	QByteArray line = buffer.left(end + 1);
	buffer.remove(0, end + 1);
	return line;
}

// A JSON server stand-in on 127.0.0.1: records every line it gets, one
// connection after another, and answers each with a line of its own, or not,
// or holds the answers back until released.
class JsonTarget
{
public:
	explicit JsonTarget(const QByteArray& answer = QByteArrayLiteral("{\"success\":true}\n"), bool held = false)
		: _answer(answer)
		, _held(held)
	{
		_server.listen(QHostAddress::LocalHost, 0);
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
			{
				++_connections;
				_sockets.append(socket);
				auto buffer = std::make_shared<QByteArray>();
				QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
					const QByteArray line = takeLine(socket, *buffer);
					if (line.isEmpty())
						return;
					_lines.append(line);
					if (_held)
						_waiting.append(socket);
					else
						reply(socket);
				});
				QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
			}
		});
	}

	// Answers the held connections, and every one from now on at once.
	void release()
	{
		_held = false;
		for (const QPointer<QTcpSocket>& socket : std::exchange(_waiting, {}))
			if (socket != nullptr)
				reply(socket);
	}

	QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
	const QList<QByteArray>& lines() const { return _lines; }
	int connections() const { return _connections; }
	int openConnections() const
	{
		int open = 0;
		for (const QPointer<QTcpSocket>& socket : _sockets)
			open += socket != nullptr && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
		return open;
	}

	bool waitLines(int count) const
	{
		return waitFor([this, count]() { return _lines.size() >= count; });
	}

private:
	void reply(QTcpSocket* socket)
	{
		if (_answer.isEmpty())
			return;
		socket->write(_answer);
		socket->flush();
	}

	QTcpServer _server;
	QByteArray _answer;
	bool _held;
	QList<QPointer<QTcpSocket>> _waiting;
	QList<QPointer<QTcpSocket>> _sockets;
	QList<QByteArray> _lines;
	int _connections = 0;
};

// A JSON target on 127.0.0.1 that takes each request and instead of an
// answer resets the connection (RST).
class ResettingTarget
{
public:
	ResettingTarget()
	{
		_server.listen(QHostAddress::LocalHost, 0);
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
			{
				auto buffer = std::make_shared<QByteArray>();
				QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
					const QByteArray line = takeLine(socket, *buffer);
					if (line.isEmpty())
						return;
					_lines.append(line);
					const linger reset{ 1, 0 };
					::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
					socket->abort();
					socket->deleteLater();
				});
			}
		});
	}

	QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
	const QList<QByteArray>& lines() const { return _lines; }

private:
	QTcpServer _server;
	QList<QByteArray> _lines;
};

class ForwarderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// the daemon's logger setting would hide the lines these tests read
		Logger::setLogLevel(Logger::UNSET);
		_instance = testsupport::TestDaemon::get().manager()->getOrvexiumInstance(0);
		ASSERT_NE(_instance, nullptr);
		ASSERT_TRUE(waitForFlatProtoThread());
		_api = std::make_unique<OrvexAPI>(QStringLiteral("127.0.0.1"), Logger::getInstance(QStringLiteral("FWDTEST")),
			true, nullptr, false);
		_api->init();
	}

	void TearDown() override
	{
		if (componentState() == 1)
		{
			_log.clear();
			request(false);
			EXPECT_TRUE(waitLog("Forwarder has changed state to disabled"));
			EXPECT_TRUE(waitFor([this]() { return componentState() == 0; }));
		}
		emit GlobalSignals::getInstance()->SignalClearGlobalInput(kPriority, false);
		_api.reset();
	}

	// Runs `call` in instance 0's thread and waits for it.
	template <typename F>
	void inInstance(F call)
	{
		OrvexiumInstance* instance = _instance.get();
		QMetaObject::invokeMethod(instance, [instance, call]() { call(instance); }, Qt::BlockingQueuedConnection);
	}

	int componentState()
	{
		int state = -1;
		inInstance([&state](OrvexiumInstance* instance) { state = instance->isComponentEnabled(orvexium::FORWARDER); });
		return state;
	}

	QJsonObject setting(settings::type type)
	{
		QJsonObject section;
		inInstance([&section, type](OrvexiumInstance* instance) { section = instance->getSetting(type).object(); });
		return section;
	}

	void store(settings::type type, const QJsonObject& section)
	{
		const QString text = compact(section);
		inInstance([type, text](OrvexiumInstance* instance) { instance->setSetting(type, text); });
	}

	// The component switch as instance 0 asks for it.
	void request(bool on)
	{
		OrvexiumInstance* instance = _instance.get();
		QMetaObject::invokeMethod(
			instance, [instance, on]() { emit instance->SignalRequestComponent(orvexium::FORWARDER, on); },
			Qt::QueuedConnection);
	}

	// Stores the section with the forwarder switched off, then switches it on;
	// true when it ended enabled. The lines logged from here on are in _log.
	bool apply(const QJsonObject& section)
	{
		if (componentState() == 1)
		{
			request(false);
			EXPECT_TRUE(waitLog("Forwarder has changed state to disabled"));
			EXPECT_TRUE(waitFor([this]() { return componentState() == 0; }));
		}
		_log.clear();
		store(settings::type::forwarder, section);
		request(true);
		EXPECT_TRUE(waitFor([this]() {
			return _log.lines().filter("Forwarder has changed state to").size() > 0;
		}));
		const bool enabled = _log.contains("Forwarder has changed state to enabled");
		EXPECT_TRUE(waitFor([this, enabled]() { return componentState() == (enabled ? 1 : 0); }));
		return enabled;
	}

	// Waits for a line of the forwarder or its clients with exactly that text.
	bool waitLog(const QString& text)
	{
		return waitFor([this, &text]() { return _log.contains(text); });
	}

	// A request of the JSON API client.
	void send(const QJsonObject& request) { _api->handleMessage(compact(request)); }

	// A picture shown on instance 0, as a network picture at kPriority.
	void show(const Image<ColorRgb>& image)
	{
		emit GlobalSignals::getInstance()->SignalSetGlobalImage(kPriority, image, 10000, orvexium::IMAGE,
			QStringLiteral("ForwarderTest"));
	}

	// Shows pictures of that colour until the server has one of them.
	bool showUntilReceived(FlatTestServer& server, ColorRgb colour)
	{
		const Image<ColorRgb> image = picture(colour);
		return waitFor([&]() {
			const auto pictures = server.messagesOf(FlatTestServer::IMAGE);
			if (!pictures.empty() && pictures.back().firstPixel == colour)
				return true;
			show(image);
			return false;
		});
	}

	// A colour set on instance 0 while its priority is the visible one.
	void setColour(ColorRgb colour, int duration)
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		emit hub->SignalSetGlobalColor(kPriority, { colour }, duration, orvexium::COLOR, QStringLiteral("ForwarderTest"));
		EXPECT_TRUE(waitFor([this]() {
			int current = -1;
			inInstance([&current](OrvexiumInstance* instance) { current = instance->getCurrentPriority(); });
			return current == kPriority;
		}));
		emit hub->SignalSetGlobalColor(kPriority, { colour }, duration, orvexium::COLOR, QStringLiteral("ForwarderTest"));
	}

	static Image<ColorRgb> picture(ColorRgb colour, int width = 8, int height = 4)
	{
		Image<ColorRgb> image(width, height);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image(unsigned(x), unsigned(y)) = colour;
		return image;
	}

	// The daemon's image server answers on the local socket: "FlatProtoThread"
	// runs, and the forwarder, started there before, has found instance 0.
	bool waitForFlatProtoThread()
	{
		bool answered = false;
		GlobalSignals* hub = GlobalSignals::getInstance();
		const QMetaObject::Connection tap = QObject::connect(hub, &GlobalSignals::SignalSetGlobalColor, hub,
			[&answered](int, const std::vector<ColorRgb>&, int, orvexium::Components, const QString& origin) {
				if (origin.startsWith(QLatin1String("Probe")))
					answered = true;
			},
			Qt::DirectConnection);
		FlatBuffersClient probe(nullptr, QStringLiteral("Probe"), QStringLiteral("orvexium-domain"), 250, false);
		const bool ok = waitFor([&]() {
			probe.setColorHandler(ColorRgb(1, 2, 3), 100);
			return answered;
		});
		QObject::disconnect(tap);
		return ok;
	}

	std::shared_ptr<OrvexiumInstance> _instance;
	std::unique_ptr<OrvexAPI> _api;
	LogSpy _log{ { QStringLiteral("NETFORWARDER"), QStringLiteral("FLATBUFCONN") }, Logger::DEBUG };
};

} // namespace forwardtest
