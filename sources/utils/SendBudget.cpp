/*
 * Holds the unsent bytes of all joined accounts under one shared limit. An account reports its
 * load through update(), which keeps _total equal to the sum of the counted loads, and mayQueue()
 * tells whether more bytes fit. When the cached total would pass the limit, makeRoom() measures
 * every account again and then closes the greediest ones or refuses the writer.
 */
#include <utils/SendBudget.h>

#include <utils/Logger.h>

#include <algorithm>
#include <utility>

SendBudget::Account::Account(SendBudget* budget, const QString& peerName, std::function<qint64()> unsent,
	std::function<void()> close)
	: _budget(budget)
	, _peerName(peerName)
	, _unsent(std::move(unsent))
	, _close(std::move(close))
{
	if (_budget != nullptr)
		_budget->join(this);
}

SendBudget::Account::~Account()
{
	if (_budget != nullptr)
		_budget->leave(this);
}

bool SendBudget::Account::mayQueue(qint64 bytes)
{
	if (_budget == nullptr || _budget->_total + bytes <= _budget->_limit)
		return true;
	return _budget->makeRoom(this, bytes);
}

void SendBudget::Account::update()
{
	if (_budget == nullptr)
		return;
	const qint64 now = std::max<qint64>(0, _unsent());
	// Only the change is added: 100 counted before and 30 now lowers the total by 70.
	_budget->_total += now - _counted;
	_counted = now;
}

SendBudget::SendBudget(Logger* log, qint64 limit)
	: _log(log)
	, _limit(limit)
{
}

SendBudget::~SendBudget()
{
	// accounts that outlive the budget allow everything from now on
	for (Account* account : _accounts)
		account->_budget = nullptr;
}

void SendBudget::join(Account* account)
{
	_accounts.push_back(account);
}

void SendBudget::leave(Account* account)
{
	const auto it = std::find(_accounts.begin(), _accounts.end(), account);
	if (it == _accounts.end())
		return;
	_total -= account->_counted;
	account->_counted = 0;
	*it = _accounts.back();
	_accounts.pop_back();
}

void SendBudget::recount()
{
	_total = 0;
	for (Account* account : _accounts)
	{
		account->_counted = std::max<qint64>(0, account->_unsent());
		_total += account->_counted;
	}
}

void SendBudget::logClosed(const Account* account, qint64 share) const
{
	if (!ClientLimits::mayLogNotReading(_log, account->_peerName))
		return;
	Warning(_log, "Client %s closed: %lld bytes wait unsent for all clients (at most %lld), %lld of them for it, more than its share of %lld",
		QSTRING_CSTR(account->_peerName), static_cast<long long>(_total), static_cast<long long>(_limit),
		static_cast<long long>(account->_counted), static_cast<long long>(share));
}

bool SendBudget::makeRoom(Account* writer, qint64 bytes)
{
	// The cached counts may be stale, as sockets drain between updates; fresh ones may already
	// leave room.
	recount();
	while (_total + bytes > _limit)
	{
		// the share: the bound divided among the clients with bytes waiting, the writer among them
		qsizetype waiting = 0;
		Account* greediest = nullptr;
		qint64 most = -1;
		for (Account* account : _accounts)
		{
			// The writer is judged as if its new bytes were already queued.
			const qint64 load = account->_counted + (account == writer ? bytes : 0);
			if (load > 0)
				++waiting;
			if (load > most)
			{
				most = load;
				greediest = account;
			}
		}
		// A limit of 900 and three waiting clients give a share of 300.
		const qint64 share = _limit / std::max<qsizetype>(1, waiting);
		// Another client is closed only if it holds more than the share; otherwise the writer
		// itself is refused.
		if (greediest == nullptr || greediest == writer || most <= share)
		{
			logClosed(writer, share);
			return false;
		}

		logClosed(greediest, share);
		// out of the budget before it is closed: closing may end it at once
		const std::function<void()> close = greediest->_close;
		// This takes its bytes out of _total, so the loop moves on. The callback was copied
		// because the account may be gone once it runs.
		leave(greediest);
		greediest->_budget = nullptr;
		if (close)
			close();
	}
	return true;
}
