#pragma once

// The target of a network LED driver as its "host" setting names it: a host
// name, an IPv4 address, an IPv6 address (bare, or in brackets), each
// optionally followed by ":" and a port where the driver takes one. A pure
// function without look-up and logging, shared by every driver that reads a
// host, so that no text an administrator can store reaches a driver's socket,
// REST client or list indexing unchecked.

#include <QString>

namespace hostport {

// Whether the text may carry a port after the host ("host:port", "[v6]:port").
enum class PortPart
{
	Allowed,
	NotAllowed
};

struct Target
{
	// The text names a usable target.
	bool valid = false;
	// The text names no host at all (empty, blanks, ":", ":8080", "[]").
	bool missing = false;
	// The host name or address, without brackets; empty unless valid.
	QString host;
	// The port the text names, 0 when it names none.
	int port = 0;
	// Why the text names no usable target: "No target hostname nor IP
	// defined", "Invalid target address [...]!" or "Invalid target port
	// [...]!", the text in brackets as a short escaped excerpt.
	QString error;
};

// Reads a target. Blanks around the text are ignored. Accepted forms:
//   name, name:port            a host name (letters, digits, "-" and "_" in
//                              labels of 1..63 characters, at most 253 in all,
//                              a trailing "." allowed; international names
//                              count in their ASCII form) or an IPv4 address
//   v6                         an IPv6 address (two or more ":"), no port
//   [v6], [v6]:port            an IPv6 address in brackets
// A port is 1..65535 in decimal digits; "name:" counts as the name alone.
Target parse(const QString& text, PortPart portPart);

} // namespace hostport
