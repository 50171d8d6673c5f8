#include <utils/ClientSlots.h>

#include <utils/DescriptorLimit.h>
#include <utils/FreeMemory.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

// The refusals of one address within this time make one warning and a summary.
constexpr int BURST_WINDOW_MS = 60'000;

// Clients that left within this time have their memory given back together.
constexpr int GIVE_BACK_DELAY_MS = 1000;

} // namespace

ClientSlots::ClientSlots(Logger* log, QObject* parent, qsizetype maxClients, qsizetype maxPerPeer,
	int descriptorsPerClient)
	: QObject(parent)
	, _log(log)
	, _descriptorsPerClient(std::max(1, descriptorsPerClient))
	, _refusals(1, BURST_WINDOW_MS)
	, _summaryTimer(new QTimer(this))
	, _giveBackTimer(new QTimer(this))
{
	setBounds(maxClients, maxPerPeer);

	_giveBackTimer->setSingleShot(true);
	_giveBackTimer->setInterval(GIVE_BACK_DELAY_MS);
	connect(_giveBackTimer, &QTimer::timeout, this, []() { FreeMemory::giveBack(); });

	_summaryTimer->setSingleShot(true);
	_summaryTimer->setInterval(BURST_WINDOW_MS);
	connect(_summaryTimer, &QTimer::timeout, this, [this]() {
		logSummaries();
		// a refusal held back since the last start has its window end within another interval
		if (std::exchange(_heldBack, false))
			_summaryTimer->start();
	});
}

void ClientSlots::setBounds(qsizetype maxClients, qsizetype maxPerPeer)
{
	maxClients = std::max<qsizetype>(1, maxClients);
	// a quarter more may be closing
	qsizetype maxClosing = std::max<qsizetype>(1, maxClients / 4);
	const qint64 limit = DescriptorLimit::softLimit();
	const qint64 share = DescriptorLimit::serverShareOf(limit) / _descriptorsPerClient;
	if (maxClients + maxClosing > share)
	{
		maxClients = std::max<qsizetype>(1, static_cast<qsizetype>(share * 4 / 5));
		maxClosing = std::max<qsizetype>(1, static_cast<qsizetype>(share) - maxClients);
		if (!std::exchange(_shareLogged, true) && _log != nullptr)
			Info(_log, "The descriptor limit of %lld leaves room for %lld clients at once and %lld closing",
				static_cast<long long>(limit), static_cast<long long>(maxClients), static_cast<long long>(maxClosing));
	}
	_maxClients = maxClients;
	_maxClosing = maxClosing;
	_maxPerPeer = std::clamp<qsizetype>(maxPerPeer, 1, maxClients);
	_maxClosingPerPeer = std::max<qsizetype>(1, _maxPerPeer / 4);
}

qsizetype ClientSlots::countOf(const QHostAddress& peer) const
{
	return _perPeer.value(ClientLimits::addressText(peer), 0);
}

qsizetype ClientSlots::closingOf(const QHostAddress& peer) const
{
	return _closingPerPeer.value(ClientLimits::addressText(peer), 0);
}

void ClientSlots::addTo(QHash<QString, qsizetype>& counts, qsizetype& total, const QString& address, qsizetype delta)
{
	const auto it = counts.find(address);
	if (it == counts.end())
	{
		if (delta > 0)
			counts.insert(address, delta);
	}
	else if ((it.value() += delta) <= 0)
	{
		counts.erase(it);
	}
	total += delta;
	// not restarted by each client that leaves: a steady coming and going
	// gives memory back once a second
	if (delta < 0 && !_giveBackTimer->isActive())
		_giveBackTimer->start();
}

bool ClientSlots::take(const QHostAddress& peer, const QString& peerName)
{
	const QString address = ClientLimits::addressText(peer);
	// A client that only holds its slot gives it up: one of the address when
	// its share is taken (which frees one of all as well; when none of it
	// may, nobody else is closed for a newcomer that is refused anyway),
	// else as the rule for a full server says.
	const qsizetype fromPeer = _perPeer.value(address, 0);
	if (fromPeer >= _maxPerPeer && !makeRoom(address, true))
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 connections from %3 are open, no more are allowed")
			.arg(peerName).arg(fromPeer).arg(address));
		return false;
	}
	if (_count >= _maxClients && !makeRoom(address, false))
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 clients are connected, no more are allowed")
			.arg(peerName).arg(_count));
		return false;
	}
	addTo(_perPeer, _count, address, 1);
	return true;
}

void ClientSlots::release(const QHostAddress& peer)
{
	const QString address = ClientLimits::addressText(peer);
	if (_perPeer.contains(address))
		addTo(_perPeer, _count, address, -1);
}

ClientSlots::Holding ClientSlots::standingOf(const Facts& facts, const Timing& timing)
{
	// ended on its own: goes first once its last reply had its time
	if (facts.closingMs >= 0)
		return facts.closingMs >= timing.closingMs ? Holding{ Standing::Closing, facts.closingMs } : Holding{};
	// takes none of what waits for it
	if (facts.unsent > 0 && facts.untakenMs >= timing.notReadingMs)
		return { Standing::Silent, facts.untakenMs };
	// a whole request being handled, or replies on their way
	if (facts.requestMs >= 0 || facts.unsent > 0)
		return {};
	// Whatever bytes came, it has finished no request (and has none waiting
	// in a queue): new, then silent. Its first request arrived whole is no
	// place yet: a new connection earns one by being answered, the oldest
	// giving way first, so that newcomers coming faster than they are read
	// make room among themselves.
	const bool finishedOne = facts.finishedMs >= 0 || facts.queued;
	if (!finishedOne)
		return { facts.openMs < timing.speakMs ? Standing::New : Standing::Silent, facts.openMs };
	// its next request has arrived and waits to be read: it is answered
	if (facts.arrived)
		return {};
	// between requests, counted from the last one answered (from its opening
	// while its first request waits in a queue)
	const qint64 idleMs = facts.finishedMs >= 0 ? facts.finishedMs : facts.openMs;
	return { facts.upgraded ? Standing::Kept : Standing::Idle, idleMs };
}

void ClientSlots::hold(const void* client, const QHostAddress& peer, std::function<Facts()> facts,
	std::function<void()> giveWay, std::function<void()> cut)
{
	Holder holder;
	holder.address = ClientLimits::addressText(peer);
	holder.facts = std::move(facts);
	holder.giveWay = std::move(giveWay);
	holder.cut = std::move(cut);
	_holders.insert(client, std::move(holder));
}

void ClientSlots::leave(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end())
		return;
	const QString address = it->address;
	const bool closing = it->closing;
	_holders.erase(it);
	if (closing)
		addTo(_closingPerPeer, _closingCount, address, -1);
	else
		addTo(_perPeer, _count, address, -1);
}

void ClientSlots::cut(const void* client)
{
	const auto it = _holders.constFind(client);
	if (it == _holders.constEnd())
		return;
	// its slot is free now: the socket goes within this turn or the next
	const std::function<void()> end = it->cut;
	leave(client);
	if (end)
		end();
}

void ClientSlots::beginClosing(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end() || it->closing)
		return;
	it->closing = true;
	it->closingAt = UptimeClock::now();
	const QString address = it->address;
	addTo(_perPeer, _count, address, -1);
	addTo(_closingPerPeer, _closingCount, address, 1);
	const std::function<void()> giveWay = it->giveWay;
	if (giveWay)
		giveWay();
	trimClosing(address);
}

const void* ClientSlots::longestClosing(const QString& address) const
{
	const void* chosen = nullptr;
	int64_t earliest = 0;
	for (auto it = _holders.constBegin(); it != _holders.constEnd(); ++it)
	{
		if (!it->closing || (!address.isEmpty() && it->address != address))
			continue;
		if (chosen == nullptr || it->closingAt < earliest)
		{
			earliest = it->closingAt;
			chosen = it.key();
		}
	}
	return chosen;
}

void ClientSlots::trimClosing(const QString& address)
{
	while (_closingPerPeer.value(address, 0) > _maxClosingPerPeer)
	{
		const void* client = longestClosing(address);
		if (client == nullptr)
			break;
		cut(client);
	}
	while (_closingCount > _maxClosing)
	{
		// of the address holding the most closing ones
		QString most;
		qsizetype holds = 0;
		for (auto it = _closingPerPeer.constBegin(); it != _closingPerPeer.constEnd(); ++it)
		{
			if (it.value() > holds)
			{
				holds = it.value();
				most = it.key();
			}
		}
		const void* client = most.isEmpty() ? nullptr : longestClosing(most);
		if (client == nullptr)
			break;
		cut(client);
	}
}

qsizetype ClientSlots::shareOf(qsizetype addresses) const
{
	return std::clamp<qsizetype>(_maxClients / std::max<qsizetype>(1, addresses), 1, _maxPerPeer);
}

bool ClientSlots::makeRoom(const QString& address, bool shareTaken)
{
	const qsizetype newcomersAddress = _perPeer.value(address, 0);
	const qsizetype share = shareOf(_perPeer.size() + (newcomersAddress == 0 ? 1 : 0));
	// A client between requests gives way to a newcomer of an address
	// holding at least two fewer, so that the two do not trade a slot back
	// and forth; to one holding none already when it holds one: every slot
	// is held by another address then, and the slots go round.
	const qsizetype givesWayFrom = newcomersAddress == 0 ? 1 : newcomersAddress + 2;
	// The one to go: one that ended on its own, then one that finished no
	// request, the oldest first; then of the address holding the most
	// connections the one longest between requests.
	enum class Tier
	{
		BetweenRequests,
		FinishedNothing,
		Closing
	};
	struct Rank
	{
		Tier tier = Tier::BetweenRequests;
		qsizetype addressHolds = 0;
		qint64 idleMs = -1;

		bool operator>(const Rank& other) const
		{
			return std::tie(tier, addressHolds, idleMs) > std::tie(other.tier, other.addressHolds, other.idleMs);
		}
	};
	// A client of the newcomer's address gave way for another a moment ago:
	// reopened at once, it makes nobody of another address give way (only
	// one that ended on its own), or it would close the next one, and that
	// one the next. (Within its address a new one does not give way anyway.)
	const int64_t now = UptimeClock::now();
	const auto gaveWay = _gaveWayAt.constFind(address);
	const bool mayDisplace =
		shareTaken || gaveWay == _gaveWayAt.constEnd() || now - gaveWay.value() >= _timing.speakMs;
	const void* chosen = nullptr;
	Rank best;
	Standing chosenStanding = Standing::Busy;
	for (auto it = _holders.constBegin(); it != _holders.constEnd(); ++it)
	{
		const bool ownAddress = it->address == address;
		// those closing hold no slot of the ones served; when the address's
		// share is taken only its own clients may give way (and are asked)
		if (it->closing || (shareTaken && !ownAddress))
			continue;
		const Holding holding = it->facts ? standingOf(it->facts(), _timing) : Holding();
		const qsizetype holds = _perPeer.value(it->address, 0);
		// answered a moment ago, and its address within its share: it works
		const bool works = holding.idleMs < _timing.recentMs && holds <= share;
		Rank rank{ Tier::BetweenRequests, 0, holding.idleMs };
		if (!mayDisplace && holding.standing != Standing::Closing)
			continue;
		switch (holding.standing)
		{
			case Standing::Busy:
				continue;
			case Standing::Closing:
				rank.tier = Tier::Closing;
				break;
			case Standing::Silent:
				rank.tier = Tier::FinishedNothing;
				break;
			case Standing::New:
				// its time to speak protects it against its own address, and
				// for its first moment against those holding as many as its
				// own or more: one that speaks a moment after it came is not
				// closed for a client of an address holding more
				if (ownAddress || (holds <= newcomersAddress && holding.idleMs < _timing.momentMs))
					continue;
				rank.tier = Tier::FinishedNothing;
				break;
			case Standing::Idle:
				// within one address only when its share is taken: when all
				// slots are, a client closed for another and reopened at once
				// would close the next one of its address, and so on
				if (works || (ownAddress ? !shareTaken : holds < givesWayFrom))
					continue;
				rank.addressHolds = holds;
				break;
			case Standing::Kept:
				if (works || ownAddress || holds < givesWayFrom)
					continue;
				rank.addressHolds = holds;
				break;
		}
		if (chosen == nullptr || rank > best)
		{
			chosen = it.key();
			best = rank;
			chosenStanding = holding.standing;
		}
	}
	if (chosen == nullptr)
		return false;

	const QString from = _holders.value(chosen).address;
	const char* standing = chosenStanding == Standing::Closing ? "closing"
		: chosenStanding == Standing::Silent                   ? "silent"
		: chosenStanding == Standing::New                      ? "new"
															   : "idle";
	Debug(_log, "A client from %s gives its slot to a newcomer from %s: %s for %lld ms", QSTRING_CSTR(from),
		QSTRING_CSTR(address), standing, static_cast<long long>(best.idleMs));
	// one that ends on its own has had its end: it goes at once
	if (chosenStanding == Standing::Closing)
	{
		cut(chosen);
		return true;
	}
	noteGaveWay(from, now);
	beginClosing(chosen);
	return true;
}

void ClientSlots::noteGaveWay(const QString& address, int64_t now)
{
	// those noted before the time to speak are of no account any more: they
	// go once the notes have doubled since they last went (a flood from many
	// addresses does not look at all of them for every newcomer)
	if (_gaveWayAt.size() >= std::max<qsizetype>(2 * _maxClients, _gaveWayKept * 2))
	{
		_gaveWayAt.removeIf([this, now](const QHash<QString, int64_t>::iterator& it) {
			return now - it.value() >= _timing.speakMs;
		});
		_gaveWayKept = _gaveWayAt.size();
	}
	_gaveWayAt.insert(address, now);
}

void ClientSlots::refuse(const QString& address, const QString& text)
{
	// the summaries of bursts that are over go first
	logSummaries();
	if (_refusals.admit(address))
	{
		Warning(_log, "%s", QSTRING_CSTR(text));
		return;
	}
	_heldBack = true;
	if (!_summaryTimer->isActive())
		_summaryTimer->start();
}

void ClientSlots::logSummaries()
{
	for (const auto& [address, count] : _refusals.takeSummaries())
		Warning(_log, "Clients from %s refused: %s", QSTRING_CSTR(address),
			QSTRING_CSTR(PeerLogLimiter::summaryText(count)));
}
