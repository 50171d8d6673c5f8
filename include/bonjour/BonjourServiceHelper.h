#pragma once

// The mDNS engine of one service of this computer, a thread without an event
// loop that polls its sockets every 100 ms: it announces the service, answers
// questions about it and about the host name, browses on request for the
// kinds of services set in its request mask, and reports every SRV and A
// record it hears through its owner's signals (BonjourServiceRegister).
// The owner starts it, restarts it after it ends and stops it by clearing
// `running`; the two atomics are all the threads share.

#include <bonjour/MdnsCodec.h>
#include <bonjour/MdnsPlatform.h>

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <vector>

class BonjourServiceRegister;

class BonjourServiceHelper : public QThread
{
	Q_OBJECT

public:
	// The owner is also the thread object's Qt parent.
	BonjourServiceHelper(QObject* owner, const QString& serviceType, int port,
		MdnsPlatform& platform = MdnsPlatform::system());
	~BonjourServiceHelper() override;

	// Cleared by the owner: the thread says goodbye and ends within about 100 ms.
	std::atomic<bool> running{ true };
	// Bit n asks for a browse of DiscoveryRecord::Service n; set by the owner,
	// cleared by the thread when it sends the queries. Types 1 to 4 at first.
	std::atomic<int> requestedTypes{ 30 };

	// What one record heard says, read into fixed buffers without reporting
	// it: the engine's work for every record, before the text of a report is made.
	struct Heard
	{
		enum Kind
		{
			Nothing,
			// an SRV record: `name` the record's name, `target` and `port` its target
			Service,
			// an A record: `name` the record's name, `address` its address
			Address
		};
		Kind kind = Nothing;
		bool isWelcome = false;
		int port = 0;
		MdnsAddress address;
		size_t nameLength = 0;
		size_t targetLength = 0;
		// not cleared: only the first nameLength and targetLength bytes count
		char name[256];
		char target[1024];
	};
	// Fills `heard` from an SRV or A record; other entries are Nothing.
	static void readHeard(MdnsEntryType entry, uint16_t rtype, uint32_t ttl, const void* message, size_t size,
		size_t nameOffset, size_t recordOffset, size_t recordLength, Heard& heard);

	// The IPv4 and the IPv6 address for the A and AAAA records among the
	// interface addresses: the first of each family on an interface that is
	// up, running and not a tunnel end; IPv4 other than 127.0.0.1, IPv6 of
	// scope 0 and preferred, other than ::1 and ::ffff:127.0.0.1. A family
	// without such an address keeps what `ipv4` or `ipv6` held.
	static void chooseAddresses(const std::vector<MdnsPlatform::InterfaceAddress>& addresses, MdnsAddress& ipv4,
		MdnsAddress& ipv6);

protected:
	void run() override;

private:
	struct Session;

	int service_mdns(const QByteArray& hostName, const QByteArray& serviceName, int port);
	void collectAddresses();
	static int handleMdnsRecord(int socket, const MdnsAddress& from, MdnsEntryType entry, uint16_t queryId,
		uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* message, size_t size, size_t nameOffset,
		size_t nameLength, size_t recordOffset, size_t recordLength, void* context);
	static void answerQuestion(Session& session, int socket, const MdnsAddress& from, uint16_t queryId, uint16_t rtype,
		uint16_t rclass, const void* message, size_t size, size_t nameOffset);

	MdnsAddress _ipv4;
	MdnsAddress _ipv6;
	BonjourServiceRegister* _owner;
	QByteArray _serviceType;
	QByteArray _hostName;
	int _port;
	MdnsPlatform& _platform;
};
