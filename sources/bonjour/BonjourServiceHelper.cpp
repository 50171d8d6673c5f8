/*
 * Runs a small multicast DNS responder in a thread of its own: it announces the service, answers
 * questions about it, reports what it hears announced and sends a goodbye when it ends. run calls
 * service_mdns, which picks the addresses, opens the sockets, fills a Session with names and
 * records, and then loops until running is cleared. Received messages come back through
 * handleMdnsRecord, with the Session as context, and lead to answerQuestion or to a signal of the
 * owner. Other threads can reach the loop through the atomics running and requestedTypes.
 */
#include <bonjour/BonjourServiceHelper.h>

#include <bonjour/BonjourServiceRegister.h>
#include <utils/DiscoveryRecord.h>
#include <utils/Logger.h>

#include <cstdio>
#include <cstring>

namespace {

// Also about the longest time that a cleared running flag or a new requestedTypes bit goes
// unnoticed while no data arrives.
constexpr int WAIT_MS = 100;
// One received datagram, an announcement, a goodbye or a query.
constexpr size_t MESSAGE_BUFFER_SIZE = 2048;
// One answer to a question.
constexpr size_t ANSWER_BUFFER_SIZE = 1024;
constexpr size_t NAME_BUFFER_SIZE = 256;
constexpr size_t TARGET_BUFFER_SIZE = 1024;
constexpr uint32_t ANNOUNCEMENT_TTL = 60;
// In a record the top bit of the class tells listeners to replace older cached data; in a question
// the same bit asks for a unicast answer, as tested in answerQuestion.
constexpr uint16_t CACHE_FLUSH_CLASS = MDNS_CLASS_TOP_BIT | MDNS_CLASS_IN;
// The text record every announcement carries.
constexpr const char TXT_KEY[] = "version";
constexpr const char TXT_VALUE[] = "21.0.0.0";
constexpr const char ENUMERATION_NAME[] = "_services._dns-sd._udp.local.";

// Copies nothing: the result points into bytes, which must outlive it and stay unchanged.
MdnsString text(const QByteArray& bytes)
{
	return MdnsString{ bytes.constData(), static_cast<size_t>(bytes.size()) };
}

bool sameName(const MdnsString& name, const QByteArray& own)
{
	return name.length == static_cast<size_t>(own.size()) && std::memcmp(name.str, own.constData(), name.length) == 0;
}

bool isConsidered(uint16_t rtype)
{
	switch (static_cast<MdnsRecordType>(rtype))
	{
	case MdnsRecordType::A:
	case MdnsRecordType::PTR:
	case MdnsRecordType::TXT:
	case MdnsRecordType::AAAA:
	case MdnsRecordType::SRV:
	case MdnsRecordType::ANY:
		return true;
	}
	return false;
}

bool isIpv4Loopback(const MdnsAddress& address)
{
	return address.bytes[0] == 127 && address.bytes[1] == 0 && address.bytes[2] == 0 && address.bytes[3] == 1;
}

bool isIpv6Loopback(const MdnsAddress& address)
{
	static const uint8_t loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	static const uint8_t mappedLoopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
	return std::memcmp(address.bytes, loopback, 16) == 0 || std::memcmp(address.bytes, mappedLoopback, 16) == 0;
}

} // namespace

// Everything one run of the thread needs while it reads and answers.
struct BonjourServiceHelper::Session
{
	BonjourServiceRegister* owner = nullptr;
	MdnsPlatform* platform = nullptr;
	// The records below point into these byte arrays, so the names are set first and not changed
	// afterwards.
	QByteArray serviceName;
	QByteArray instanceName;
	QByteArray hostName;
	QByteArray enumerationName = QByteArray(ENUMERATION_NAME);
	bool ipv4Known = false;
	bool ipv6Known = false;
	MdnsRecord ptr;
	MdnsRecord srv;
	MdnsRecord a;
	MdnsRecord aaaa;
	MdnsRecord txt;

	// The records that accompany the PTR record: SRV, the known addresses, TXT.
	size_t announcementExtras(MdnsRecord* extras) const
	{
		// extras needs room for four records; an unknown address is left out, and the text record
		// moves up.
		size_t count = 0;
		extras[count++] = srv;
		if (ipv4Known)
			extras[count++] = a;
		if (ipv6Known)
			extras[count++] = aaaa;
		extras[count++] = txt;
		return count;
	}
};

BonjourServiceHelper::BonjourServiceHelper(QObject* owner, const QString& serviceType, int port, MdnsPlatform& platform)
	: QThread(owner)
	, _owner(qobject_cast<BonjourServiceRegister*>(owner))
	, _serviceType(serviceType.toUtf8())
	, _port(port)
	, _platform(platform)
{
	_hostName = _platform.hostName();
}

BonjourServiceHelper::~BonjourServiceHelper() = default;

void BonjourServiceHelper::run()
{
	// The owner is null if it is not a BonjourServiceRegister; without it there is nothing to emit
	// the signals.
	if (_owner == nullptr)
		return;
	service_mdns(_hostName, _serviceType + QByteArrayLiteral(".local."), _port);
}

// Takes the first usable address of each family from adapters that are up, running and not
// point-to-point. An argument for which nothing fits keeps its old value, so an unknown address
// stays unknown.
void BonjourServiceHelper::chooseAddresses(const std::vector<MdnsPlatform::InterfaceAddress>& addresses,
	MdnsAddress& ipv4, MdnsAddress& ipv6)
{
	bool ipv4Found = false;
	bool ipv6Found = false;
	for (const MdnsPlatform::InterfaceAddress& entry : addresses)
	{
		if (!entry.up || !entry.running || entry.pointToPoint)
			continue;
		const MdnsAddress& address = entry.address;
		if (!ipv4Found && address.family == MdnsAddress::Ipv4 && !isIpv4Loopback(address))
		{
			ipv4 = address;
			ipv4.port = 0;
			ipv4Found = true;
		}
		else if (!ipv6Found && address.family == MdnsAddress::Ipv6 && address.scopeId == 0 && entry.preferred
				 && !isIpv6Loopback(address))
		{
			// A scope id other than 0 ties an address to one link; such addresses, and those not
			// preferred, are passed over.
			ipv6 = address;
			ipv6.port = 0;
			ipv6Found = true;
		}
	}
}

void BonjourServiceHelper::collectAddresses()
{
	std::vector<MdnsPlatform::InterfaceAddress> addresses;
	if (!_platform.interfaceAddresses(addresses))
	{
		std::fputs("Failed to get network adapter addresses\n", stdout);
		std::fflush(stdout);
		// Both addresses stay as they were and the thread carries on: the service is still
		// announced, without the address records that are not known.
		return;
	}
	chooseAddresses(addresses, _ipv4, _ipv6);
}

int BonjourServiceHelper::service_mdns(const QByteArray& hostName, const QByteArray& serviceName, int port)
{
	Logger* log = Logger::getInstance(QStringLiteral("SERVICE_mDNS"), Logger::INFO);

	collectAddresses();

	std::vector<int> sockets;
	const MdnsAddress anyIpv4 = MdnsAddress::any(MdnsAddress::Ipv4, MDNS_PORT);
	const MdnsAddress anyIpv6 = MdnsAddress::any(MdnsAddress::Ipv6, MDNS_PORT);
	const int ipv4Socket = mdnsOpenIpv4Socket(_platform, &anyIpv4);
	if (ipv4Socket >= 0)
		sockets.push_back(ipv4Socket);
	const int ipv6Socket = mdnsOpenIpv6Socket(_platform, &anyIpv6);
	if (ipv6Socket >= 0)
		sockets.push_back(ipv6Socket);
	if (sockets.empty())
	{
		Error(log, "Failed to open any client sockets");
		return -1;
	}

	Info(log, "Starting the network discovery thread");
	std::vector<uint8_t> buffer(MESSAGE_BUFFER_SIZE);

	Session session;
	session.owner = _owner;
	session.platform = &_platform;
	session.serviceName = serviceName;
	// A host name may be longer than a label (the system allows 64 bytes and
	// more): cut, so that every name of the announcement can be written.
	const QByteArray portText = ':' + QByteArray::number(port);
	// The limit applies to one label, the part between two dots. DNS allows 63 bytes there, so
	// with port 8090 the suffix ":8090" leaves 58 bytes for the host name in the instance name.
	const auto cut = [&hostName](size_t maxBytes) {
		return hostName.left(static_cast<qsizetype>(
			mdnsFitLabel(hostName.constData(), static_cast<size_t>(hostName.size()), maxBytes)));
	};
	// A host desk on port 8090 becomes "desk:8090." followed by the service name; the port keeps
	// two services on one host apart.
	session.instanceName = cut(MDNS_MAX_LABEL_LENGTH - static_cast<size_t>(portText.size())) + portText + '.' + serviceName;
	session.hostName = cut(MDNS_MAX_LABEL_LENGTH) + QByteArrayLiteral(".local.");
	session.ipv4Known = _ipv4.isKnown();
	session.ipv6Known = _ipv6.isKnown();

	session.ptr.name = text(session.serviceName);
	session.ptr.type = MdnsRecordType::PTR;
	session.ptr.ptrName = text(session.instanceName);

	session.srv.name = text(session.instanceName);
	session.srv.type = MdnsRecordType::SRV;
	session.srv.srvPort = static_cast<uint16_t>(port);
	session.srv.srvTarget = text(session.hostName);

	session.a.name = text(session.hostName);
	session.a.type = MdnsRecordType::A;
	session.a.address = _ipv4;

	session.aaaa.name = text(session.hostName);
	session.aaaa.type = MdnsRecordType::AAAA;
	session.aaaa.address = _ipv6;

	session.txt.name = text(session.instanceName);
	session.txt.type = MdnsRecordType::TXT;
	session.txt.txtKey = MdnsString{ TXT_KEY, sizeof(TXT_KEY) - 1 };
	session.txt.txtValue = MdnsString{ TXT_VALUE, sizeof(TXT_VALUE) - 1 };

	// Used again for the goodbye, so both messages name the same records.
	MdnsRecord extras[4];
	const size_t extraCount = session.announcementExtras(extras);
	for (const int socket : sockets)
		mdnsSendResponse(_platform, socket, buffer.data(), buffer.size(), session.ptr, nullptr, 0, extras, extraCount,
			CACHE_FLUSH_CLASS, ANNOUNCEMENT_TTL);

	// One flag per socket; no more than two sockets can have been opened.
	bool readable[2] = { false, false };
	while (running.load())
	{
		const int ready = _platform.waitReadable(sockets.data(), readable, sockets.size(), WAIT_MS);
		if (ready < 0)
		{
			Error(log, "Error while monitoring network socket descriptors");
			// Leaves the loop but not the function, so the goodbye is still attempted and the
			// sockets are closed.
			break;
		}
		for (size_t i = 0; i < sockets.size(); ++i)
			if (readable[i])
				mdnsReceive(_platform, sockets[i], buffer.data(), buffer.size(), &BonjourServiceHelper::handleMdnsRecord,
					&session);

		if (requestedTypes.load() != 0)
		{
			// Goes through the service types by number; each has its own bit in requestedTypes, so
			// type 2 is bit value 4.
			for (int type = DiscoveryRecord::Service::Orvexium; type <= DiscoveryRecord::Service::HomeAssistant; ++type)
			{
				const int bit = 1 << type;
				if ((requestedTypes.load() & bit) == 0)
					continue;
				// Clears just this bit, so one that another thread sets for a later type is still
				// found in this round.
				requestedTypes.fetch_and(~bit);
				const QByteArray name =
					DiscoveryRecord::getMdnsServiceType(static_cast<DiscoveryRecord::Service>(type)).toUtf8()
					+ QByteArrayLiteral(".local");
				for (const int socket : sockets)
					mdnsSendQuery(_platform, socket, buffer.data(), buffer.size(), name.constData(),
						static_cast<size_t>(name.size()), MdnsRecordType::PTR);
			}
			// a request for a type already passed in this round waits for none
			requestedTypes.exchange(0);
		}
	}

	Info(log, "Sending goodbye");
	for (const int socket : sockets)
	{
		// A lifetime of 0 tells listeners to forget the records; readHeard turns the same sign
		// into isWelcome = false.
		mdnsSendResponse(_platform, socket, buffer.data(), buffer.size(), session.ptr, nullptr, 0, extras, extraCount,
			MDNS_CLASS_IN, 0);
		_platform.closeSocket(socket);
	}

	Info(log, "The thread exits now");
	return 0;
}

void BonjourServiceHelper::readHeard(MdnsEntryType entry, uint16_t rtype, uint32_t ttl, const void* message,
	size_t size, size_t nameOffset, size_t recordOffset, size_t recordLength, Heard& heard)
{
	heard.kind = Heard::Nothing;
	if (entry == MdnsEntryType::Question)
		return;
	const bool isSrv = rtype == static_cast<uint16_t>(MdnsRecordType::SRV);
	const bool isA = rtype == static_cast<uint16_t>(MdnsRecordType::A);
	if (!isSrv && !isA)
		return;

	const auto* bytes = static_cast<const uint8_t*>(message);
	// Written as a subtraction, because recordOffset + recordLength could wrap around and seem to
	// fit.
	const bool dataInside = recordOffset <= size && recordLength <= size - recordOffset;
	size_t offset = nameOffset;
	heard.nameLength = mdnsReadName(message, size, &offset, heard.name, sizeof(heard.name)).length;

	if (isSrv)
	{
		heard.kind = Heard::Service;
		heard.isWelcome = ttl != 0;
		heard.port = 0;
		heard.targetLength = 0;
		// Six fixed bytes, holding priority, weight and port, come before the target. A shorter
		// record is still reported, with port 0 and an empty target.
		if (dataInside && recordLength >= 8)
		{
			// Big-endian: the bytes 31 and 144 give 31 * 256 + 144 = 8080.
			heard.port = (bytes[recordOffset + 4] << 8) | bytes[recordOffset + 5];
			size_t targetOffset = recordOffset + 6;
			// Gets the whole message, since a compressed name can point back to earlier bytes.
			heard.targetLength = mdnsReadName(message, size, &targetOffset, heard.target, sizeof(heard.target)).length;
		}
		return;
	}

	heard.kind = Heard::Address;
	heard.address = MdnsAddress::ipv4(0, 0, 0, 0);
	if (dataInside && recordLength == 4)
		std::memcpy(heard.address.bytes, bytes + recordOffset, 4);
}

int BonjourServiceHelper::handleMdnsRecord(int socket, const MdnsAddress& from, MdnsEntryType entry, uint16_t queryId,
	uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* message, size_t size, size_t nameOffset,
	size_t /*nameLength*/, size_t recordOffset, size_t recordLength, void* context)
{
	Session& session = *static_cast<Session*>(context);
	if (entry == MdnsEntryType::Question)
	{
		answerQuestion(session, socket, from, queryId, rtype, rclass, message, size, nameOffset);
		return 0;
	}

	Heard heard;
	readHeard(entry, rtype, ttl, message, size, nameOffset, recordOffset, recordLength, heard);
	// Hides the namespace's text() within this function; this one turns UTF-8 bytes into a
	// QString.
	const auto text = [](const char* value, size_t length) {
		return QString::fromUtf8(value, static_cast<qsizetype>(length));
	};
	if (heard.kind == Heard::Service)
		emit session.owner->SignalMessageFromFriend(heard.isWelcome, text(heard.name, heard.nameLength),
			text(heard.target, heard.targetLength), heard.port);
	else if (heard.kind == Heard::Address)
		emit session.owner->SignalIpResolved(text(heard.name, heard.nameLength), mdnsAddressToText(heard.address));
	return 0;
}

void BonjourServiceHelper::answerQuestion(Session& session, int socket, const MdnsAddress& from, uint16_t queryId,
	uint16_t rtype, uint16_t rclass, const void* message, size_t size, size_t nameOffset)
{
	if (!isConsidered(rtype))
		return;
	char nameBuffer[NAME_BUFFER_SIZE];
	size_t offset = nameOffset;
	const MdnsString name = mdnsReadName(message, size, &offset, nameBuffer, sizeof(nameBuffer));
	if (name.length == 0)
		return;

	const auto asks = [rtype](MdnsRecordType type) {
		return rtype == static_cast<uint16_t>(type) || rtype == static_cast<uint16_t>(MdnsRecordType::ANY);
	};

	MdnsRecord answer;
	MdnsRecord extras[4];
	size_t extraCount = 0;
	// The name decides the answer, and the records that help the asker further go along as extras.
	// A question of type ANY on the host name gives the A record with AAAA as an extra, or the
	// AAAA record if just IPv6 is known.
	if (sameName(name, session.enumerationName) && asks(MdnsRecordType::PTR))
	{
		answer.name = text(session.enumerationName);
		answer.type = MdnsRecordType::PTR;
		answer.ptrName = text(session.serviceName);
	}
	else if (sameName(name, session.serviceName) && asks(MdnsRecordType::PTR))
	{
		answer = session.ptr;
		extraCount = session.announcementExtras(extras);
	}
	else if (sameName(name, session.instanceName) && asks(MdnsRecordType::SRV))
	{
		answer = session.srv;
		if (session.ipv4Known)
			extras[extraCount++] = session.a;
		if (session.ipv6Known)
			extras[extraCount++] = session.aaaa;
		extras[extraCount++] = session.txt;
	}
	else if (sameName(name, session.hostName) && asks(MdnsRecordType::A) && session.ipv4Known)
	{
		answer = session.a;
		if (session.ipv6Known)
			extras[extraCount++] = session.aaaa;
		extras[extraCount++] = session.txt;
	}
	else if (sameName(name, session.hostName) && asks(MdnsRecordType::AAAA) && session.ipv6Known)
	{
		answer = session.aaaa;
		if (session.ipv4Known)
			extras[extraCount++] = session.a;
		extras[extraCount++] = session.txt;
	}
	else
	{
		return;
	}

	// Separate from the receive buffer, because mdnsReceive may still have further records of the
	// message to read.
	uint8_t buffer[ANSWER_BUFFER_SIZE];
	// The unicast call also gets the query id and the question, so that the asker can match the
	// answer; the multicast one gets neither.
	if ((rclass & MDNS_CLASS_TOP_BIT) != 0)
		mdnsSendUnicastAnswer(*session.platform, socket, from, buffer, sizeof(buffer), queryId,
			static_cast<MdnsRecordType>(rtype), name.str, name.length, answer, nullptr, 0, extras, extraCount);
	else
		mdnsSendResponse(*session.platform, socket, buffer, sizeof(buffer), answer, nullptr, 0, extras, extraCount,
			MDNS_CLASS_IN, ANNOUNCEMENT_TTL);
}
