#pragma once

// Where a request of a browser comes from, judged by its headers: whether a
// page of another site sent it (cross-site request), and whether the name it
// used for this server names this machine (so that a site whose name merely
// resolves to this machine is not taken for a local client).

#include <QByteArray>
#include <QString>

namespace WebOrigin {

// True when "Sec-Fetch-Site" is present and neither "same-origin" nor "none",
// or "Origin" is present and names another scheme (http, or https when
// secure), host or port than "Host"; "null" as origin counts as another.
bool isCrossSite(bool hasOrigin, const QByteArray& origin, bool hasSecFetchSite, const QByteArray& secFetchSite,
	const QByteArray& host, bool secure);

// True when the "Host" value (port allowed) is an IP literal, "localhost",
// this machine's host name or that name with ".local".
bool isLocalHostName(const QByteArray& host, const QString& machineHostName);
bool isLocalHostName(const QByteArray& host);

// Splits a "Host" value into its name (without brackets) and port; the port
// is -1 when absent. False when the value is malformed.
bool splitHost(const QByteArray& host, QString& name, int& port);

} // namespace WebOrigin
