#pragma once

// Takes one instance's LED colours straight from the network: datagrams of
// raw RGB triples, one per LED, on a UDP port. They feed the instance as a
// RAWUDPSERVER input at the configured priority; after 3000 ms without a
// usable datagram that input is switched inactive, so the instance shows its
// other inputs. Every running instance has its own server, built with its
// "rawUdpServer" section and living in its thread.
//
// The instance's thread serves others too: at most DATAGRAMS_PER_TURN
// datagrams are read per turn of its event loop (the socket announces the
// rest again in a later turn),
// and the origin rule's decision for a sender is remembered (NetOriginMemo),
// so a flood from refused addresses neither holds the thread nor takes the
// filter's lock once per datagram.

#include <utils/NetOrigin.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>

#include <memory>

class Logger;
class OrvexiumInstance;
class QTimer;
class QUdpSocket;

class RawUdpServer : public QObject
{
	Q_OBJECT

public:
	// Longest usable datagram: 500 LEDs.
	static constexpr int MAX_DATAGRAM_SIZE = 1500;
	// Silence after which the input is switched inactive.
	static constexpr int DATA_TIMEOUT_MS = 3000;
	// Datagrams read in one turn of the thread's event loop.
	static constexpr int DATAGRAMS_PER_TURN = 64;

	// Applies the document at once, so the server may be bound on return.
	// Datagrams are taken from senders the network origin lets in; without
	// one, from the receiving address's own subnet only.
	RawUdpServer(const QJsonDocument& config, OrvexiumInstance* ownerInstance,
		std::shared_ptr<NetOrigin> netOrigin = nullptr);
	// Closes the socket ("Stopped" when it was bound) and prints
	// "RawUdpServer exits now" on standard output.
	~RawUdpServer() override;

	// The port bound, 0 while stopped.
	quint16 boundPort() const;

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void initServer();
	void readPendingDatagrams();
	void dataTimeout();

private:
	void stopSocket();

	QUdpSocket* _server;
	Logger* _log;
	int _port;
	int _priority;
	bool _running;
	OrvexiumInstance* _ownerInstance;
	QJsonDocument _config;
	QTimer* _dataTimer;
	NetOriginMemo _origins;
};
