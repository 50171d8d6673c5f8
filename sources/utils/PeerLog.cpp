/*
 * Prepares text received from peers for logging and limits how many lines they can cause. The
 * PeerLog functions escape or drop control characters and bound the length. PeerLogLimiter passes
 * a burst of lines for each peer and a total for all of them per window; what it holds back is
 * counted by peer or in a shared crowd and is handed out as summaries. Windows end only when a
 * call looks at the clock, so takeSummaries must be called even when no lines arrive. Nothing here
 * locks, so callers must serialise their calls.
 */
#include <utils/PeerLog.h>

#include <utils/UptimeClock.h>

#include <algorithm>
#include <limits>

namespace PeerLog {

QString excerpt(const QByteArray& bytes, int maxBytes)
{
	static const char hex[] = "0123456789abcdef";
	const qsizetype shown = std::min<qsizetype>(bytes.size(), std::max(0, maxBytes));
	QString text;
	text.reserve(shown * 2 + 3);
	for (qsizetype i = 0; i < shown; ++i)
	{
		const auto c = static_cast<unsigned char>(bytes[i]);
		if (c == '\\')
			text += QStringLiteral("\\\\");
		else if (c >= 0x20 && c <= 0x7e)
			text += QLatin1Char(static_cast<char>(c));
		else
		{
			text += QStringLiteral("\\x");
			text += QLatin1Char(hex[c >> 4]);
			text += QLatin1Char(hex[c & 0xf]);
		}
	}
	if (bytes.size() > shown)
		text += QStringLiteral("...");
	return text;
}

QString excerpt(const QString& text, int maxBytes)
{
	// Only the start is converted: the rest of a peer's message is not shown.
	const qsizetype chars = std::min<qsizetype>(text.size(), std::max(0, maxBytes));
	// A character may take several bytes, so the byte limit can cut the text again and add dots of
	// its own; the check below keeps them from being added twice.
	QString shown = excerpt(text.left(chars).toUtf8(), maxBytes);
	if (text.size() > chars && !shown.endsWith(QStringLiteral("...")))
		shown += QStringLiteral("...");
	return shown;
}

QString cleanName(const QByteArray& utf8, int maxBytes)
{
	// decoded whole: dropped control characters make room for what follows
	return cleanName(QString::fromUtf8(utf8), maxBytes);
}

// Stops before the first character that would exceed the limit, so none is cut in half. With a
// limit of 4, the text a, newline, b, é, é gives "abé": 1 + 1 + 2 bytes, the newline costing
// nothing.
QString cleanName(const QString& text, int maxBytes)
{
	const qsizetype limit = std::max(0, maxBytes);
	QString name;
	name.reserve(std::min<qsizetype>(text.size(), limit));
	qsizetype bytes = 0;
	for (qsizetype i = 0; i < text.size(); ++i)
	{
		const char32_t c = text.at(i).unicode();
		// a surrogate pair is one character of four bytes
		const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
		if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
			continue;
		// These are UTF-8 lengths. A lone surrogate counts as three bytes, like the replacement
		// character it is encoded as.
		const qsizetype size = pair ? 4 : (c < 0x80 ? 1 : (c < 0x800 ? 2 : 3));
		if (bytes + size > limit)
			break;
		bytes += size;
		name += text.at(i);
		if (pair)
			name += text.at(++i);
	}
	return name;
}

} // namespace PeerLog

namespace {

// Most peers of the crowd counted one by one; beyond, the summary says "over".
constexpr qsizetype MAX_CROWD_PEERS = 4096;

} // namespace

PeerLogLimiter::PeerLogLimiter(int burst, int64_t windowMs, int maxPeers, int total)
	: _burst(std::max(1, burst))
	, _windowMs(std::max<int64_t>(1, windowMs))
	, _maxPeers(std::max(1, maxPeers))
	, _total(std::max(1, total))
{
}

// With a burst of 2 and a total of 3, peer A's first two lines pass and its third is held under A.
// B's first line uses up the total, B's second is held under B, and a new peer C is counted in the
// crowd without a window of its own.
bool PeerLogLimiter::admit(const QString& peer)
{
	const int64_t now = UptimeClock::now();
	retireExpired(now);
	if (!_crowd.open)
		openCrowd(now);

	auto it = _peers.find(peer);
	if (it == _peers.end())
	{
		// a peer new in its window takes a line of the total, or joins the crowd
		if (_crowd.passed < _total && _peers.size() >= _maxPeers)
			forgetOldest(now);
		// Tested after forgetOldest, because the forgotten peer's summary may just have taken the
		// last line of the total.
		if (_crowd.passed >= _total)
		{
			holdInCrowd(peer, 1);
			return false;
		}
		it = _peers.insert(peer, Window{ now, 0, 0 });
		_nextExpiry = std::min(_nextExpiry, now + _windowMs);
	}

	if (it->passed < _burst && _crowd.passed < _total)
	{
		++it->passed;
		++_crowd.passed;
		return true;
	}
	if (it->held < std::numeric_limits<qint64>::max())
		++it->held;
	return false;
}

QList<QPair<QString, qint64>> PeerLogLimiter::takeSummaries()
{
	retireExpired(UptimeClock::now());
	QList<QPair<QString, qint64>> summaries;
	summaries.swap(_summaries);
	return summaries;
}

// Also reports windows that are still running. The held counts are zeroed so that they aren't
// reported twice, but the passed counts stay, so the limits continue to apply.
QList<QPair<QString, qint64>> PeerLogLimiter::takeAllSummaries()
{
	QList<QPair<QString, qint64>> summaries = takeSummaries();
	for (auto it = _peers.begin(); it != _peers.end(); ++it)
	{
		if (it->held > 0)
		{
			summaries.append({ it.key(), it->held });
			it->held = 0;
		}
	}
	if (_crowd.held > 0)
	{
		summaries.append({ crowdText(), _crowd.held });
		_crowd.held = 0;
		_crowd.peers.clear();
		_crowd.morePeers = false;
	}
	return summaries;
}

QString PeerLogLimiter::summaryText(qint64 count)
{
	return QStringLiteral("%1 more in the last minute").arg(count);
}

QString PeerLogLimiter::crowdName(qint64 peers)
{
	return peers == 1 ? QStringLiteral("1 peer") : QStringLiteral("%1 peers").arg(peers);
}

QString PeerLogLimiter::crowdText() const
{
	// One peer is given by name and three as "3 peers"; "over" appears once a further peer has
	// come after the set was full.
	if (_crowd.morePeers)
		return QStringLiteral("over ") + crowdName(_crowd.peers.size());
	return _crowd.peers.size() == 1 ? _crowd.firstPeer : crowdName(_crowd.peers.size());
}

void PeerLogLimiter::retireExpired(int64_t now)
{
	// No window can end before _nextExpiry, so the scan is skipped until then. With a window of
	// 60000 and an expiry at 100000, times from 40000 to 99999 return at once; an earlier time
	// means the clock went back and forces a scan.
	if (now >= _nextExpiry - _windowMs && now < _nextExpiry)
		return;
	_nextExpiry = std::numeric_limits<int64_t>::max();

	// the total's window first: a peer's summary then counts in the next one
	if (_crowd.open)
	{
		if (now - _crowd.start >= _windowMs || now < _crowd.start)
		{
			if (_crowd.held > 0)
				_summaries.append({ crowdText(), _crowd.held });
			_crowd = Crowd{};
		}
		else
		{
			_nextExpiry = std::min(_nextExpiry, _crowd.start + _windowMs);
		}
	}

	QList<QPair<QString, qint64>> ended;
	for (auto it = _peers.begin(); it != _peers.end();)
	{
		if (now - it->start >= _windowMs || now < it->start)
		{
			if (it->held > 0)
				ended.append({ it.key(), it->held });
			it = _peers.erase(it);
		}
		else
		{
			_nextExpiry = std::min(_nextExpiry, it->start + _windowMs);
			++it;
		}
	}
	for (const auto& [peer, held] : ended)
		summarise(now, peer, held);
}

void PeerLogLimiter::forgetOldest(int64_t now)
{
	auto oldest = _peers.begin();
	for (auto it = _peers.begin(); it != _peers.end(); ++it)
		if (it->start < oldest->start)
			oldest = it;
	if (oldest == _peers.end())
		return;
	// Copied first, because erasing the entry invalidates the iterator.
	const QString peer = oldest.key();
	const qint64 held = oldest->held;
	_peers.erase(oldest);
	if (held > 0)
		summarise(now, peer, held);
}

// Summaries use up the total like ordinary lines, so many windows ending together can't flood the
// log. With a total of 3 and five summaries in a fresh window, three are listed by peer and two
// join the crowd.
void PeerLogLimiter::summarise(int64_t now, const QString& peer, qint64 held)
{
	if (!_crowd.open)
		openCrowd(now);
	if (_crowd.passed < _total)
	{
		++_crowd.passed;
		_summaries.append({ peer, held });
		return;
	}
	holdInCrowd(peer, held);
}

void PeerLogLimiter::holdInCrowd(const QString& peer, qint64 lines)
{
	_crowd.held = (_crowd.held > std::numeric_limits<qint64>::max() - lines) ? std::numeric_limits<qint64>::max()
																				: _crowd.held + lines;
	if (_crowd.peers.isEmpty())
		_crowd.firstPeer = peer;
	// Only hashes are kept, and a limited number of them, which bounds the memory; peers whose
	// hashes collide count as one.
	if (_crowd.peers.size() < MAX_CROWD_PEERS)
		_crowd.peers.insert(qHash(peer));
	else if (!_crowd.peers.contains(qHash(peer)))
		_crowd.morePeers = true;
}

void PeerLogLimiter::openCrowd(int64_t now)
{
	_crowd = Crowd{};
	_crowd.open = true;
	_crowd.start = now;
	// Without this, retireExpired could return early after this window had ended.
	_nextExpiry = std::min(_nextExpiry, now + _windowMs);
}
