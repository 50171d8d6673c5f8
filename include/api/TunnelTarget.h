#pragma once

// The checks of the REST tunnel, as pure functions: which paths may be
// forwarded, which of the caller's headers go along, which addresses count
// as the local network, and how a target is written to the log. The tunnel
// lets the web interface reach a Philips Hue bridge or a Home Assistant
// server through the daemon, so everything a caller names is checked here
// before the daemon contacts anything.

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace tunnel {

// A path may be forwarded when it begins with "/clip/v2" or "/api" and, once
// percent-decoded (repeatedly, as a server may decode again), holds no "."
// or ".." segment and no backslash.
bool isPathAllowed(const QString& path);

// The caller's headers that go along, name and text value, in the order
// given. Dropped: names that are not HTTP tokens, names or values with CR,
// LF or NUL, and the headers that steer the connection or the message
// framing ("Host", "Connection", "Content-Length", "Transfer-Encoding",
// "Upgrade", "TE", "Trailer", "Keep-Alive", "Proxy-*"), in any case.
QList<QPair<QString, QString>> forwardedHeaders(const QJsonObject& header);

// Whether the address lies in the local network: IPv4 10/8, 172.16/12 and
// 192.168/16 (an IPv4-mapped IPv6 address counts as its IPv4 address), IPv6
// whose text form begins with "fd" or "fe80". Loopback and link-local IPv4
// are not local.
bool isLocalNetworkAddress(const QHostAddress& address);

// The target as logged: secrets masked, and for a Hue bridge the user name
// that follows "/api/" written as "***".
QString loggedTarget(const QString& target, bool hueService);

} // namespace tunnel
