#pragma once

// One network (or serial) service found by discovery. Records are values,
// copied freely and carried through queued signals.

#include <QList>
#include <QMetaType>
#include <QString>

struct DiscoveryRecord
{
	enum Service : int
	{
		Unknown = 0,
		Orvexium = 1,
		WLED = 2,
		HueBridge = 3,
		HomeAssistant = 4,
		PicoRp2040 = 5,
		Esp32S2 = 6,
		EspBoard = 7,
		// scan requests only
		SerialBoards = 8,
		RefreshAll = 9
	};

	// What a record's keep-alive starts at and returns to with every answer.
	static constexpr int KEEP_ALIVE = 7;

	Service type = Service::Unknown;
	// mDNS: the host name without its trailing dot; serial boards: the port's description
	QString hostName;
	// mDNS: the resolved IP address; serial boards: the port name
	QString address;
	int port = -1;
	// false for a goodbye
	bool isExists = false;
	int keepAlive = KEEP_ALIVE;

	// Kind, address and port identify a service; the rest is its current state.
	bool operator==(const DiscoveryRecord& other) const
	{
		return type == other.type && address == other.address && port == other.port;
	}
	bool operator!=(const DiscoveryRecord& other) const { return !(*this == other); }

	// The display name of the record's kind ("WLED", "Hue bridge", ...).
	QString getName() const;
	// The display name of a kind; "SERVICE_UNKNOWN" outside 1..7.
	static QString getServiceName(Service type);
	// The mDNS service type of a kind ("_wled._tcp", ...); "SERVICE_UNKNOWN" outside 1..4.
	static QString getMdnsServiceType(Service type);

	// Halves the keep-alive and tells whether the record has stopped
	// answering: a WLED record once the halved value is 0, the serial boards
	// at 2 or less, every other kind at 1 or less. With the keep-alive at 7
	// the checks see 3, 1 and 0.
	bool isStale();
	void resetKeepAlive() { keepAlive = KEEP_ALIVE; }
};

Q_DECLARE_METATYPE(DiscoveryRecord)
Q_DECLARE_METATYPE(DiscoveryRecord::Service)
