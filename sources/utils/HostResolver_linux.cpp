/*
 * Asks the C library's resolver on the calling thread and blocks until it answers. A name yields
 * its distinct addresses through getaddrinfo, an address yields its name through getnameinfo, and
 * both fill the same kind of result. Error codes of either call go through one helper, which
 * separates a missing name from a resolver that failed.
 */
#include "HostResolver.h"

#include <QUrl>

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

HostLookup::Result failure(HostLookup::Result result, int code)
{
	// the codes for "no such name" and "no address for it"
	const bool notFound = code == EAI_NONAME || code == EAI_NODATA || code == EAI_FAIL;
	// HostLookup drops a name's kept addresses on NotFound but keeps them on Failed, so a passing
	// error such as EAI_AGAIN must stay Failed.
	result.outcome = notFound ? HostLookup::Outcome::NotFound : HostLookup::Outcome::Failed;
	result.errorText = notFound ? QStringLiteral("Host not found") : QString::fromLocal8Bit(gai_strerror(code));
	return result;
}

} // namespace

namespace hostresolver {

HostLookup::Result byName(const QString& name)
{
	HostLookup::Result result;
	result.hostName = name;

	const QByteArray ace = QUrl::toAce(name);
	if (ace.isEmpty())
	{
		result.outcome = HostLookup::Outcome::NotFound;
		result.errorText = QStringLiteral("Invalid hostname");
		return result;
	}

	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	// one entry per address, not one per kind of socket
	hints.ai_socktype = SOCK_STREAM;
	addrinfo* found = nullptr;
	const int code = getaddrinfo(ace.constData(), nullptr, &hints, &found);
	if (code != 0)
		return failure(result, code);

	for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
	{
		QHostAddress address;
		if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
			address.setAddress(entry->ai_addr);
		// Entries A, B, A become A, B: the resolver's order is kept, and Result::first picks by
		// it.
		if (!address.isNull() && !result.addresses.contains(address))
			result.addresses.append(address);
	}
	// The list exists only after a successful call, so the error return above has nothing to free.
	freeaddrinfo(found);

	if (result.addresses.isEmpty())
	{
		result.outcome = HostLookup::Outcome::NotFound;
		result.errorText = QStringLiteral("Host not found");
		return result;
	}
	result.outcome = HostLookup::Outcome::Found;
	return result;
}

HostLookup::Result byAddress(const QHostAddress& address)
{
	HostLookup::Result result;
	result.addresses.append(address);
	result.hostName = address.toString();

	sockaddr_storage storage{};
	socklen_t length = 0;
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	// An IPv4-mapped IPv6 address also sets isIPv4; the protocol check sends it to the IPv6
	// branch.
	if (isIPv4 && address.protocol() == QAbstractSocket::IPv4Protocol)
	{
		auto* in = reinterpret_cast<sockaddr_in*>(&storage);
		in->sin_family = AF_INET;
		in->sin_addr.s_addr = htonl(ipv4);
		length = sizeof(sockaddr_in);
	}
	else if (address.protocol() == QAbstractSocket::IPv6Protocol)
	{
		auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
		in6->sin6_family = AF_INET6;
		const Q_IPV6ADDR bytes = address.toIPv6Address();
		std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
		length = sizeof(sockaddr_in6);
	}
	else
	{
		result.outcome = HostLookup::Outcome::NotFound;
		result.errorText = QStringLiteral("Host not found");
		return result;
	}

	char name[NI_MAXHOST] = {};
	// Without NI_NAMEREQD an address that has no name still succeeds, with its numeric text as the
	// name.
	const int code = getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, name, sizeof(name), nullptr, 0, 0);
	if (code != 0)
		return failure(result, code);
	if (name[0] != '\0')
		result.hostName = QString::fromLatin1(name);
	result.outcome = HostLookup::Outcome::Found;
	return result;
}

} // namespace hostresolver
