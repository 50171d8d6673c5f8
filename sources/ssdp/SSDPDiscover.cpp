/*
 * Sends one SSDP search, collects the answers that pass a header filter, and turns them into JSON.
 * discoverServices() blocks: it drops the records of the search before, then reads answers until
 * the network falls silent or the time is used up. getServicesJson() works on the records left by
 * the last search and adds host names to them. Port, filter and key mode have to be set before the
 * search they are meant for.
 */
#include <ssdp/SSDPDiscover.h>

#include <ssdp/SsdpMessages.h>
#include <utils/HostNames.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/UptimeClock.h>
#include <utils/WaitBounds.h>

#include <QHostInfo>
#include <QJsonObject>
#include <QUdpSocket>

#include <algorithm>

namespace {

// Once the first answer came, the network counts as silent after this long.
constexpr int NEXT_WAIT_MS = 500;

} // namespace

// The default filter lets all answers through: no header is named, so an empty value is tested,
// and ".*" matches that too. _regExFilter is built from _filter, which must therefore be declared
// before it.
SSDPDiscover::SSDPDiscover(QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("SSDPDISCOVER"), Logger::INFO))
	, _udpSocket(new QUdpSocket(this))
	, _ssdpAddress(QString::fromLatin1(ssdp::GROUP_ADDRESS))
	, _port(ssdp::DEFAULT_PORT)
	, _mx(1)
	, _firstWaitMs(FIRST_WAIT_MS)
	, _filter(QStringLiteral(".*"))
	, _regExFilter(_filter)
	, _uniqueKeys(false)
	, _answerLog(std::make_unique<PeerLogLimiter>())
{
}

SSDPDiscover::~SSDPDiscover() = default;

void SSDPDiscover::setPort(quint16 port)
{
	_port = port;
}

void SSDPDiscover::setUniqueKeys(bool unique)
{
	_uniqueKeys = unique;
}

bool SSDPDiscover::setSearchFilter(const QString& pattern, const QString& filterHeader)
{
	// Checked before anything is stored, so a faulty pattern leaves the former filter in force.
	const QRegularExpression expression(pattern);
	if (!expression.isValid())
	{
		Error(_log, "Filtering regular expression [%s] error [%d]:[%s]", QSTRING_CSTR(pattern),
			static_cast<int>(expression.patternErrorOffset()), QSTRING_CSTR(expression.errorString()));
		return false;
	}
	_filter = pattern;
	// processDatagram() parses header names in upper case, so "st" must become "ST" to be found.
	_filterHeader = filterHeader.toUpper();
	_regExFilter = expression;
	return true;
}

int SSDPDiscover::discoverServices(const QString& searchTarget, const QString& key)
{
	_searchTarget = searchTarget;
	Debug(_log, "Search for Service [%s], address [%s], port [%d]", QSTRING_CSTR(searchTarget),
		QSTRING_CSTR(_ssdpAddress.toString()), _port);
	_services.clear();

	const int64_t start = UptimeClock::now();
	// what is left of the search's time, at most `wait`: its own limit, and
	// what its request keeps for the names of the records and its answer
	const auto remaining = [start](int wait) {
		// With 300 ms left and a wait of 500 this gives 300; past the limit it gives 0, which ends
		// the loops below.
		const int64_t left = SSDPDiscover::SEARCH_LIMIT_MS - (UptimeClock::now() - start);
		return JobStop::remaining(static_cast<int>(std::clamp<int64_t>(left, 0, wait)), WaitBounds::SEARCH_KEEP_MS);
	};

	_udpSocket->writeDatagram(ssdp::searchRequest(_ssdpAddress.toString(), _port, _mx, searchTarget), _ssdpAddress,
		_port);

	// The first answer gets its own, separately set wait; after that NEXT_WAIT_MS applies.
	int wait = remaining(_firstWaitMs);
	// Waiting datagrams are looked for first, because the socket does not signal again for data it
	// has already reported.
	while (wait > 0 && (_udpSocket->hasPendingDatagrams() || JobStop::waitForReadyRead(*_udpSocket, wait)))
	{
		// The time is tested for each datagram too, or a steady stream of answers would keep this
		// loop going past the limit.
		while (_udpSocket->hasPendingDatagrams() && remaining(1) > 0)
		{
			const qint64 size = _udpSocket->pendingDatagramSize();
			// Tested before the buffer is allocated, so its size stays bounded.
			if (size < 0 || size > ssdp::MAX_DATAGRAM_BYTES)
			{
				// dropped unread
				_udpSocket->readDatagram(nullptr, 0);
				continue;
			}
			QByteArray datagram(static_cast<qsizetype>(size), Qt::Uninitialized);
			QHostAddress sender;
			const qint64 read = _udpSocket->readDatagram(datagram.data(), size, &sender);
			if (read >= 0)
			{
				datagram.truncate(static_cast<qsizetype>(read));
				processDatagram(datagram, sender, key);
			}
		}
		// Every batch starts a new silence window: after an answer at 200 ms the search goes on to
		// about 700 ms, and further if more arrive.
		wait = remaining(NEXT_WAIT_MS);
	}
	_udpSocket->close();
	for (const auto& [sender, count] : _answerLog->takeAllSummaries())
		Debug(_log, "Answers of %s: %s", QSTRING_CSTR(sender), QSTRING_CSTR(PeerLogLimiter::summaryText(count)));

	if (!_services.isEmpty())
	{
		Debug(_log, " [%d] service record(s) found", static_cast<int>(_services.size()));
		return static_cast<int>(_services.size());
	}
	Debug(_log, "Search target [%s], no record(s) matching [%s:%s]", QSTRING_CSTR(_searchTarget),
		QSTRING_CSTR(_filterHeader), QSTRING_CSTR(_filter));
	return 0;
}

void SSDPDiscover::processDatagram(const QByteArray& datagram, const QHostAddress& sender, const QString& key)
{
	QMap<QString, QString> headers = ssdp::parseHeaders(datagram, ssdp::NameCase::Upper);
	// A missing header gives an empty string, which the filter tests like any other value. The
	// match is not anchored: "basic" finds the word anywhere in it.
	const QString filtered = headers.value(_filterHeader);
	if (!_regExFilter.match(filtered).hasMatch())
		return;
	// the value is the sender's: only a short escaped excerpt of it
	if (_log->isLevelEnabled(Logger::DEBUG) && _answerLog->admit(sender.toString()))
		Debug(_log, "Found target [%s], plus record [%s] matches [%s:%s]", QSTRING_CSTR(_searchTarget),
			QSTRING_CSTR(PeerLog::excerpt(filtered)), QSTRING_CSTR(_filterHeader), QSTRING_CSTR(_filter));

	// Read before the take() calls below, which remove headers that may serve as the key. The
	// names are in upper case here, so the key must be passed that way: "USN", not "usn". A header
	// that is not there gives an empty key.
	const QString recordKey = headers.value(key);
	SsdpServiceEntry entry;
	entry.cacheControl = headers.take(QStringLiteral("CACHE-CONTROL"));
	entry.location = QUrl(headers.take(QStringLiteral("LOCATION")));
	entry.server = headers.take(QStringLiteral("SERVER"));
	entry.st = headers.take(QStringLiteral("ST"));
	entry.usn = headers.take(QStringLiteral("USN"));
	// What the take() calls left over.
	entry.otherHeaders = headers;

	// With unique keys a later answer replaces the earlier one, even when the list is full.
	// Otherwise answers with the same key stand side by side, and new ones are dropped from
	// MAX_RECORDS on.
	if (_uniqueKeys && _services.contains(recordKey))
		_services.replace(recordKey, entry);
	else if (_services.size() < MAX_RECORDS)
		_services.insert(recordKey, entry);
}

QJsonArray SSDPDiscover::getServicesJson() const
{
	// The names of all records' hosts at once (an address in reverse, a name
	// as it is), within what is left of the request's time.
	QStringList hosts;
	for (const SsdpServiceEntry& entry : _services)
		hosts.append(entry.location.host(QUrl::FullyDecoded));
	const QHash<QString, QString> names = HostNames::lookUpTogether(hosts);

	QJsonArray result;
	for (auto it = _services.cbegin(); it != _services.cend(); ++it)
	{
		const SsdpServiceEntry& entry = it.value();
		const QString host = entry.location.host(QUrl::FullyDecoded);

		QJsonObject record;
		record.insert(QStringLiteral("id"), it.key());
		record.insert(QStringLiteral("cache-control"), entry.cacheControl);
		record.insert(QStringLiteral("location"), entry.location.toString());
		record.insert(QStringLiteral("server"), entry.server);
		record.insert(QStringLiteral("st"), entry.st);
		record.insert(QStringLiteral("usn"), entry.usn);
		record.insert(QStringLiteral("ip"), host);
		// -1 if the location names no port.
		record.insert(QStringLiteral("port"), entry.location.port());

		const auto named = names.constFind(host);
		// Without a name the record gets neither "hostname" nor "domain".
		if (named != names.cend())
		{
			const QString name = *named;
			const QString localDomain = QHostInfo::localDomainName();
			QString hostName;
			QString domain;
			if (!localDomain.isEmpty())
			{
				// With the local domain "lan", "tv.lan" becomes "tv" and "lan".
				hostName = QString(name).remove(QLatin1Char('.') + localDomain);
				domain = localDomain;
			}
			else if (name.startsWith(host))
			{
				// the reverse look-up gave the address itself back
				hostName = host;
				// An address given back leaves an empty domain; for the host "tv" the name
				// "tv.lan" leaves ".lan", which then loses its dot.
				domain = QString(name).remove(host);
				if (domain.startsWith(QLatin1Char('.')))
					domain.remove(0, 1);
			}
			else
			{
				// Split at the first dot: "tv.home.lan" gives "tv" and "home.lan". A name without
				// a dot has no domain.
				const qsizetype dot = name.indexOf(QLatin1Char('.'));
				hostName = dot < 0 ? name : name.left(dot);
				domain = dot < 0 ? QString() : name.mid(dot + 1);
			}
			record.insert(QStringLiteral("hostname"), hostName);
			record.insert(QStringLiteral("domain"), domain);
		}

		QJsonObject other;
		// The names were put in upper case at parsing and go out in lower case.
		for (auto header = entry.otherHeaders.cbegin(); header != entry.otherHeaders.cend(); ++header)
			other.insert(header.key().toLower(), header.value());
		record.insert(QStringLiteral("other"), other);
		result.append(record);
	}
	return result;
}
