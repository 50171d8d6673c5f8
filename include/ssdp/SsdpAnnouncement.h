#pragma once

// The messages of the SSDP announcer, as pure functions: the alive and
// bye-bye announcements, the search response, the SERVER header, the UPnP
// device description and the delay of a search response. With them the
// identity this system announces.

#include <QDateTime>
#include <QString>

namespace ssdp {

// The program version the announcements carry.
inline constexpr const char* ANNOUNCED_VERSION = "21.0.0.0";
// The device type of this system, announced as a target and answered for
// "ssdp:all".
inline constexpr const char* PRODUCT_URN = "urn:orvexium-org:device:orvexium:1";
// The maker's and the project's web addresses in the device description.
inline constexpr const char* MAKER_URL = "https://orvexium.org";
inline constexpr const char* PROJECT_URL = "https://orvexium.org/project";
// How long announcements stay valid, in seconds.
inline constexpr const char* MAX_AGE = "1800";
// A search response waits at most this many seconds, whatever MX asks (UPnP 1.1).
inline constexpr int MAX_MX_SECONDS = 5;

// The largest announcement or answer sent: the UDP payload of one Ethernet
// frame over IPv4, so that no message is fragmented or refused by the
// socket, whatever name is stored.
inline constexpr int MAX_MESSAGE_BYTES = 1472;

// The values every announcement and answer carries.
struct AnnouncedValues
{
	QString descriptionUrl;
	QString server;
	QString uuid;
	QString flatBufPort;
	QString jsonServerPort;
	QString name;
};

// "%1/%2 UPnP/1.0 Orvexium/%3": the operating system's readable name, its
// version and the program version.
QString serverHeader(const QString& productName, const QString& productVersion);

// The longest start of `text` whose UTF-8 form has at most `maxBytes`
// bytes; no character (nor surrogate pair) is split.
QString cutToUtf8Bytes(const QString& text, qsizetype maxBytes);

// NOTIFY ssdp:alive for one target; the USN is "uuid:<uuid>", and for
// "upnp:rootdevice" "uuid:<uuid>::upnp:rootdevice". The alive message and the
// search response cut the name so that they stay within MAX_MESSAGE_BYTES.
QByteArray aliveMessage(const AnnouncedValues& values, const QString& target);
// NOTIFY ssdp:byebye for one target, USN "uuid:<uuid>::<target>".
QByteArray byeByeMessage(const QString& uuid, const QString& target);
// The answer to an M-SEARCH, dated `date` (see httpDate).
QByteArray searchResponse(const AnnouncedValues& values, const QString& st, const QString& date);

// "ddd, dd MMM yyyy HH:mm:ss GMT" in English, of a UTC time.
QString httpDate(const QDateTime& utc);

// The UPnP device description: one line of XML.
struct DescriptionValues
{
	QString baseAddress;
	QString localAddress;
	QString uuid;
	int jsonServerPort = 0;
	int sslPort = 0;
	int protoBufPort = 0;
	int flatBufPort = 0;
};
QString deviceDescription(const DescriptionValues& values);

// How long to wait before answering an M-SEARCH with this MX: -1 for at once
// (no MX, not a number, 0 or less), else `random` modulo the MX in
// milliseconds, the MX counted as at most 5 s.
int searchReplyDelayMs(const QString& mx, quint32 random);

} // namespace ssdp
