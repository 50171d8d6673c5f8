/*
 * Decides whether a client may connect, from its address, the local address it reached and the
 * network settings. NetOrigin admits a peer if internet access is enabled, if it is whitelisted or
 * if it shares the local subnet; the settings handler replaces these rules under the mutex that
 * the check also takes. NetOriginMemo remembers decisions by address pair and drops them when the
 * generation number shows that the settings have changed.
 */
#include <utils/NetOrigin.h>

#include <utils/Logger.h>
#include <utils/PeerLogKind.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace {
// ::ffff:a.b.c.d becomes a.b.c.d: on a dual-stack listener every IPv4 client
// arrives in this form and must be judged as the IPv4 address it is.
QHostAddress unmapped(const QHostAddress& address)
{
	if (address.protocol() != QAbstractSocket::IPv6Protocol)
		return address;

	const Q_IPV6ADDR bytes = address.toIPv6Address();
	for (int i = 0; i < 10; ++i)
	{
		if (bytes[i] != 0)
			return address;
	}
	if (bytes[10] != 0xff || bytes[11] != 0xff)
		return address;

	const quint32 ipv4 = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8)
		| quint32(bytes[15]);
	return QHostAddress(ipv4);
}
}

NetOrigin::NetOrigin(QObject* parent, Logger* log)
	: QObject(parent)
	, _log(log)
{
}

bool NetOrigin::isLocalAddress(const QHostAddress& peer, const QHostAddress& local)
{
	const QHostAddress peerAddress = unmapped(peer);
	const QHostAddress localAddress = unmapped(local);

	switch (peerAddress.protocol())
	{
	case QAbstractSocket::IPv4Protocol:
		return peerAddress.isInSubnet(localAddress, 24);
	case QAbstractSocket::IPv6Protocol:
		return peerAddress.isInSubnet(localAddress, 64);
	default:
		return false;
	}
}

bool NetOrigin::accessAllowed(const QHostAddress& peer, const QHostAddress& local)
{
	QMutexLocker locker(&_mutex);

	if (_internetAccessAPI)
		return true;

	// The whitelist is stored unmapped, so the peer must be compared in the same form.
	const QHostAddress peerAddress = unmapped(peer);
	for (const QHostAddress& allowed : std::as_const(_ipWhitelist))
	{
		if (peerAddress == allowed)
			return true;
	}

	if (isLocalAddress(peerAddress, local))
		return true;

	// a crowd of foreign addresses gets a few lines a minute, then a summary
	static PeerLogKind rejections(QStringLiteral("Rejected connections from"), Logger::WARNING, 1);
	// The limiter decides only about the log line; the peer is refused either way.
	if (rejections.admit(peerAddress.toString(), _log))
		Warning(_log, "Client connection with IP address '%s' has been rejected! It's not whitelisted, access denied.",
			QSTRING_CSTR(peer.toString()));
	return false;
}

void NetOrigin::settingsChangedHandler(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::network)
		return;

	const QJsonObject object = config.object();

	QMutexLocker locker(&_mutex);
	// Raised with the mutex held: a memo that sees the new number and asks again has to wait for
	// the mutex, and so gets its answer from the complete new settings.
	_generation.fetch_add(1, std::memory_order_acq_rel);
	// A missing or non-boolean value counts as false, and a missing list leaves the whitelist
	// empty; nothing carries over from earlier settings.
	_internetAccessAPI = object.value(QLatin1String("internetAccessAPI")).toBool(false);

	_ipWhitelist.clear();
	const QJsonArray list = object.value(QLatin1String("ipWhitelist")).toArray();
	for (const QJsonValue& entry : list)
	{
		const QString text = entry.toString();
		if (text.isEmpty())
			continue;

		QHostAddress address;
		if (!address.setAddress(text))
		{
			Warning(_log, "The whitelisted IP address '%s' isn't valid! Skipped", QSTRING_CSTR(text));
			continue;
		}
		_ipWhitelist.append(unmapped(address));
	}
}

// Nothing here locks _decisions, so a memo must be used by one thread at a time.
NetOriginMemo::NetOriginMemo(std::shared_ptr<NetOrigin> origin, qsizetype capacity)
	: _origin(std::move(origin))
	, _capacity(std::max<qsizetype>(capacity, 1))
{
	if (_origin != nullptr)
		_generation = _origin->generation();
}

bool NetOriginMemo::accessAllowed(const QHostAddress& peer, const QHostAddress& local)
{
	if (_origin == nullptr)
		return NetOrigin::isLocalAddress(peer, local);

	// Read before the decision is made: if the settings change in between, the result is stored
	// under the old number and dropped on the next call.
	const quint64 generation = _origin->generation();
	// A full memo is emptied as a whole, and before the lookup: with a capacity of 2, the call
	// after two stored pairs decides afresh even for a known pair.
	if (generation != _generation || _decisions.size() >= _capacity)
	{
		_decisions.clear();
		_generation = generation;
	}
	const QPair<QHostAddress, QHostAddress> key(peer, local);
	const auto known = _decisions.constFind(key);
	if (known != _decisions.constEnd())
		return known.value();
	const bool allowed = _origin->accessAllowed(peer, local);
	_decisions.insert(key, allowed);
	return allowed;
}
