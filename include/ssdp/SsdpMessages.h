#pragma once

// What SSDP searches and answers have in common: the multicast group, the
// bound of one datagram, the header parsing of requests and answers, and the
// M-SEARCH request. Pure functions without I/O.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace ssdp {

// The SSDP multicast group and its standard port.
inline constexpr const char* GROUP_ADDRESS = "239.255.255.250";
inline constexpr quint16 DEFAULT_PORT = 1900;

// A longer datagram is dropped unread: no SSDP message comes near it.
inline constexpr qint64 MAX_DATAGRAM_BYTES = 8 * 1024;

// How header names are kept: requests are matched lower-case, answers upper-case.
enum class NameCase
{
	Lower,
	Upper
};

// The headers of one datagram, its bytes taken as UTF-8 text. Lines are split
// at line feeds (empty parts dropped); a line holding "HTTP/1.1" (the request
// or status line) is skipped; every other line is simplified, and when it
// holds a colon the text before the first colon, trimmed and in the given
// case, names the header and the trimmed text after it is the value. A later
// header of the same name replaces an earlier one; lines without a colon are
// ignored.
QMap<QString, QString> parseHeaders(const QByteArray& datagram, NameCase nameCase);

// "M-SEARCH * HTTP/1.1" with HOST, MAN "ssdp:discover", MX and ST, each line
// ended by CR LF, then an empty line.
QByteArray searchRequest(const QString& groupAddress, quint16 port, int mx, const QString& searchTarget);

} // namespace ssdp
