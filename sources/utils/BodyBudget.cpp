/*
 * Keeps the bytes held for bodies over all connections within one limit. An Account joins the
 * budget when made, reserves and releases bytes, and leaves at its end; _total is the sum of what
 * the joined accounts hold. When a reservation would pass the limit, makeRoom either closes
 * connections of other addresses that hold more than an equal share, or refuses it. An account
 * without a budget counts only its own bytes and refuses nothing.
 */
#include <utils/BodyBudget.h>

#include <utils/ClientLimits.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>

#include <QHash>

#include <algorithm>
#include <utility>

BodyBudget::Account::Account(BodyBudget* budget, const QHostAddress& peer, const QString& peerName,
	std::function<void()> close)
	: _budget(budget)
	, _address(ClientLimits::addressText(peer))
	, _peerName(peerName)
	, _close(std::move(close))
{
	if (_budget != nullptr)
		_budget->join(this);
}

BodyBudget::Account::~Account()
{
	if (_budget != nullptr)
		_budget->leave(this);
}

bool BodyBudget::Account::reserve(qint64 bytes)
{
	if (bytes <= 0)
		return true;
	// The new bytes are in neither _held nor _total yet, and a refusal leaves both unchanged.
	if (_budget != nullptr && _budget->_total + bytes > _budget->_limit && !_budget->makeRoom(this, bytes))
		return false;
	_held += bytes;
	if (_budget != nullptr)
		_budget->_total += bytes;
	return true;
}

void BodyBudget::Account::release(qint64 bytes)
{
	// Giving back more than is held returns just what is held, so _total keeps matching the
	// accounts.
	bytes = std::clamp<qint64>(bytes, 0, _held);
	_held -= bytes;
	if (_budget != nullptr)
		_budget->_total -= bytes;
}

BodyBudget::BodyBudget(qint64 limit, PeerLogGate* log)
	: _limit(limit)
	, _log(log)
	, _item(QStringLiteral("Request body"))
	, _items(QStringLiteral("request bodies"))
{
}

void BodyBudget::describe(Logger* logger, const QString& item, const QString& items)
{
	_logger = logger;
	_item = item;
	_items = items;
}

BodyBudget::~BodyBudget()
{
	// accounts that outlive the budget allow everything from now on
	for (Account* account : _accounts)
		account->_budget = nullptr;
}

void BodyBudget::join(Account* account)
{
	_accounts.push_back(account);
}

void BodyBudget::leave(Account* account)
{
	// An account that makeRoom already took out is not found and changes nothing. The last one
	// fills the gap, so the list keeps no order.
	const auto it = std::find(_accounts.begin(), _accounts.end(), account);
	if (it == _accounts.end())
		return;
	_total -= account->_held;
	*it = _accounts.back();
	_accounts.pop_back();
}

// With a limit of 100, A holds 10 and asks for 30 while B holds bodies of 50 and 30. A counts as
// 40, B as 80 and the share is 50, so B's body of 50 is chosen; 40 + 30 then fits.
bool BodyBudget::makeRoom(Account* asking, qint64 bytes)
{
	Logger* logger = _logger != nullptr ? _logger : Logger::getInstance(QStringLiteral("WEBSERVER"), Logger::INFO);

	// the connections to close, found first: none is closed when the body
	// would not fit in the end
	QHash<QString, qint64> perPeer;
	for (const Account* account : _accounts)
		if (account->_held > 0)
			perPeer[account->_address] += account->_held;
	// The asking address is counted with what it wants, so it can't push out others while it would
	// be the greediest itself.
	perPeer[asking->_address] += bytes;
	std::vector<Account*> victims;
	struct Closing
	{
		QString peer;
		qint64 most;
		qint64 share;
	};
	std::vector<Closing> reasons;
	qint64 total = _total;
	while (total + bytes > _limit)
	{
		QString greediest;
		qint64 most = -1;
		for (auto it = perPeer.constBegin(); it != perPeer.constEnd(); ++it)
		{
			// the asking peer goes first when it holds as much as another
			if (it.value() > most || (it.value() == most && it.key() == asking->_address))
			{
				most = it.value();
				greediest = it.key();
			}
		}
		// Worked out anew each round: an address that loses its last body drops out, and the share
		// of the others grows.
		const qint64 share = _limit / std::max<qsizetype>(1, perPeer.size());
		Account* victim = nullptr;
		if (greediest != asking->_address && most > share)
		{
			// its largest body goes first
			for (Account* account : _accounts)
				if (account->_address == greediest && account->_held > 0
					&& std::find(victims.begin(), victims.end(), account) == victims.end()
					&& (victim == nullptr || account->_held > victim->_held))
					victim = account;
		}
		// Nobody else is above the share, so the request is refused and the victims found so far
		// stay open.
		if (victim == nullptr)
		{
			if (_log == nullptr || _log->admit(Logger::WARNING, asking->_address))
				Warning(logger, "%s of client %s refused: %lld bytes of %s are being read (at most %lld), %lld of them from %s, its share is %lld",
					QSTRING_CSTR(_item), QSTRING_CSTR(asking->_peerName), static_cast<long long>(_total), QSTRING_CSTR(_items),
					static_cast<long long>(_limit),
					static_cast<long long>(perPeer.value(asking->_address) - bytes), QSTRING_CSTR(asking->_address),
					static_cast<long long>(share));
			return false;
		}
		victims.push_back(victim);
		reasons.push_back({ greediest, most, share });
		total -= victim->_held;
		perPeer[greediest] -= victim->_held;
		if (perPeer.value(greediest) <= 0)
			perPeer.remove(greediest);
	}

	for (size_t i = 0; i < victims.size(); ++i)
	{
		Account* victim = victims[i];
		const Closing& reason = reasons[i];
		if (_log == nullptr || _log->admit(Logger::WARNING, reason.peer))
			Warning(logger, "Client %s closed: %lld bytes of %s are being read (at most %lld), %lld of them from %s, more than its share of %lld",
				QSTRING_CSTR(victim->_peerName), static_cast<long long>(_total), QSTRING_CSTR(_items), static_cast<long long>(_limit),
				static_cast<long long>(reason.most), QSTRING_CSTR(reason.peer), static_cast<long long>(reason.share));
		// out of the budget before it is closed: closing may end it at once
		const std::function<void()> close = victim->_close;
		leave(victim);
		// Without a budget the account's destructor leaves the list alone, should closing destroy
		// it.
		victim->_budget = nullptr;
		victim->_held = 0;
		if (close)
			close();
	}
	return true;
}
