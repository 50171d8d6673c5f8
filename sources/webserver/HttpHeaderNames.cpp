/*
 * Defines HTTP header names, the protocol version and the line ending as constant byte arrays.
 * QByteArrayLiteral lays out the data at compile time, so using them allocates nothing. Header
 * names are case-insensitive in HTTP, so a comparison with a received name must ignore case. The
 * initialisation order between source files is not fixed, so static initialisers elsewhere must
 * not rely on these objects.
 */
#include <webserver/HttpHeaderNames.h>

namespace HttpHeaderNames {

// Ends each header line; an empty line made of it alone ends the header block.
const QByteArray CRLF = QByteArrayLiteral("\r\n");
const QByteArray HTTP_VERSION = QByteArrayLiteral("HTTP/1.1");

const QByteArray ACCEPT = QByteArrayLiteral("Accept");
const QByteArray ACCEPT_CHARSET = QByteArrayLiteral("Accept-Charset");
const QByteArray ACCEPT_ENCODING = QByteArrayLiteral("Accept-Encoding");
const QByteArray ACCEPT_LANGUAGE = QByteArrayLiteral("Accept-Language");
const QByteArray ACCESS_CONTROL_ALLOW_ORIGIN = QByteArrayLiteral("Access-Control-Allow-Origin");
const QByteArray AUTHORIZATION = QByteArrayLiteral("Authorization");
const QByteArray CACHE_CONTROL = QByteArrayLiteral("Cache-Control");
const QByteArray CONNECTION = QByteArrayLiteral("Connection");
const QByteArray CONTENT_DISPOSITION = QByteArrayLiteral("Content-Disposition");
const QByteArray CONTENT_ENCODING = QByteArrayLiteral("Content-Encoding");
const QByteArray CONTENT_LANGUAGE = QByteArrayLiteral("Content-Language");
// Counts the bytes of the body, not its characters.
const QByteArray CONTENT_LENGTH = QByteArrayLiteral("Content-Length");
const QByteArray CONTENT_LOCATION = QByteArrayLiteral("Content-Location");
const QByteArray CONTENT_MD5 = QByteArrayLiteral("Content-MD5");
const QByteArray CONTENT_RANGE = QByteArrayLiteral("Content-Range");
const QByteArray CONTENT_TYPE = QByteArrayLiteral("Content-Type");
const QByteArray COOKIE = QByteArrayLiteral("Cookie");
const QByteArray DATE = QByteArrayLiteral("Date");
const QByteArray EXPIRES = QByteArrayLiteral("Expires");
const QByteArray HOST = QByteArrayLiteral("Host");
const QByteArray LAST_MODIFIED = QByteArrayLiteral("Last-Modified");
const QByteArray LOCATION = QByteArrayLiteral("Location");
const QByteArray PROXY_AUTHORIZATION = QByteArrayLiteral("Proxy-Authorization");
const QByteArray RANGE = QByteArrayLiteral("Range");
// Scripts in a browser cannot set names that start with Sec-.
const QByteArray SEC_WEBSOCKET_KEY = QByteArrayLiteral("Sec-WebSocket-Key");
const QByteArray SEC_WEBSOCKET_PROTOCOL = QByteArrayLiteral("Sec-WebSocket-Protocol");
const QByteArray SEC_WEBSOCKET_VERSION = QByteArrayLiteral("Sec-WebSocket-Version");
const QByteArray SERVER = QByteArrayLiteral("Server");
const QByteArray SET_COOKIE = QByteArrayLiteral("Set-Cookie");
const QByteArray TRANSFER_ENCODING = QByteArrayLiteral("Transfer-Encoding");
// Works together with a Connection header that lists upgrade.
const QByteArray UPGRADE = QByteArrayLiteral("Upgrade");
const QByteArray USER_AGENT = QByteArrayLiteral("User-Agent");

// Its value 100-continue asks for an interim answer before the body is sent.
const QByteArray EXPECT = QByteArrayLiteral("Expect");
const QByteArray ORIGIN = QByteArrayLiteral("Origin");
// Filled in by the browser: same-origin, same-site, cross-site or none.
const QByteArray SEC_FETCH_SITE = QByteArrayLiteral("Sec-Fetch-Site");

} // namespace HttpHeaderNames
