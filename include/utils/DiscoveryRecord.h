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

	Service type = Service::Unknown;
	// mDNS: the host name without its trailing dot; serial boards: the port's description
	QString hostName;
	// mDNS: the resolved IP address; serial boards: the port name
	QString address;
	int port = -1;
	// false for a goodbye
	bool isExists = false;
	int keepAlive = 7;

	// Kind, address and port identify a service; the rest is its current state.
	bool operator==(const DiscoveryRecord& other) const
	{
		return type == other.type && address == other.address && port == other.port;
	}
	bool operator!=(const DiscoveryRecord& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(DiscoveryRecord)
Q_DECLARE_METATYPE(DiscoveryRecord::Service)
