#pragma once

// The registry of the services found on the local network and on the serial
// ports: other hosts running this program, WLED controllers, Philips Hue
// bridges, Home Assistant servers (announced over mDNS) and LED controller
// boards attached by USB serial (found by the serial LED driver's scan).
//
// Finders publish records through GlobalSignals::SignalDiscoveryEvent; anyone
// asks for a new search through GlobalSignals::SignalDiscoveryRequestToScan.
// The registry keeps one list per kind, at most MAX_RECORDS per list, drops
// records that stop answering, and announces every change of a list with
// SignalDiscoveryFoundService. It lives in the main thread; callers in other
// threads invoke its slots by name, blocking queued.
//
// What the network announces reaches the log only as a short escaped excerpt,
// and at most RECORD_LINES_PER_MINUTE lines a minute per kind of service,
// then a summary: the registry cannot tell which peer sent a record (the
// address in it is the sender's claim), so a peer that announces and
// withdraws records without end is limited by kind.

#include <utils/DiscoveryRecord.h>

#include <QHostAddress>
#include <QList>
#include <QObject>

#include <array>
#include <functional>
#include <memory>

class LedDevice;
class Logger;
class PeerLogGate;

class DiscoveryWrapper : public QObject
{
	Q_OBJECT

public:
	// Records come from the network: a list keeps at most this many.
	static constexpr int MAX_RECORDS = 256;
	static constexpr int RECORD_LINES_PER_MINUTE = 10;

	// The addresses of this machine's network interfaces.
	using LocalAddresses = std::function<QList<QHostAddress>()>;

	explicit DiscoveryWrapper(QObject* parent = nullptr);
	~DiscoveryWrapper() override;

	// Replaces where the registry learns this machine's own addresses
	// (QNetworkInterface::allAddresses by default).
	void setLocalAddresses(LocalAddresses localAddresses);

signals:
	// The whole list of that kind, after every change of it.
	void SignalDiscoveryFoundService(DiscoveryRecord::Service type, QList<DiscoveryRecord> records);

public slots:
	// Each drops the stale records of its list, asks for a new search of its
	// kind and answers the list as it is now; the answers to the search come
	// later as events.
	QList<DiscoveryRecord> getPhilipsHUE();
	QList<DiscoveryRecord> getHomeAssistant();
	QList<DiscoveryRecord> getWLED();
	// The lists as they are, without a clean-up or a search.
	QList<DiscoveryRecord> getOrvexiumServices();
	// Orvexium hosts, ESP32-S2, ESP boards, Hue bridges, Home Assistant,
	// Pico/RP2040, WLED, in this order.
	QList<DiscoveryRecord> getAllServices();

	void signalDiscoveryEventHandler(DiscoveryRecord message);
	// Serial scans and refreshes of every list; the other kinds are searched
	// by the mDNS browser.
	void signalDiscoveryRequestToScanHandler(DiscoveryRecord::Service type);

protected:
	// The LED driver whose scan of the serial ports publishes the boards it
	// recognises: the registry's "adalight" driver.
	virtual std::unique_ptr<LedDevice> createSerialScanner();

private:
	struct ServiceList
	{
		explicit ServiceList(DiscoveryRecord::Service kind)
			: type(kind)
		{
		}

		DiscoveryRecord::Service type;
		QList<DiscoveryRecord> records;
		// the list was found full; warned once until it has room again
		bool fullReported = false;
	};

	ServiceList* listOf(DiscoveryRecord::Service type);
	// The list of that kind after its clean-up; asks for a new search.
	QList<DiscoveryRecord> cleanUpAndSearch(DiscoveryRecord::Service type);
	void gotMessage(ServiceList& list, const DiscoveryRecord& record);
	void cleanUp(ServiceList& list);
	bool isOwnAddress(const QString& address) const;
	void scanSerialBoards();
	// True when a line of that level about records of that kind may be written now.
	bool admitLine(int level, DiscoveryRecord::Service type);

	Logger* _log;
	std::unique_ptr<LedDevice> _serialScanner;
	LocalAddresses _localAddresses;
	// Orvexium hosts, WLED, Hue bridges, Home Assistant, ESP boards, Pico/RP2040, ESP32-S2
	std::array<ServiceList, 7> _lists;
	PeerLogGate* _peerLog;
};
