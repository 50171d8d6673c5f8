#pragma once

// A connection object that talks to no broker: it records what the MQTT
// client asks of it, and the test plays the broker's part by calling
// acceptConnection, fail and deliver.

#include <mqtt/MqttClient.h>
#include <mqtt/mqtt.h>

#include <QPointer>

#include <vector>

class FakeMqttClient : public MqttClient
{

public:
	struct Sent
	{
		QString kind; // "subscribe", "unsubscribe" or "publish"
		QString topic;
		QByteArray payload;
		int qos = 0;
	};

	using MqttClient::MqttClient;

	void connectToHost() override
	{
		++connectCalls;
		_state = State::Connecting;
	}
	void disconnectFromHost() override
	{
		++disconnectCalls;
		_state = State::Disconnected;
	}
	State state() const override { return _state; }

	void acceptConnection()
	{
		_state = State::Connected;
		emit connected();
	}
	void fail(int code)
	{
		_state = State::Disconnected;
		emit error(code);
	}
	void deliver(const QString& topic, const QByteArray& payload) { emit received(topic, payload); }

	// While set, publications stay in flight until confirmPublications(), as
	// with a broker that has not confirmed them yet.
	bool holdPublications = false;
	void confirmPublications()
	{
		for (const int id : _held)
			publicationLeft(id);
		_held.clear();
		emit published();
	}

	std::vector<Sent> sent;
	int connectCalls = 0;
	int disconnectCalls = 0;

protected:
	bool sendSubscribe(const QString& filter, int qos) override { return record("subscribe", filter, {}, qos); }
	bool sendUnsubscribe(const QString& filter) override { return record("unsubscribe", filter, {}, 0); }
	bool sendPublish(const QString& topic, const QByteArray& payload, int qos) override
	{
		const bool accepted = record("publish", topic, payload, qos);
		if (accepted && holdPublications)
		{
			_held.push_back(++_lastId);
			publicationSent(_lastId, payload.size());
		}
		return accepted;
	}

private:
	bool record(const char* kind, const QString& topic, const QByteArray& payload, int qos)
	{
		sent.push_back({ QString::fromLatin1(kind), topic, payload, qos });
		return _state == State::Connected;
	}

	State _state = State::Disconnected;
	std::vector<int> _held;
	int _lastId = 0;
};

// Makes fake connection objects and keeps track of them.
struct FakeClients
{
	mqtt::ClientFactory factory()
	{
		return [this](const MqttClient::Connection& connection, Logger* log, QObject* parent) -> MqttClient* {
			auto* client = new FakeMqttClient(connection, log, parent);
			made.append(client);
			return client;
		};
	}

	FakeMqttClient* last() const { return made.isEmpty() ? nullptr : made.last().data(); }

	QList<QPointer<FakeMqttClient>> made;
};
