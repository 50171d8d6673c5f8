#pragma once

// Header names and fixed texts of the embedded HTTP server, made once per
// process. The server reads or writes the line end, the version, the length,
// connection, upgrade, transfer-encoding, date and server headers; the web
// front uses the cross-origin header and the WebSocket connection the key.

#include <QByteArray>

namespace HttpHeaderNames {

extern const QByteArray CRLF;
extern const QByteArray HTTP_VERSION;

extern const QByteArray ACCEPT;
extern const QByteArray ACCEPT_CHARSET;
extern const QByteArray ACCEPT_ENCODING;
extern const QByteArray ACCEPT_LANGUAGE;
extern const QByteArray ACCESS_CONTROL_ALLOW_ORIGIN;
extern const QByteArray AUTHORIZATION;
extern const QByteArray CACHE_CONTROL;
extern const QByteArray CONNECTION;
extern const QByteArray CONTENT_DISPOSITION;
extern const QByteArray CONTENT_ENCODING;
extern const QByteArray CONTENT_LANGUAGE;
extern const QByteArray CONTENT_LENGTH;
extern const QByteArray CONTENT_LOCATION;
extern const QByteArray CONTENT_MD5;
extern const QByteArray CONTENT_RANGE;
extern const QByteArray CONTENT_TYPE;
extern const QByteArray COOKIE;
extern const QByteArray DATE;
extern const QByteArray EXPIRES;
extern const QByteArray HOST;
extern const QByteArray LAST_MODIFIED;
extern const QByteArray LOCATION;
extern const QByteArray PROXY_AUTHORIZATION;
extern const QByteArray RANGE;
extern const QByteArray SEC_WEBSOCKET_KEY;
extern const QByteArray SEC_WEBSOCKET_PROTOCOL;
extern const QByteArray SEC_WEBSOCKET_VERSION;
extern const QByteArray SERVER;
extern const QByteArray SET_COOKIE;
extern const QByteArray TRANSFER_ENCODING;
extern const QByteArray UPGRADE;
extern const QByteArray USER_AGENT;

// Request headers the server's own safety rules read.
extern const QByteArray EXPECT;
extern const QByteArray ORIGIN;
extern const QByteArray SEC_FETCH_SITE;

} // namespace HttpHeaderNames
