#pragma once

// The target texts of the image and JSON forwarding: a host and a port
// joined by one ":". The text is split at every ":" with empty parts kept,
// so there must be exactly two parts (an IPv6 literal has more and is not a
// target); the port part must read as a decimal unsigned 16-bit number.

#include <QString>
#include <QtGlobal>

namespace TargetAddress {

enum class Split
{
	Ok,
	// not exactly two parts
	BadAddress,
	// the port part is no decimal number from 0 to 65535
	BadPort
};

// Splits `text`; `host` and `portText` are set whenever there are two parts,
// `port` only when the result is Ok.
Split split(const QString& text, QString& host, QString& portText, quint16& port);

} // namespace TargetAddress
