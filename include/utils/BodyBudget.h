#pragma once

// One bound for the bytes that peers have sent and a server holds while it
// reads them (request bodies, messages being assembled, image frames), for
// all connections of one server together, beside the bound for each of them
// (for HTTP, HttpLimits::maxBody). A connection reserves the declared length
// before any of it is read and gives it back when it is done with it. When a
// reservation would pass the bound, the peer (address) holding the most, if
// it holds more than its share (the bound divided among the peers holding
// bytes, the asking one among them), has its largest connection closed, and
// again, until the reservation fits; when the asking peer is the greediest,
// or no peer holds more than its share, the reservation is refused (an HTTP
// server answers 503).
//
// Not thread-safe: one per server, used in the server's thread.

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

class Logger;
class PeerLogGate;

class BodyBudget
{
public:
	// One connection's part: made with the connection, gone with it.
	class Account
	{
	public:
		// `close`: ends the connection at once, its bodies with it. Without a
		// budget the account allows everything.
		Account(BodyBudget* budget, const QHostAddress& peer, const QString& peerName, std::function<void()> close);
		~Account();

		Account(const Account&) = delete;
		Account& operator=(const Account&) = delete;

		// True when `bytes` more body bytes may be held (counted from now on);
		// others over their share may be closed to make room. False when the
		// request is to be refused.
		bool reserve(qint64 bytes);
		// Gives back bytes reserved before.
		void release(qint64 bytes);
		qint64 held() const { return _held; }

	private:
		friend class BodyBudget;

		BodyBudget* _budget;
		QString _address;
		QString _peerName;
		std::function<void()> _close;
		qint64 _held = 0;
	};

	// `log`: where a closed connection or refused body is named (may be null).
	explicit BodyBudget(qint64 limit, PeerLogGate* log = nullptr);
	~BodyBudget();

	BodyBudget(const BodyBudget&) = delete;
	BodyBudget& operator=(const BodyBudget&) = delete;

	qint64 limit() const { return _limit; }
	void setLimit(qint64 limit) { _limit = limit; }
	qint64 held() const { return _total; }
	void setLog(PeerLogGate* log) { _log = log; }
	// What the lines call the bytes, of one connection ("Request body") and
	// of all ("request bodies"), and the logger they go to ("WEBSERVER").
	void describe(Logger* logger, const QString& item, const QString& items);

private:
	void join(Account* account);
	void leave(Account* account);
	bool makeRoom(Account* asking, qint64 bytes);

	qint64 _limit;
	PeerLogGate* _log;
	Logger* _logger = nullptr;
	QString _item;
	QString _items;
	qint64 _total = 0;
	std::vector<Account*> _accounts;
};
