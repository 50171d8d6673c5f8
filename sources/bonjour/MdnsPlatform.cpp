/*
 * Builds addresses that hold either IPv4 or IPv6 in one byte array, and compares them by the
 * fields that matter to their family. Address bytes are kept in the order given.
 */
#include <bonjour/MdnsPlatform.h>

#include <cstring>

MdnsAddress MdnsAddress::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
	MdnsAddress address;
	address.family = Ipv4;
	address.bytes[0] = a;
	address.bytes[1] = b;
	address.bytes[2] = c;
	address.bytes[3] = d;
	address.port = port;
	return address;
}

MdnsAddress MdnsAddress::ipv6(const uint8_t* bytes16, uint16_t port, uint32_t scopeId)
{
	MdnsAddress address;
	address.family = Ipv6;
	std::memcpy(address.bytes, bytes16, 16);
	address.port = port;
	address.scopeId = scopeId;
	return address;
}

MdnsAddress MdnsAddress::any(Family family, uint16_t port)
{
	MdnsAddress address;
	address.family = family;
	address.port = port;
	return address;
}

// The scope counts for IPv6 alone, since the same link-local address can exist on several links.
// Other families match on family and port.
bool MdnsAddress::operator==(const MdnsAddress& other) const
{
	if (family != other.family || port != other.port)
		return false;
	if (family == Ipv4)
		return std::memcmp(bytes, other.bytes, 4) == 0;
	if (family == Ipv6)
		return scopeId == other.scopeId && std::memcmp(bytes, other.bytes, 16) == 0;
	return true;
}
