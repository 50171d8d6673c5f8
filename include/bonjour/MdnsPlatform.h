#pragma once

// What the mDNS engine needs of the operating system, behind one narrow
// interface that tests replace: UDP sockets of both address families, the
// machine's interface addresses and its host name. system() is the POSIX
// implementation (MdnsPlatform_linux.cpp); its calls may come from any thread.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

// An IPv4 or IPv6 socket address without the platform's types.
struct MdnsAddress
{
	enum Family : uint8_t
	{
		None = 0,
		Ipv4 = 4,
		Ipv6 = 6
	};

	// None: the address is not known.
	Family family = None;
	// In network order: the first 4 bytes for IPv4, all 16 for IPv6.
	uint8_t bytes[16] = {};
	// In host order; 0 when the address carries no port.
	uint16_t port = 0;
	// IPv6 only: the interface of a link-local address, 0 otherwise.
	uint32_t scopeId = 0;

	static MdnsAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);
	// From 16 bytes in network order.
	static MdnsAddress ipv6(const uint8_t* bytes16, uint16_t port = 0, uint32_t scopeId = 0);
	// The unspecified address of a family (0.0.0.0 or ::) with a port.
	static MdnsAddress any(Family family, uint16_t port);

	bool isKnown() const { return family != None; }
	bool operator==(const MdnsAddress& other) const;
	bool operator!=(const MdnsAddress& other) const { return !(*this == other); }
};

class MdnsPlatform
{
public:
	// One unicast address of a network interface, with the interface's state.
	struct InterfaceAddress
	{
		bool up = false;
		bool running = false;
		// a tunnel's end (point-to-point link)
		bool pointToPoint = false;
		// IPv6: neither tentative, nor failed duplicate address detection, nor deprecated
		bool preferred = true;
		MdnsAddress address;
	};

	virtual ~MdnsPlatform() = default;

	// A non-blocking UDP socket for mDNS: address and port reuse, multicast
	// TTL 1, multicast loop-back on, member of 224.0.0.251 on the interface of
	// `bindAddress` (0.0.0.0: the system's default one), which also sends the
	// socket's multicast; bound to `bindAddress`, or to any address and an
	// ephemeral port when null. -1 when the membership or the bind fails.
	virtual int openIpv4Socket(const MdnsAddress* bindAddress) = 0;
	// The same for IPv6 (IPv6 only): hop limit 1, member of ff02::fb on
	// interface index 0, which also sends the socket's multicast when an
	// address is given.
	virtual int openIpv6Socket(const MdnsAddress* bindAddress) = 0;
	virtual void closeSocket(int socket) = 0;

	// The socket's own address (its family and port).
	virtual bool socketAddress(int socket, MdnsAddress& address) = 0;
	virtual bool sendTo(int socket, const void* data, size_t size, const MdnsAddress& to) = 0;
	// Reads one datagram (a longer one is cut at `capacity`) with its sender:
	// its length, 0 when none waits, -1 on an error.
	virtual long receiveFrom(int socket, void* buffer, size_t capacity, MdnsAddress& from) = 0;
	// Waits up to `timeoutMs` until one of the sockets can be read;
	// readable[i] tells which. The number of readable sockets, -1 on failure.
	virtual int waitReadable(const int* sockets, bool* readable, size_t count, int timeoutMs) = 0;

	// The unicast addresses of every interface, in the system's order; false
	// when the system cannot list them.
	virtual bool interfaceAddresses(std::vector<InterfaceAddress>& addresses) = 0;
	// The machine's name up to its first ".", in its own letter case; empty
	// when it cannot be read.
	virtual QByteArray hostName() = 0;

	// The operating system's implementation, one per process.
	static MdnsPlatform& system();
};
