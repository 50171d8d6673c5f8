#pragma once

// AtmoOrb driver ("atmoorb"): each configured orb id takes the colour of one
// LED, sent as one small datagram per orb to the multicast group all orbs
// listen to. Orbs are found by a multicast request they answer with their id,
// and one orb can be flashed for identification.

#include <led-drivers/LedDevice.h>
#include <utils/WaitBounds.h>

#include <QHostAddress>
#include <QMap>
#include <QMultiMap>

#include <memory>

class QUdpSocket;

class DriverNetAtmoOrb : public LedDevice
{
	Q_OBJECT

public:
	static const QString MULTICAST_GROUP_DEFAULT_ADDRESS;
	static constexpr quint16 MULTICAST_GROUP_DEFAULT_PORT = 49692;
	// Discovery waits this long for the first answer, then this long for each further one.
	static constexpr int DISCOVERY_FIRST_WAIT_MS = 2000;
	static constexpr int DISCOVERY_NEXT_WAIT_MS = 500;
	// A search that nobody answers ends on its own, before its request's bound.
	static_assert(DISCOVERY_FIRST_WAIT_MS < WaitBounds::SEARCH_MS);
	// At most this many datagrams are read by one discovery.
	static constexpr int DISCOVERY_MAX_DATAGRAMS = 1024;
	// A group that cannot be joined when the device starts is tried again at this interval.
	static constexpr int OPEN_RETRY_INTERVAL_MS = 3000;

	explicit DriverNetAtmoOrb(const QJsonObject& deviceConfig);
	~DriverNetAtmoOrb() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	QJsonObject discover(const QJsonObject& params) override;
	void identify(const QJsonObject& params) override;

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;
	int write(const std::vector<ColorRgb>& ledValues) override;

	void sendCommand(uint8_t command, int orbId, const ColorRgb& color);

	std::unique_ptr<QUdpSocket> _udpSocket;
	QHostAddress _groupAddress;
	QString _multicastGroup = MULTICAST_GROUP_DEFAULT_ADDRESS;
	quint16 _multiCastGroupPort = MULTICAST_GROUP_DEFAULT_PORT;
	bool _joinedMulticastgroup = false;
	bool _useOrbSmoothing = false;
	int _skipSmoothingDiff = 0;
	// In LED order: position i shows LED i.
	QList<int> _orbIds;
	// The colour last sent to each orb position; a missing entry reads 0.
	QMap<int, int> _lastColorRedMap;
	QMap<int, int> _lastColorGreenMap;
	QMap<int, int> _lastColorBlueMap;
	// Answers to discovery: orb id -> sender.
	QMultiMap<int, QHostAddress> _services;
};
