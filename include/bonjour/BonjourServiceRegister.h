#pragma once

// The mDNS registration of one service of this computer (the web interface):
// owns the mDNS engine, starts it shortly after it is made, restarts it when
// it ends, passes browse requests from the signal hub to it, and turns the
// SRV and A records it hears into discovery events on the signal hub.
// A child of the plain web server, on "NetworkThread".

#include <utils/DiscoveryRecord.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class BonjourServiceHelper;

class BonjourServiceRegister : public QObject
{
	Q_OBJECT

public:
	static constexpr int START_DELAY_MS = 1500;
	static constexpr int RESTART_DELAY_MS = 15000;
	static constexpr int RESTART_BUDGET = 20;
	// Host names whose address is remembered; the oldest goes first.
	static constexpr int ADDRESS_CACHE_LIMIT = 1024;

	BonjourServiceRegister(QObject* parent, DiscoveryRecord::Service type, int port);
	~BonjourServiceRegister() override;

	// After 1500 ms: asks the registry to scan the serial boards, then starts the engine.
	void scheduleStart();

	// The engine (owned); tests read its request mask.
	BonjourServiceHelper* engine() const { return _helper; }

signals:
	// Emitted by the engine's thread for every SRV record heard.
	void SignalMessageFromFriend(bool isWelcome, const QString& mdnsString, const QString& serverName, int port);
	// Emitted by the engine's thread for every A record heard.
	void SignalIpResolved(const QString& serverName, const QString& ip);

public slots:
	int getPort();
	void requestToScanHandler(DiscoveryRecord::Service type);
	void messageFromFriendHandler(bool isExists, const QString& mdnsString, const QString& serverName, int port);
	void signalIpResolvedHandler(const QString& serverName, const QString& ip);
	void onThreadExits();

private:
	// publishes the pending record once its address is known
	void resolvePendingRecord();

	BonjourServiceHelper* _helper;
	DiscoveryRecord _ownRecord;
	// host name (without its trailing dot) -> IPv4 address, and the names in the order they came
	QHash<QString, QString> _ipCache;
	QList<QString> _ipCacheOrder;
	DiscoveryRecord _pendingRecord;
	int _restartBudget;
};
