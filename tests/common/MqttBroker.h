#pragma once

// A mosquitto broker of the test's own on a free loopback port (anonymous, or
// with a password file, optionally TLS with a fresh self-signed certificate),
// started and stopped by the test; and a watcher, a libmosquitto client of
// the test that records what arrives on a topic filter and publishes.

#include <common/FreePort.h>
#include <common/PeerProcess.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace testsupport {

struct MqttBrokerOptions
{
	// with a user and password only these credentials are let in
	QString user;
	QString password;
	bool tls = false;
};

class MqttBroker
{
public:
	using Options = MqttBrokerOptions;

	explicit MqttBroker(const Options& options = Options())
		: _options(options)
	{
		_port = testsupport::freePort();

		QByteArray config = "listener " + QByteArray::number(_port) + " 127.0.0.1\n";
		if (_options.user.isEmpty())
		{
			config += "allow_anonymous true\n";
		}
		else
		{
			const QString passwordFile = _dir.filePath(QStringLiteral("passwords"));
			const int rc = QProcess::execute(QStringLiteral("mosquitto_passwd"),
				{ QStringLiteral("-c"), QStringLiteral("-b"), passwordFile, _options.user, _options.password });
			EXPECT_EQ(rc, 0) << "mosquitto_passwd";
			QFile::setPermissions(passwordFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
			config += "allow_anonymous false\npassword_file " + passwordFile.toUtf8() + "\n";
		}
		if (_options.tls)
		{
			const int rc = QProcess::execute(QStringLiteral("openssl"),
				{ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout",
					_dir.filePath("key.pem"), "-out", certificate() });
			EXPECT_EQ(rc, 0) << "openssl req";
			QFile::setPermissions(_dir.filePath("key.pem"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
			config += "certfile " + certificate().toUtf8() + "\nkeyfile " + _dir.filePath("key.pem").toUtf8() + "\n";
		}
		// as root the broker would otherwise drop to a user that cannot read these files
		if (::geteuid() == 0)
			config += "user root\n";

		QFile file(_dir.filePath(QStringLiteral("mosquitto.conf")));
		EXPECT_TRUE(file.open(QIODevice::WriteOnly));
		file.write(config);
		file.close();
		_process.setProcessChannelMode(QProcess::MergedChannels);
	}

	~MqttBroker() { stop(); }

	quint16 port() const { return _port; }
	qint64 processId() const { return _process.processId(); }
	QString certificate() const { return _dir.filePath(QStringLiteral("cert.pem")); }

	// Starts the broker and waits until it takes connections.
	bool start()
	{
		_process.start(QStringLiteral("mosquitto"), { QStringLiteral("-c"), _dir.filePath("mosquitto.conf") });
		if (!_process.waitForStarted(kWaitMs))
			return false;
		// "running" is logged once the listener is open; a port taken in the
		// meantime by someone else ends the broker instead
		_output.clear();
		const bool ended = waitFor([this]() {
			_output += QString::fromUtf8(_process.readAll());
			return _output.contains(QLatin1String(" running")) || _process.state() != QProcess::Running;
		});
		return ended && _process.state() == QProcess::Running;
	}

	// What the broker has logged since its start.
	QString log()
	{
		_output += QString::fromUtf8(_process.readAll());
		return _output;
	}

	void stop() { _process.endGroup(kWaitMs); }


private:
	Options _options;
	QTemporaryDir _dir;
	PeerProcess _process;
	QString _output;
	quint16 _port = 0;
};

// A client of the test on the library's own thread: records every message on
// its filter and publishes.
class MqttWatcher
{
public:
	struct Message
	{
		QString topic;
		QByteArray payload;
	};

	MqttWatcher(quint16 port, const QString& filter, const QString& clientId = QStringLiteral("test-watcher"))
	{
		mosquitto_lib_init();
		_mosq = mosquitto_new(clientId.toUtf8().constData(), true, this);
		mosquitto_message_callback_set(_mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
			auto* watcher = static_cast<MqttWatcher*>(self);
			QMutexLocker lock(&watcher->_mutex);
			watcher->_messages.push_back(
				{ QString::fromUtf8(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen) });
		});
		mosquitto_subscribe_callback_set(_mosq, [](struct mosquitto*, void* self, int, int, const int*) {
			static_cast<MqttWatcher*>(self)->_subscribed = true;
		});
		const bool connected = mosquitto_connect(_mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
		EXPECT_TRUE(connected) << "the watcher could not connect to port " << port;
		if (!connected)
			return;
		if (!filter.isEmpty())
			mosquitto_subscribe(_mosq, nullptr, filter.toUtf8().constData(), 0);
		mosquitto_loop_start(_mosq);
		if (!filter.isEmpty())
		{
			EXPECT_TRUE(waitFor([this]() { return _subscribed.load(); })) << "no SUBACK";
		}
	}

	~MqttWatcher()
	{
		mosquitto_disconnect(_mosq);
		mosquitto_loop_stop(_mosq, false);
		mosquitto_destroy(_mosq);
	}

	void publish(const QString& topic, const QByteArray& payload, bool retain = false, int qos = 1)
	{
		mosquitto_publish(_mosq, nullptr, topic.toUtf8().constData(), static_cast<int>(payload.size()),
			payload.constData(), qos, retain);
	}

	std::vector<Message> messages() const
	{
		QMutexLocker lock(&_mutex);
		return _messages;
	}

	// Waits for the first message after `from` on that topic.
	bool waitForMessage(const QString& topic, Message& found, size_t from = 0, int timeoutMs = kWaitMs)
	{
		return waitForMessage(topic, [](const QByteArray&) { return true; }, found, from, timeoutMs);
	}

	// Waits for the first message after `from` on that topic whose payload
	// the condition takes.
	bool waitForMessage(const QString& topic, const std::function<bool(const QByteArray&)>& condition, Message& found,
		size_t from = 0, int timeoutMs = kWaitMs)
	{
		return waitFor([&]() {
			const std::vector<Message> all = messages();
			for (size_t i = from; i < all.size(); ++i)
			{
				if (all[i].topic == topic && condition(all[i].payload))
				{
					found = all[i];
					return true;
				}
			}
			return false;
		}, timeoutMs);
	}

	// The payloads that arrived on that topic, in order.
	QList<QByteArray> payloads(const QString& topic) const
	{
		QList<QByteArray> result;
		for (const Message& message : messages())
		{
			if (message.topic == topic)
				result.append(message.payload);
		}
		return result;
	}

private:
	struct mosquitto* _mosq = nullptr;
	mutable QMutex _mutex;
	std::vector<Message> _messages;
	std::atomic<bool> _subscribed{ false };
};

} // namespace testsupport
