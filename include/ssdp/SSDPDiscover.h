#pragma once

// A small blocking SSDP search for the LED drivers: one M-SEARCH to the SSDP
// group, the answers collected until the network falls silent, those whose
// chosen header matches a regular expression kept and filed under the value
// of another header. Used on the creating thread only; needs no event loop.
//
// A search ends 500 ms after the last answer, 5 s after the request when
// nothing answers, and in any case once it has taken answers as long as a
// device request may wait for it (WaitBounds::SEARCH_MS after it began, on
// UptimeClock), or, in a device request's job, in time for its request
// (JobStop's deadline), with at most 256 records: a peer that keeps
// answering cannot hold the caller, and the records taken by then are the
// search's. The debug line about a matching answer comes once per sender
// and minute; what was held back is summed up when the search ends.

#include <utils/WaitBounds.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <memory>

class Logger;
class PeerLogLimiter;
class QUdpSocket;

// One kept answer.
struct SsdpServiceEntry
{
	QString cacheControl;
	QUrl location;
	QString server;
	QString st;
	QString usn;
	// every other header, by its upper-case name
	QMap<QString, QString> otherHeaders;
};

class SSDPDiscover : public QObject
{
	Q_OBJECT

public:
	static constexpr int SEARCH_LIMIT_MS = WaitBounds::SEARCH_MS;
	// Nothing answers within this time: the search ends with nothing.
	static constexpr int FIRST_WAIT_MS = 5000;
	static_assert(FIRST_WAIT_MS < SEARCH_LIMIT_MS, "a search that nobody answers ends on its own");
	static constexpr int MAX_RECORDS = 256;

	explicit SSDPDiscover(QObject* parent = nullptr);
	~SSDPDiscover() override;

	// The destination port of the next searches (the group stays 239.255.255.250).
	void setPort(quint16 port);
	// True: an answer whose key is already kept replaces that record; false:
	// it is kept as a further record, ahead of the earlier ones.
	void setUniqueKeys(bool unique);
	// Keeps only answers whose header `filterHeader` (any letter case; empty
	// or missing: the empty text) holds a match of `pattern`. False, with the
	// previous filter left in place, when the pattern does not compile.
	bool setSearchFilter(const QString& pattern = QStringLiteral(".*"), const QString& filterHeader = QString());

	// Runs one search: the number of records kept. `key` names the answer
	// header (upper-case) whose value files a record.
	int discoverServices(const QString& searchTarget, const QString& key = QStringLiteral("LOCATION"));

	// The records of the last search in key order, each with "id",
	// "cache-control", "location", "server", "st", "usn", "ip", "port", the
	// other headers under "other", and "hostname" and "domain" when the
	// location's host can be looked up.
	QJsonArray getServicesJson() const;

private:
	void processDatagram(const QByteArray& datagram, const QHostAddress& sender, const QString& key);

	Logger* _log;
	QUdpSocket* _udpSocket;
	QHostAddress _ssdpAddress;
	quint16 _port;
	int _mx;
	int _firstWaitMs;
	QMultiMap<QString, SsdpServiceEntry> _services;
	QString _searchTarget;
	QString _filter;
	QString _filterHeader;
	QRegularExpression _regExFilter;
	bool _uniqueKeys;
	// the debug lines about answers, per sender
	std::unique_ptr<PeerLogLimiter> _answerLog;
};
