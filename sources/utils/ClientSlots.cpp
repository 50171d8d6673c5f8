#include <utils/ClientSlots.h>

#include <utils/DescriptorLimit.h>
#include <utils/FreeMemory.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The refusals of one address within this time make one warning and a summary.
constexpr int BURST_WINDOW_MS = 60'000;

// Clients that left within this time have their memory given back together.
constexpr int GIVE_BACK_DELAY_MS = 1000;

// While requests wait for a place, the places are looked at this often (a
// client in one may have finished its request, or stopped reading).
constexpr int SEAT_INTERVAL_MS = 50;

} // namespace

ClientSlots::ClientSlots(Logger* log, QObject* parent, qsizetype maxClients, qsizetype maxPerPeer,
	int descriptorsPerClient)
	: QObject(parent)
	, _log(log)
	, _descriptorsPerClient(std::max(1, descriptorsPerClient))
	, _refusals(1, BURST_WINDOW_MS)
	, _summaryTimer(new QTimer(this))
	, _giveBackTimer(new QTimer(this))
	, _seatTimer(new QTimer(this))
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

	_seatTimer->setSingleShot(true);
	connect(_seatTimer, &QTimer::timeout, this, &ClientSlots::seatWaiting);
}

void ClientSlots::setBounds(qsizetype maxClients, qsizetype maxPerPeer)
{
	maxClients = std::max<qsizetype>(1, maxClients);
	// a quarter more may be closing, and half as many wait in the room when
	// the descriptors allow
	qsizetype maxClosing = std::max<qsizetype>(1, maxClients / 4);
	qsizetype room = std::max<qsizetype>(1, maxClients / 2);
	const qint64 limit = DescriptorLimit::softLimit();
	const qint64 share = DescriptorLimit::serverShareOf(limit) / _descriptorsPerClient;
	if (maxClients + maxClosing + room > share)
	{
		// the room keeps a floor of its own; the places and those closing
		// share the rest four to one
		room = static_cast<qsizetype>(std::max<qint64>(
			{ 1, share / 5, std::min<qint64>(ClientLimits::MIN_WAITING_ROOM, share / 3) }));
		const qsizetype rest = std::max<qsizetype>(2, static_cast<qsizetype>(share) - room);
		maxClients = std::max<qsizetype>(1, rest * 4 / 5);
		maxClosing = std::max<qsizetype>(1, rest - maxClients);
		if (!std::exchange(_shareLogged, true) && _log != nullptr)
			Info(_log, "The descriptor limit of %lld leaves room for %lld clients at once, %lld closing and at least %lld waiting for their first request",
				static_cast<long long>(limit), static_cast<long long>(maxClients), static_cast<long long>(maxClosing),
				static_cast<long long>(room));
	}
	_maxClients = maxClients;
	_maxClosing = maxClosing;
	_maxConnections = maxClients + maxClosing + room;
	_maxPerPeer = std::clamp<qsizetype>(maxPerPeer, 1, maxClients);
	_maxClosingPerPeer = std::max<qsizetype>(1, _maxPerPeer / 4);
	_maxRoomPerPeer = std::clamp<qsizetype>(_maxPerPeer, 1, room);
}

qsizetype ClientSlots::countOf(const QHostAddress& peer) const
{
	return _perPeer.value(ClientLimits::addressText(peer), 0);
}

qsizetype ClientSlots::waitingOf(const QHostAddress& peer) const
{
	return _roomPerPeer.value(ClientLimits::addressText(peer), 0);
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

ClientSlots::Holding ClientSlots::standingOf(const Facts& facts, const Timing& timing)
{
	// ended on its own: goes first once its last reply had its time
	if (facts.closingMs >= 0)
		return facts.closingMs >= timing.closingMs ? Holding{ Standing::Closing, facts.closingMs } : Holding{};
	// takes none of what waits for it
	if (facts.unsent > 0 && facts.untakenMs >= timing.notReadingMs)
		return { Standing::NotReading, facts.untakenMs };
	// a request in progress, or replies on their way
	if (facts.requestMs >= 0 || facts.unsent > 0)
		return {};
	// its next request has arrived, or may have: it is read and answered
	if (facts.arrived)
		return {};
	return { Standing::BetweenRequests, facts.finishedMs };
}

bool ClientSlots::roomFull() const
{
	// The room has what the places and those closing leave, counted at the
	// bound of those closing: a connection that leaves the room answered
	// (and closing) for a newcomer does not take the descriptors beyond.
	return _roomCount + _count + std::max(_closingCount, _maxClosing) >= _maxConnections;
}

bool ClientSlots::enter(const QHostAddress& peer, const QString& peerName)
{
	const QString address = ClientLimits::addressText(peer);
	const qsizetype waiting = _roomPerPeer.value(address, 0);
	// one address holds at most its bound of the room: its own quietest goes
	if (waiting >= _maxRoomPerPeer && !makeRoomInRoom(address, true))
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 connections from %3 have not finished a request yet, no more are allowed")
			.arg(peerName).arg(waiting).arg(address));
		return false;
	}
	if (roomFull() && !makeRoomInRoom(address, false))
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 clients are connected, no more are allowed")
			.arg(peerName).arg(connections()));
		return false;
	}
	addTo(_roomPerPeer, _roomCount, address, 1);
	return true;
}

void ClientSlots::release(const QHostAddress& peer)
{
	const QString address = ClientLimits::addressText(peer);
	if (_roomPerPeer.contains(address))
		addTo(_roomPerPeer, _roomCount, address, -1);
}

const void* ClientSlots::quietestInRoom(const QString& address)
{
	// Of the addresses holding the most of the room that may leave
	// (`address` alone, when given): a crowd of a few addresses turns over
	// its own spots, not that of another address.
	qsizetype most = 0;
	const auto mayLeave = [this](const QString& of) {
		return _roomPerPeer.value(of, 0) - _waitingPerPeer.value(of, 0);
	};
	if (address.isEmpty())
	{
		for (auto it = _roomPerPeer.constBegin(); it != _roomPerPeer.constEnd(); ++it)
			most = std::max(most, mayLeave(it.key()));
	}
	// The quietest first. Bytes of it that wait unread have arrived: it is
	// heard now (and goes to the back, so that the next newcomers do not
	// look at it again soon), and the next is looked at. Only when every one
	// has bytes waiting (the server is behind with all of them) the
	// quietest of them leaves.
	const void* chosen = nullptr;
	std::vector<const void*> heardNow;
	for (const void* client : _room)
	{
		const auto holder = _holders.constFind(client);
		if (holder->waitingSince >= 0
			|| (address.isEmpty() ? mayLeave(holder->address) != most : holder->address != address))
			continue;
		const Facts facts = holder->facts ? holder->facts() : Facts{};
		if (facts.arrived)
		{
			heardNow.push_back(client);
			continue;
		}
		chosen = client;
		break;
	}
	if (chosen == nullptr && !heardNow.empty())
		chosen = heardNow.front();
	for (const void* client : heardNow)
	{
		if (client != chosen)
			heard(client);
	}
	return chosen;
}

bool ClientSlots::makeRoomInRoom(const QString& address, bool ownOnly)
{
	const void* quietest = quietestInRoom(ownOnly ? address : QString());
	if (quietest == nullptr)
		return !ownOnly && turnAwayWaiterFor(address);
	const auto holder = _holders.constFind(quietest);
	const qint64 quietMs = UptimeClock::now() - holder->heardAt;
	// one address that keeps opening connections is named, once per burst
	if (ownOnly)
		refuse(address, QStringLiteral("Client %1 closed for a newer one: %2 connections from %3 have not finished a request yet, no more are allowed")
			.arg(holder->name).arg(_roomPerPeer.value(address, 0)).arg(address));
	else
		Debug(_log, "Client %s that finished no request leaves the room for a newcomer: quiet for %lld ms",
			QSTRING_CSTR(holder->name), static_cast<long long>(quietMs));
	cut(quietest);
	return true;
}

bool ClientSlots::turnAwayWaiterFor(const QString& address)
{
	// the room shared by address as the places are: a newcomer of an
	// address holding no place goes before a request of one holding places
	if (_perPeer.contains(address))
		return false;
	const void* chosen = nullptr;
	qsizetype mostPlaces = 0;
	int64_t latest = 0;
	for (const void* client : _room)
	{
		const auto holder = _holders.constFind(client);
		if (holder->waitingSince < 0)
			continue;
		const qsizetype places = _perPeer.value(holder->address, 0);
		if (places == 0)
			continue;
		if (chosen == nullptr || places > mostPlaces || (places == mostPlaces && holder->waitingSince >= latest))
		{
			chosen = client;
			mostPlaces = places;
			latest = holder->waitingSince;
		}
	}
	if (chosen == nullptr)
		return false;
	refuseSeat(chosen);
	return true;
}

void ClientSlots::hold(const void* client, const QHostAddress& peer, const QString& peerName,
	std::function<Facts()> facts, std::function<void()> giveWay, std::function<void()> cut,
	std::function<void(const QString&)> turnAway)
{
	Holder holder;
	holder.address = ClientLimits::addressText(peer);
	holder.name = peerName;
	holder.facts = std::move(facts);
	holder.giveWay = std::move(giveWay);
	holder.cut = std::move(cut);
	holder.turnAway = std::move(turnAway);
	holder.where = Where::Room;
	// quiet from its connection on, until a byte of it comes
	holder.heardAt = UptimeClock::now();
	holder.inRoom = _room.insert(_room.end(), client);
	_holders.insert(client, std::move(holder));
}

void ClientSlots::heard(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end() || it->where != Where::Room || it->waitingSince >= 0)
		return;
	it->heardAt = UptimeClock::now();
	_room.splice(_room.end(), _room, it->inRoom);
}

void ClientSlots::leave(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end())
		return;
	const QString address = it->address;
	const Where where = it->where;
	if (where == Where::Room)
	{
		_room.erase(it->inRoom);
		if (it->waitingSince >= 0)
			addTo(_waitingPerPeer, _waitingForPlace, address, -1);
	}
	_holders.erase(it);
	switch (where)
	{
		case Where::Room:
			addTo(_roomPerPeer, _roomCount, address, -1);
			break;
		case Where::Place:
			addTo(_perPeer, _count, address, -1);
			// a place is free: a request that waits for one takes it
			if (_waitingForPlace > 0)
				scheduleSeating();
			break;
		case Where::Closing:
			addTo(_closingPerPeer, _closingCount, address, -1);
			break;
	}
}

void ClientSlots::cut(const void* client)
{
	const auto it = _holders.constFind(client);
	if (it == _holders.constEnd())
		return;
	// what it held is free now: the socket goes within this turn or the next
	const std::function<void()> end = it->cut;
	leave(client);
	if (end)
		end();
}

void ClientSlots::takePlace(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end() || it->where != Where::Room)
		return;
	_room.erase(it->inRoom);
	if (it->waitingSince >= 0)
		addTo(_waitingPerPeer, _waitingForPlace, it->address, -1);
	it->waitingSince = -1;
	it->seated = nullptr;
	it->where = Where::Place;
	it->since = UptimeClock::now();
	addTo(_roomPerPeer, _roomCount, it->address, -1);
	addTo(_perPeer, _count, it->address, 1);
}

ClientSlots::Seat ClientSlots::seat(const void* client, std::function<void()> seated)
{
	const auto it = _holders.constFind(client);
	if (it == _holders.constEnd())
		return Seat::Refused;
	if (it->where != Where::Room)
		return Seat::Taken;
	const QString address = it->address;
	const bool waitsAlready = it->waitingSince >= 0;
	// the requests of addresses holding fewer places that wait already go
	// first: a place free now, or one that a client may give, is theirs
	// before it is this one's (not taken by each request that comes while
	// they wait for the next look)
	if (!waitsAlready && fewerWaitThan(address))
		seatWaiting();
	// its address holds its bound: one of its own may give way
	if (_perPeer.value(address, 0) >= _maxPerPeer)
	{
		if (!makePlace(address, true))
		{
			refuseSeat(client);
			return Seat::Refused;
		}
		takePlace(client);
		return Seat::Taken;
	}
	// one that waits already keeps its turn behind those before it
	if (!waitsAlready && (_count + _heldElsewhere < _maxClients || makePlace(address)))
	{
		takePlace(client);
		return Seat::Taken;
	}
	if (!mayWait(client))
	{
		refuseSeat(client);
		return Seat::Refused;
	}
	// (those made to give way may have left meanwhile, this one not)
	const auto waiting = _holders.find(client);
	if (!waitsAlready)
	{
		waiting->waitingSince = UptimeClock::now();
		addTo(_waitingPerPeer, _waitingForPlace, address, 1);
	}
	waiting->seated = std::move(seated);
	scheduleSeating();
	return Seat::Waiting;
}

QString ClientSlots::noPlaceReason(const QString& address) const
{
	const qsizetype holds = _perPeer.value(address, 0);
	if (holds >= _maxPerPeer)
		return QStringLiteral("%1 connections from %2 are open, no more are allowed").arg(holds).arg(address);
	return QStringLiteral("%1 clients are connected, no more are allowed").arg(_count + _heldElsewhere);
}

void ClientSlots::refuseSeat(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end() || it->where != Where::Room)
		return;
	const QString address = it->address;
	const QString reason = noPlaceReason(address);
	refuse(address, QStringLiteral("Client %1 refused: %2").arg(it->name, reason));
	const std::function<void(const QString&)> turnAway = it->turnAway;
	if (!turnAway)
	{
		cut(client);
		return;
	}
	// it leaves the room for those closing, and is told why
	_room.erase(it->inRoom);
	if (it->waitingSince >= 0)
		addTo(_waitingPerPeer, _waitingForPlace, address, -1);
	it->waitingSince = -1;
	it->seated = nullptr;
	it->where = Where::Closing;
	it->since = UptimeClock::now();
	addTo(_roomPerPeer, _roomCount, address, -1);
	addTo(_closingPerPeer, _closingCount, address, 1);
	turnAway(reason);
	trimClosing(address);
}

bool ClientSlots::aboveShare(qsizetype holds, qsizetype addresses) const
{
	// the places over the addresses, at most the bound of one address
	return holds > _maxPerPeer || holds * std::max<qsizetype>(1, addresses) > _maxClients;
}

bool ClientSlots::mayWait(const void* client) const
{
	const auto it = _holders.constFind(client);
	if (it == _holders.constEnd())
		return false;
	const QString& address = it->address;
	// the places it holds and those it waits for, this one among them
	const bool counted = it->waitingSince >= 0;
	const qsizetype claims = _perPeer.value(address, 0) + _waitingPerPeer.value(address, 0) + (counted ? 0 : 1);
	const qsizetype addresses = _perPeer.size() + (_perPeer.contains(address) ? 0 : 1);
	return claims <= _maxPerPeer && !aboveShare(claims, addresses);
}

bool ClientSlots::fewerWaitThan(const QString& address) const
{
	const qsizetype holds = _perPeer.value(address, 0);
	for (auto it = _waitingPerPeer.constBegin(); it != _waitingPerPeer.constEnd(); ++it)
	{
		if (_perPeer.value(it.key(), 0) < holds)
			return true;
	}
	return false;
}

bool ClientSlots::makePlace(const QString& address, bool ownOnly)
{
	const qsizetype newcomersAddress = _perPeer.value(address, 0);
	const qsizetype addresses = _perPeer.size() + (newcomersAddress == 0 ? 1 : 0);
	// A client between requests gives way to a newcomer of an address
	// holding at least two fewer, so that the two do not trade a place back
	// and forth; to one holding none already when it holds one: every place
	// is held by another address then, and the places go round.
	const qsizetype givesWayFrom = newcomersAddress == 0 ? 1 : newcomersAddress + 2;
	enum class Tier
	{
		BetweenRequests,
		NotReading,
		Closing
	};
	struct Rank
	{
		Tier tier = Tier::BetweenRequests;
		qsizetype addressHolds = 0;
		qint64 forMs = -1;

		bool operator>(const Rank& other) const
		{
			return std::tie(tier, addressHolds, forMs) > std::tie(other.tier, other.addressHolds, other.forMs);
		}
	};
	const int64_t now = UptimeClock::now();
	const void* chosen = nullptr;
	Rank best;
	for (auto it = _holders.constBegin(); it != _holders.constEnd(); ++it)
	{
		if (it->where != Where::Place || (ownOnly && it->address != address))
			continue;
		const qsizetype holds = _perPeer.value(it->address, 0);
		const bool mayGiveWay = ownOnly || (holds >= givesWayFrom && aboveShare(holds, addresses));
		// its facts are asked only where they can decide
		Rank rank;
		const Facts facts = it->facts ? it->facts() : Facts{ -1, 0 };
		Holding holding = standingOf(facts, _timing);
		switch (holding.standing)
		{
			case Standing::Busy:
				continue;
			case Standing::Closing:
				rank.tier = Tier::Closing;
				break;
			case Standing::NotReading:
				rank.tier = Tier::NotReading;
				break;
			case Standing::BetweenRequests:
				if (!mayGiveWay || (ownOnly && facts.persistent))
					continue;
				rank.addressHolds = holds;
				// (one that has not finished a request in its place: since it took it)
				if (holding.forMs < 0)
					holding.forMs = now - it->since;
				break;
		}
		rank.forMs = holding.forMs;
		if (chosen == nullptr || rank > best)
		{
			chosen = it.key();
			best = rank;
		}
	}
	if (chosen == nullptr)
		return false;

	const QString from = _holders.value(chosen).address;
	const char* standing = best.tier == Tier::Closing ? "closing" : best.tier == Tier::NotReading ? "not reading" : "between requests";
	Debug(_log, "A client from %s gives its place to a newcomer from %s: %s for %lld ms", QSTRING_CSTR(from),
		QSTRING_CSTR(address), standing, static_cast<long long>(best.forMs));
	// one that ends on its own has had its end: it goes at once
	if (best.tier == Tier::Closing)
	{
		cut(chosen);
		return true;
	}
	beginClosing(chosen);
	return true;
}

void ClientSlots::scheduleSeating()
{
	// soon once a place may be free, then now and then while any waits
	if (!_seatTimer->isActive() || _seatTimer->remainingTime() > 0)
		_seatTimer->start(0);
}

void ClientSlots::seatWaiting()
{
	const int64_t now = UptimeClock::now();
	// the address holding the fewest places first, then the one waiting longest
	std::vector<std::tuple<qsizetype, int64_t, const void*>> waiting;
	for (const void* client : _room)
	{
		const auto holder = _holders.constFind(client);
		if (holder->waitingSince >= 0)
			waiting.emplace_back(_perPeer.value(holder->address, 0), holder->waitingSince, client);
	}
	std::sort(waiting.begin(), waiting.end());
	// nobody gives way for one of an address holding as many as another
	// nobody gave way for (an address holding none is the easiest to make
	// room for, and comes first)
	bool mayMakePlace = true;
	for (const auto& [holds, since, client] : waiting)
	{
		const auto it = _holders.constFind(client);
		// (cut meanwhile for another)
		if (it == _holders.constEnd() || it->where != Where::Room)
			continue;
		const QString address = it->address;
		const bool free = _count + _heldElsewhere < _maxClients;
		if (_perPeer.value(address, 0) < _maxPerPeer && (free || (mayMakePlace && makePlace(address))))
		{
			const std::function<void()> seated = std::move(_holders.find(client)->seated);
			takePlace(client);
			// in a later turn, where no call of this one or another is on the stack
			QMetaObject::invokeMethod(this, [this, client, seated]() {
				const auto held = _holders.constFind(client);
				if (held != _holders.constEnd() && held->where == Where::Place && seated)
					seated();
			}, Qt::QueuedConnection);
			continue;
		}
		if (!free)
			mayMakePlace = false;
		if (now - since >= _timing.placeWaitMs || !mayWait(client))
			refuseSeat(client);
	}
	if (_waitingForPlace > 0)
		_seatTimer->start(SEAT_INTERVAL_MS);
}

void ClientSlots::beginClosing(const void* client)
{
	const auto it = _holders.find(client);
	if (it == _holders.end() || it->where != Where::Place)
		return;
	it->where = Where::Closing;
	it->since = UptimeClock::now();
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
		if (it->where != Where::Closing || (!address.isEmpty() && it->address != address))
			continue;
		if (chosen == nullptr || it->since < earliest)
		{
			earliest = it->since;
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
		// of the addresses holding the most closing ones, the one closing longest
		qsizetype most = 0;
		for (auto it = _closingPerPeer.constBegin(); it != _closingPerPeer.constEnd(); ++it)
			most = std::max(most, it.value());
		const void* client = nullptr;
		int64_t earliest = 0;
		for (auto it = _holders.constBegin(); it != _holders.constEnd(); ++it)
		{
			if (it->where != Where::Closing || _closingPerPeer.value(it->address, 0) != most)
				continue;
			if (client == nullptr || it->since < earliest)
			{
				earliest = it->since;
				client = it.key();
			}
		}
		if (client == nullptr)
			break;
		cut(client);
	}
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

bool ClientSlots::Place::take(const std::function<void()>& seated)
{
	if (held())
		return true;
	if (_waiting)
		return false;
	switch (_slots->seat(_client, [this, seated]() {
		_waiting = false;
		_held = true;
		if (seated)
			seated();
	}))
	{
		case Seat::Taken:
			_held = true;
			return true;
		case Seat::Waiting:
			_waiting = true;
			return false;
		case Seat::Refused:
			break;
	}
	return false;
}
