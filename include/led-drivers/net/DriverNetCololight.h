#pragma once

// Cololight driver ("cololight"): a Cololight lamp over UDP. Request-reply
// commands ask the lamp for its bead count (which tells a Cololight Plus, 19
// beads per LED, from a Strip, one bead per LED) and switch it; colour frames
// go as direct datagrams without a reply. Lamps are found by a broadcast
// search.

#include <led-drivers/net/ProviderUdp.h>
#include <utils/WaitBounds.h>

#include <QByteArray>
#include <QMap>
#include <QMultiMap>

class DriverNetCololight : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int API_DEFAULT_PORT = 8900;
	static constexpr quint16 DISCOVERY_PORT = 12345;
	// A request waits this long for its reply, then this long for each further datagram.
	static constexpr int READ_FIRST_WAIT_MS = 1000;
	static constexpr int READ_NEXT_WAIT_MS = 200;
	// Discovery waits this long for the first answer, then this long for each further one.
	static constexpr int DISCOVERY_FIRST_WAIT_MS = 5000;
	static constexpr int DISCOVERY_NEXT_WAIT_MS = 500;
	// A search that nobody answers ends on its own, before its request's bound.
	static_assert(DISCOVERY_FIRST_WAIT_MS < WaitBounds::SEARCH_MS);
	// At most this many datagrams are read for one request or one discovery.
	static constexpr int MAX_DATAGRAMS = 1024;
	static constexpr int IDENTIFY_TIME_MS = 2000;
	// A lamp that cannot be reached when the device starts is tried again at this interval.
	static constexpr int INIT_RETRY_INTERVAL_MS = 3000;

	enum ModelType
	{
		NOT_IDENTIFIED = -1,
		STRIP = 0,
		PLUS = 1
	};

	explicit DriverNetCololight(const QJsonObject& deviceConfig);
	~DriverNetCololight() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	QJsonObject discover(const QJsonObject& params) override;
	QJsonObject getProperties(const QJsonObject& params) override;
	void identify(const QJsonObject& params) override;

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;

	// One datagram with the next sequence number; true when written whole.
	bool sendRequest(uint16_t appId, const QByteArray& command);
	// True when a reply with status 0 came; its payload (if any) goes to `payload`.
	bool readResponse(QByteArray& payload);
	bool getInfo();
	bool initLedsConfiguration();
	bool setColor(uint32_t color);
	bool sendSwitchCommand(bool isOn);
	bool sendControlCommand(bool isOn);
	bool sendDirectCommand(uint8_t value);

	// The low byte of the sequence number goes out; it only ever grows.
	uint8_t nextSequence();
	uint8_t currentSequence() const { return static_cast<uint8_t>(_sequenceNumber); }

	int _modelType = NOT_IDENTIFIED;
	int _ledLayoutType = STRIP;
	int _ledBeadCount = 0;
	int _distance = 0;
	// The direct colour datagram, its bead ranges set by init.
	QByteArray _frame;
	uint32_t _sequenceNumber = 1;
	// Discovery answers: address -> the answer's fields.
	QMultiMap<QString, QMap<QString, QString>> _services;
};
