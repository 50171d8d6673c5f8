#pragma once

// One bound for the bytes that wait unsent for all clients of one server
// together, beside the bound for each client (ClientLimits::MAX_UNSENT_BYTES).
// When what waits would pass it, the clients holding more than their share
// (the bound divided among the clients that have bytes waiting) are closed,
// the greediest first, until the new bytes fit; when the client that writes
// is the greediest, it is the one to go. A client's stream that may skip
// (the log) skips long before (ClientLimits::STREAM_BACKLOG).
//
// What waits for a client is counted after each of its writes; between them
// it only shrinks, so the sum may run high and is counted anew before anyone
// is closed. Not thread-safe: one per server, used in the server's thread.

#include <utils/ClientLimits.h>

#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

class Logger;

class SendBudget
{
public:
	// One client's part: made with the client, gone with it.
	class Account
	{
	public:
		// `unsent`: the bytes that wait for the client now; `close`: ends the
		// client at once, its waiting bytes with it. Without a budget the
		// account allows everything.
		Account(SendBudget* budget, const QString& peerName, std::function<qint64()> unsent,
			std::function<void()> close);
		~Account();

		Account(const Account&) = delete;
		Account& operator=(const Account&) = delete;

		// True when `bytes` more may wait for the client; others over their
		// share may be closed to make room. False when this client is to be
		// closed (logged; the caller closes it).
		bool mayQueue(qint64 bytes);
		// Counts the client's waiting bytes anew, after a write.
		void update();

	private:
		friend class SendBudget;

		SendBudget* _budget;
		QString _peerName;
		std::function<qint64()> _unsent;
		std::function<void()> _close;
		qint64 _counted = 0;
	};

	explicit SendBudget(Logger* log, qint64 limit = ClientLimits::MAX_UNSENT_TOTAL);
	~SendBudget();

	SendBudget(const SendBudget&) = delete;
	SendBudget& operator=(const SendBudget&) = delete;

	qint64 limit() const { return _limit; }
	void setLimit(qint64 limit) { _limit = limit; }
	// The sum as last counted (never below what really waits).
	qint64 counted() const { return _total; }
	qsizetype clients() const { return static_cast<qsizetype>(_accounts.size()); }

private:
	void join(Account* account);
	void leave(Account* account);
	void recount();
	bool makeRoom(Account* writer, qint64 bytes);
	void logClosed(const Account* account, qint64 share) const;

	Logger* _log;
	qint64 _limit;
	qint64 _total = 0;
	std::vector<Account*> _accounts;
};
