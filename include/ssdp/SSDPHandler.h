#pragma once

// The SSDP announcer of this system: finds the local address, builds the
// device description the plain web server serves as "description.xml",
// announces the three targets when the announcer starts, answers M-SEARCH
// requests from this host's own networks, and follows the web server's state
// and the settings. Lives in "NetworkThread".

#include <ssdp/SSDPServer.h>
#include <utils/settings.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QStringList>

#include <cstdint>
#include <functional>

class QTimer;

class SSDPHandler : public SSDPServer
{
	Q_OBJECT

public:
	// One network interface as the announcer sees it.
	struct Interface
	{
		QString humanReadableName;
		bool ethernetOrWifi = false;
		bool up = false;
		bool running = false;
		// each address with its prefix length, in the system's order
		QList<QPair<QHostAddress, int>> addresses;
	};
	using InterfaceSource = std::function<QList<Interface>()>;

	// At most this many delayed search responses wait at a time; more requests are dropped.
	static constexpr int MAX_WAITING_REPLIES = 64;
	static constexpr int RETRY_INTERVAL_MS = 30000;
	static constexpr int RETRY_BUDGET = 10;
	// How long the interfaces read for checking a sender serve further checks.
	static constexpr int NETWORKS_VALID_MS = 1000;

	SSDPHandler(const QString& uuid, quint16 flatBufPort, quint16 protoBufPort, quint16 jsonServerPort,
		quint16 sslPort, quint16 webPort, const QString& name, QObject* parent = nullptr);
	~SSDPHandler() override;

	// The first usable IPv4 address of this host in dotted form; empty when none.
	QString getLocalAddress();
	// The device description with the current address and ports.
	QString buildDescription();
	// "http://<local address>:<web port>/"
	QString getBaseAddress();

	// The machine's interfaces (QNetworkInterface unless replaced; tests replace it).
	void setInterfaceSource(InterfaceSource source);
	// The pause between attempts to find the local address (tests shorten it).
	void setRetryInterval(int ms);
	// The retries left to find the local address.
	int retryBudget() const { return _retryBudget; }
	// The delays (ms) of the search responses that wait.
	QList<int> waitingReplyDelays() const;

signals:
	// A new device description; empty when the web server stopped.
	void newSsdpXmlDesc(const QString& newSsdpDesc);

public slots:
	void initServer();
	void handleWebServerStateChange(bool newState);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);

private slots:
	void handleMSearchRequest(const QString& target, const QString& mx, const QString& address, quint16 port);

private:
	// builds and publishes the description and announces every target
	void startAnnouncer();
	void replyToSearch(const QString& target, const QString& address, quint16 port);
	// loopback, or in the network of an address of this host
	bool isLocalSender(const QHostAddress& sender);

	Logger* _log;
	QString _localAddress;
	QString _uuid;
	int _retryBudget;
	QStringList _ssdpTargets;
	bool _initialized;
	int _retryIntervalMs;
	InterfaceSource _interfaces;
	// the interfaces the senders are checked against, and when they were read
	QList<Interface> _networks;
	int64_t _networksReadAt;
	QList<QTimer*> _waitingReplies;
};
