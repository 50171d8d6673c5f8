/*
 * Gives the mDNS code its sockets and its view of the network interfaces on Linux. A socket gets
 * its options, joins the multicast group and is then bound, so a descriptor that comes back is
 * ready for use; a failed join or bind closes it and gives -1. The caller then waits for readable
 * sockets, receives and sends, and closes the descriptor through the same object. Addresses are
 * turned to and from the kernel's structures at this border, where ports change byte order. The
 * class adds no fields of its own, so calls share nothing here but the sockets.
 */
#include <bonjour/MdnsPlatform.h>

#include <QFile>
#include <QHash>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr uint8_t IPV4_GROUP[4] = { 224, 0, 0, 251 };
constexpr uint8_t IPV6_GROUP[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb };

// Flags of an IPv6 address in /proc/net/if_inet6 that make it unusable as
// the source of announcements: still in duplicate address detection, found
// twice on the link, or on its way out.
constexpr unsigned IFA_TENTATIVE = 0x40;
constexpr unsigned IFA_DADFAILED = 0x08;
constexpr unsigned IFA_DEPRECATED = 0x20;
// The file has one short line per address.
constexpr qint64 MAX_IF_INET6_BYTES = 1024 * 1024;

// The address bytes are copied unchanged, while htons puts the port in network order: 5353
// (0x14e9) is stored as the bytes 14 e9.
sockaddr_in toSockaddr4(const MdnsAddress& address)
{
	sockaddr_in result{};
	result.sin_family = AF_INET;
	result.sin_port = htons(address.port);
	std::memcpy(&result.sin_addr, address.bytes, 4);
	return result;
}

// The scope id goes along because a link-local address such as fe80::1 does not say by itself
// which interface it belongs to.
sockaddr_in6 toSockaddr6(const MdnsAddress& address)
{
	sockaddr_in6 result{};
	result.sin6_family = AF_INET6;
	result.sin6_port = htons(address.port);
	result.sin6_scope_id = address.scopeId;
	std::memcpy(&result.sin6_addr, address.bytes, 16);
	return result;
}

// Returns false, with address untouched, for null or for a family other than IPv4 and IPv6. The
// raw structure is copied out with memcpy rather than read through a cast pointer, which avoids
// alignment and aliasing trouble.
bool fromSockaddr(const sockaddr* raw, MdnsAddress& address)
{
	if (raw == nullptr)
		return false;
	if (raw->sa_family == AF_INET)
	{
		sockaddr_in in4;
		std::memcpy(&in4, raw, sizeof(in4));
		// Starts from a fresh object, so that nothing of a former IPv6 address stays in the bytes
		// past the fourth.
		address = MdnsAddress();
		address.family = MdnsAddress::Ipv4;
		std::memcpy(address.bytes, &in4.sin_addr, 4);
		address.port = ntohs(in4.sin_port);
		return true;
	}
	if (raw->sa_family == AF_INET6)
	{
		sockaddr_in6 in6;
		std::memcpy(&in6, raw, sizeof(in6));
		address = MdnsAddress::ipv6(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), ntohs(in6.sin6_port),
			in6.sin6_scope_id);
		return true;
	}
	return false;
}

void enable(int socket, int level, int option, int value)
{
	// options that fail leave the socket usable; only membership and bind decide
	(void) setsockopt(socket, level, option, &value, sizeof(value));
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and written
// back with O_NONBLOCK added.
bool makeNonBlocking(int socket)
{
	const int flags = fcntl(socket, F_GETFL, 0);
	return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The flags of every IPv6 address the kernel lists, by its 32 hexadecimal digits.
QHash<QByteArray, unsigned> ipv6AddressFlags()
{
	QHash<QByteArray, unsigned> flags;
	QFile file(QStringLiteral("/proc/net/if_inet6"));
	// An unreadable file gives an empty table; interfaceAddresses() then finds no flags and takes
	// the IPv6 addresses as preferred.
	if (!file.open(QIODevice::ReadOnly))
		return flags;
	const QByteArray content = file.read(MAX_IF_INET6_BYTES);
	for (const QByteArray& line : content.split('\n'))
	{
		// address, interface index, prefix length, scope, flags, name
		const QList<QByteArray> fields = line.simplified().split(' ');
		// A line needs a full 32-digit address and its flags field. The empty piece after the last
		// newline is dropped here too.
		if (fields.size() < 5 || fields[0].size() != 32)
			continue;
		// The flags are hexadecimal without a prefix, so "80" becomes 128. The key is lowered to
		// match toHex(), which writes lower-case digits.
		bool ok = false;
		const unsigned value = fields[4].toUInt(&ok, 16);
		if (ok)
			flags.insert(fields[0].toLower(), value);
	}
	return flags;
}

class PosixMdnsPlatform final : public MdnsPlatform
{
public:
	// Returns a descriptor that the caller owns, or -1. Without bindAddress the port is 0, for
	// which the kernel picks a free one at bind.
	int openIpv4Socket(const MdnsAddress* bindAddress) override
	{
		const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
		if (fd < 0)
			return -1;

		const MdnsAddress local = bindAddress != nullptr ? *bindAddress : MdnsAddress::any(MdnsAddress::Ipv4, 0);
		const sockaddr_in bound = toSockaddr4(local);

		// another responder (avahi) may hold the port
		enable(fd, SOL_SOCKET, SO_REUSEADDR, 1);
		enable(fd, SOL_SOCKET, SO_REUSEPORT, 1);
		const unsigned char ttl = 1;
		(void) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
		const unsigned char loop = 1;
		(void) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
		// only the groups this socket joined, not every group of the machine
		enable(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);

		// The group is joined on the interface that has the bound address; for a zero address the
		// kernel chooses one. Outgoing multicast is set to the same address below.
		ip_mreq membership{};
		std::memcpy(&membership.imr_multiaddr, IPV4_GROUP, 4);
		membership.imr_interface = bound.sin_addr;
		if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
		{
			close(fd);
			return -1;
		}
		(void) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &bound.sin_addr, sizeof(bound.sin_addr));

		if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0)
		{
			close(fd);
			return -1;
		}
		(void) makeNonBlocking(fd);
		return fd;
	}

	// Takes the same steps as openIpv4Socket(). The options come before bind because they count at
	// that moment: set later, address reuse cannot help with a port already held, and IPV6_V6ONLY
	// is refused.
	int openIpv6Socket(const MdnsAddress* bindAddress) override
	{
		const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
		if (fd < 0)
			return -1;

		const MdnsAddress local = bindAddress != nullptr ? *bindAddress : MdnsAddress::any(MdnsAddress::Ipv6, 0);
		const sockaddr_in6 bound = toSockaddr6(local);

		enable(fd, SOL_SOCKET, SO_REUSEADDR, 1);
		enable(fd, SOL_SOCKET, SO_REUSEPORT, 1);
		// IPv4 traffic is the IPv4 socket's: without this every IPv4 question
		// would arrive twice and be answered twice
		enable(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
		enable(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
		enable(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
		enable(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);

		ipv6_mreq membership{};
		std::memcpy(&membership.ipv6mr_multiaddr, IPV6_GROUP, 16);
		membership.ipv6mr_interface = 0;
		if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof(membership)) != 0)
		{
			close(fd);
			return -1;
		}
		if (bindAddress != nullptr)
		{
			const unsigned int interfaceIndex = 0;
			(void) setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof(interfaceIndex));
		}

		if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0)
		{
			close(fd);
			return -1;
		}
		(void) makeNonBlocking(fd);
		return fd;
	}

	void closeSocket(int socket) override
	{
		if (socket >= 0)
			close(socket);
	}

	// Gives the address and port the kernel holds for the socket, which is how a caller learns the
	// port after binding to 0.
	bool socketAddress(int socket, MdnsAddress& address) override
	{
		sockaddr_storage storage{};
		socklen_t length = sizeof(storage);
		if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
			return false;
		return fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), address);
	}

	// True means the kernel took the whole datagram, not that it arrived. An address of neither
	// family leaves sent at -1 and so gives false.
	bool sendTo(int socket, const void* data, size_t size, const MdnsAddress& to) override
	{
		ssize_t sent = -1;
		if (to.family == MdnsAddress::Ipv4)
		{
			const sockaddr_in target = toSockaddr4(to);
			sent = sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
		}
		else if (to.family == MdnsAddress::Ipv6)
		{
			const sockaddr_in6 target = toSockaddr6(to);
			sent = sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
		}
		return sent >= 0 && static_cast<size_t>(sent) == size;
	}

	// Returns the size of the datagram, 0 when there was nothing to read and -1 on a real error;
	// an empty datagram also gives 0. One longer than capacity is cut off and its rest is lost.
	// MSG_DONTWAIT keeps the call from waiting even if makeNonBlocking() failed, whose result the
	// open methods ignore.
	long receiveFrom(int socket, void* buffer, size_t capacity, MdnsAddress& from) override
	{
		sockaddr_storage storage{};
		socklen_t length = sizeof(storage);
		const ssize_t received =
			recvfrom(socket, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&storage), &length);
		if (received < 0)
			return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
		// An unknown sender family must not leave the sender of an earlier datagram in from.
		if (!fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), from))
			from = MdnsAddress();
		return static_cast<long>(received);
	}

	// readable needs room for count entries, matched to sockets by index. Returns how many are
	// ready, 0 on a timeout, -1 on failure; a negative timeoutMs waits without limit. With two
	// sockets and data on the second, readable becomes false, true and the result is 1.
	int waitReadable(const int* sockets, bool* readable, size_t count, int timeoutMs) override
	{
		std::vector<pollfd> descriptors(count);
		for (size_t i = 0; i < count; ++i)
		{
			descriptors[i].fd = sockets[i];
			descriptors[i].events = POLLIN;
			readable[i] = false;
		}
		const int ready = poll(descriptors.data(), static_cast<nfds_t>(count), timeoutMs);
		if (ready < 0)
			// a signal that interrupts the wait is no failure: the next pass waits again
			return errno == EINTR ? 0 : -1;
		int result = 0;
		for (size_t i = 0; i < count; ++i)
		{
			// POLLNVAL means the descriptor is not open. Polling it again would return at once
			// each time, so the whole call fails.
			if (descriptors[i].revents & POLLNVAL)
				return -1;
			// an error on the socket is read (and cleared) by the next receive
			readable[i] = (descriptors[i].revents & (POLLIN | POLLERR)) != 0;
			result += readable[i] ? 1 : 0;
		}
		return result;
	}

	// Gives one item per address, so an interface with one IPv4 and two IPv6 addresses appears
	// three times. On failure addresses is left empty.
	bool interfaceAddresses(std::vector<InterfaceAddress>& addresses) override
	{
		addresses.clear();
		ifaddrs* list = nullptr;
		if (getifaddrs(&list) != 0)
			return false;

		QHash<QByteArray, unsigned> ipv6Flags;
		bool ipv6FlagsRead = false;
		for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
		{
			InterfaceAddress item;
			// An entry may have no address or belong to the packet layer; fromSockaddr() turns
			// both away.
			if (!fromSockaddr(entry->ifa_addr, item.address))
				continue;
			item.up = (entry->ifa_flags & IFF_UP) != 0;
			item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
			item.pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
			if (item.address.family == MdnsAddress::Ipv6)
			{
				// The flags are read at the first IPv6 address and at most once per call, so they
				// are about as fresh as the list itself.
				if (!ipv6FlagsRead)
				{
					ipv6Flags = ipv6AddressFlags();
					ipv6FlagsRead = true;
				}
				const QByteArray key =
					QByteArray(reinterpret_cast<const char*>(item.address.bytes), 16).toHex();
				// The mask is 0x40 | 0x08 | 0x20 = 0x68. Flags of 0x80 leave 0, so the address is
				// preferred; 0xc0 leaves 0x40, still tentative, so it is not. An address missing
				// from the table counts as 0 and so as preferred.
				const unsigned flags = ipv6Flags.value(key, 0);
				item.preferred = (flags & (IFA_TENTATIVE | IFA_DADFAILED | IFA_DEPRECATED)) == 0;
			}
			addresses.push_back(item);
		}
		freeifaddrs(list);
		return true;
	}

	QByteArray hostName() override
	{
		// One byte is held back, so the name ends in a zero even if it was cut short.
		char name[256] = {};
		if (gethostname(name, sizeof(name) - 1) != 0)
			return QByteArray();
		QByteArray result(name);
		// Just the first label is kept: "box.lan" gives "box".
		const qsizetype dot = result.indexOf('.');
		return dot >= 0 ? result.left(dot) : result;
	}
};

} // namespace

// The object is built at the first call, by one thread even if several call at once, and lives
// until the program ends. Callers share it and must not delete it.
MdnsPlatform& MdnsPlatform::system()
{
	static PosixMdnsPlatform platform;
	return platform;
}
