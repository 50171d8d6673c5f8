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
	QString shown = excerpt(text.left(chars).toUtf8(), maxBytes);
	if (text.size() > chars && !shown.endsWith(QStringLiteral("...")))
		shown += QStringLiteral("...");
	return shown;
}

} // namespace PeerLog

PeerLogLimiter::PeerLogLimiter(int burst, int64_t windowMs, int maxPeers)
	: _burst(std::max(1, burst))
	, _windowMs(std::max<int64_t>(1, windowMs))
	, _maxPeers(std::max(1, maxPeers))
{
}

bool PeerLogLimiter::admit(const QString& peer)
{
	const int64_t now = UptimeClock::now();
	retireExpired(now);

	auto it = _peers.find(peer);
	if (it == _peers.end())
	{
		if (_peers.size() >= _maxPeers)
			forgetOldest();
		it = _peers.insert(peer, Window{ now, 0, 0 });
		_nextExpiry = std::min(_nextExpiry, now + _windowMs);
	}

	if (it->passed < _burst)
	{
		++it->passed;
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
	return summaries;
}

QString PeerLogLimiter::summaryText(qint64 count)
{
	return QStringLiteral("%1 more in the last minute").arg(count);
}

void PeerLogLimiter::retireExpired(int64_t now)
{
	if (now >= _nextExpiry - _windowMs && now < _nextExpiry)
		return;
	_nextExpiry = std::numeric_limits<int64_t>::max();
	for (auto it = _peers.begin(); it != _peers.end();)
	{
		if (now - it->start >= _windowMs || now < it->start)
		{
			if (it->held > 0)
				_summaries.append({ it.key(), it->held });
			it = _peers.erase(it);
		}
		else
		{
			_nextExpiry = std::min(_nextExpiry, it->start + _windowMs);
			++it;
		}
	}
}

void PeerLogLimiter::forgetOldest()
{
	auto oldest = _peers.begin();
	for (auto it = _peers.begin(); it != _peers.end(); ++it)
		if (it->start < oldest->start)
			oldest = it;
	if (oldest == _peers.end())
		return;
	if (oldest->held > 0)
		_summaries.append({ oldest.key(), oldest->held });
	_peers.erase(oldest);
}
