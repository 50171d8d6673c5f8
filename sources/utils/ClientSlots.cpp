#include <utils/ClientSlots.h>

#include <utils/FreeMemory.h>
#include <utils/Logger.h>

#include <QTimer>

#include <tuple>
#include <utility>

namespace {

// The refusals of one address within this time make one warning and a summary.
constexpr int BURST_WINDOW_MS = 60'000;

// Clients that left within this time have their memory given back together.
constexpr int GIVE_BACK_DELAY_MS = 1000;

} // namespace

ClientSlots::ClientSlots(Logger* log, QObject* parent, qsizetype maxClients, qsizetype maxPerPeer)
	: QObject(parent)
	, _log(log)
	, _maxClients(maxClients)
	, _maxPerPeer(maxPerPeer)
	, _refusals(1, BURST_WINDOW_MS)
	, _summaryTimer(new QTimer(this))
	, _giveBackTimer(new QTimer(this))
{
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
	_maxClients = maxClients;
	_maxPerPeer = maxPerPeer;
}

qsizetype ClientSlots::countOf(const QHostAddress& peer) const
{
	return _perPeer.value(ClientLimits::addressText(peer), 0);
}

bool ClientSlots::take(const QHostAddress& peer, const QString& peerName)
{
	const QString address = ClientLimits::addressText(peer);
	// a client that only holds its slot gives it up: one of the address when
	// its share is taken (which frees one of all as well), else as the rule
	// for a full server says
	if (_perPeer.value(address, 0) >= _maxPerPeer)
		makeRoom(address, true);
	if (_count >= _maxClients)
		makeRoom(address, false);
	if (_count >= _maxClients)
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 clients are connected, no more are allowed")
			.arg(peerName).arg(_count));
		return false;
	}
	const qsizetype fromPeer = _perPeer.value(address, 0);
	if (fromPeer >= _maxPerPeer)
	{
		refuse(address, QStringLiteral("Client %1 refused: %2 connections from %3 are open, no more are allowed")
			.arg(peerName).arg(fromPeer).arg(address));
		return false;
	}
	_perPeer.insert(address, fromPeer + 1);
	++_count;
	return true;
}

void ClientSlots::release(const QHostAddress& peer)
{
	const auto it = _perPeer.find(ClientLimits::addressText(peer));
	if (it == _perPeer.end())
		return;
	if (--it.value() <= 0)
		_perPeer.erase(it);
	--_count;
	// not restarted by each client that leaves: a steady coming and going
	// gives memory back once a second
	if (!_giveBackTimer->isActive())
		_giveBackTimer->start();
}

void ClientSlots::hold(const void* client, const QHostAddress& peer, std::function<Holding()> standing,
	std::function<void()> giveWay)
{
	_holders.insert(client, Holder{ ClientLimits::addressText(peer), std::move(standing), std::move(giveWay) });
}

void ClientSlots::unhold(const void* client)
{
	_holders.remove(client);
}

bool ClientSlots::makeRoom(const QString& address, bool shareTaken)
{
	const qsizetype newcomersAddress = _perPeer.value(address, 0);
	// The one to go: silent before the others, then of the address holding
	// the most connections, then the longest idle or silent.
	struct Rank
	{
		bool silent = false;
		qsizetype addressHolds = 0;
		qint64 idleMs = -1;

		bool operator>(const Rank& other) const
		{
			return std::tie(silent, addressHolds, idleMs) > std::tie(other.silent, other.addressHolds, other.idleMs);
		}
	};
	const void* chosen = nullptr;
	Rank best;
	Standing chosenStanding = Standing::Busy;
	for (auto it = _holders.constBegin(); it != _holders.constEnd(); ++it)
	{
		const Holding holding = it->standing ? it->standing() : Holding();
		const bool ownAddress = it->address == address;
		bool eligible = false;
		switch (holding.standing)
		{
			case Standing::Busy:
				break;
			case Standing::Silent:
				eligible = !shareTaken || ownAddress;
				break;
			case Standing::Idle:
				eligible = ownAddress || (!shareTaken && _perPeer.value(it->address, 0) >= newcomersAddress + 2);
				break;
			case Standing::Kept:
				eligible = !shareTaken && !ownAddress && _perPeer.value(it->address, 0) >= newcomersAddress + 2;
				break;
		}
		if (!eligible)
			continue;
		const Rank rank{ holding.standing == Standing::Silent, _perPeer.value(it->address, 0), holding.idleMs };
		if (chosen == nullptr || rank > best)
		{
			chosen = it.key();
			best = rank;
			chosenStanding = holding.standing;
		}
	}
	if (chosen == nullptr)
		return false;

	const Holder holder = _holders.take(chosen);
	const char* standing = chosenStanding == Standing::Silent ? "silent" : "idle";
	Debug(_log, "A client from %s gives its slot to a newcomer from %s: %s for %lld ms", QSTRING_CSTR(holder.address),
		QSTRING_CSTR(address), standing, static_cast<long long>(best.idleMs));
	if (holder.giveWay)
		holder.giveWay();
	return true;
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
