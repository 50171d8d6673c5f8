#pragma once

// The messages of one client's API object in the order of the client's
// requests. A request whose answer comes later, from the thread of a device
// or a driver, keeps a place among the replies; what the client's later
// requests reply waits behind that place until the answer has filled it, so
// a client that reads one reply per request reads them in the order it
// asked.
//
// Messages that answer no request (subscription updates, the LED and log
// streams, notifications) go at once, also while replies wait: they tell the
// state of the moment, and holding them behind a device would stall the
// streams for as long as the device takes.
//
// A transport that wants the messages of some requests only (JSON-RPC over
// HTTP answers each HTTP request with the first reply of its first request)
// sets a filter: the other messages are dropped before they are sent or kept.

#include <QJsonObject>
#include <QtGlobal>

#include <deque>
#include <set>
#include <functional>
#include <vector>

class ReplyOrder
{
public:
	// Gets every message that leaves, in order.
	using Sink = std::function<void(const QJsonObject& message)>;
	// Whether the messages of that request (0: messages that answer none) are wanted.
	using Filter = std::function<bool(quint64 request)>;

	ReplyOrder() = default;
	ReplyOrder(const ReplyOrder&) = delete;
	ReplyOrder& operator=(const ReplyOrder&) = delete;

	void setSink(Sink sink);
	void setFilter(Filter filter);

	// While it lives, the messages sent belong to a new request; requests are
	// numbered from 1 in the order they are begun.
	class Request
	{
	public:
		explicit Request(ReplyOrder& order);
		~Request();
		Request(const Request&) = delete;
		Request& operator=(const Request&) = delete;

	private:
		ReplyOrder& _order;
	};

	// While it lives, the messages sent are the answer that fills `place`
	// (from hold); when it ends, the replies that waited for it follow.
	class Answer
	{
	public:
		Answer(ReplyOrder& order, quint64 place);
		~Answer();
		Answer(const Answer&) = delete;
		Answer& operator=(const Answer&) = delete;

	private:
		ReplyOrder& _order;
		quint64 _place;
	};

	// While it lives, the messages sent belong to `request`, an earlier one
	// that is confirmed out of the order (an instance that was asked to
	// start and now runs): they go at once.
	class Late
	{
	public:
		Late(ReplyOrder& order, quint64 request);
		~Late();
		Late(const Late&) = delete;
		Late& operator=(const Late&) = delete;

	private:
		ReplyOrder& _order;
	};

	// A place for an answer that comes later, behind what the current
	// request has sent so far. Inside a Request only. For a request whose
	// messages the filter drops the place holds nothing back: its answer
	// is dropped when it comes.
	quint64 hold();

	// Sends the message now, or keeps it until the places ahead of it are filled.
	void send(const QJsonObject& message);

	// The number of the request being handled (0 outside a Request).
	quint64 currentRequest() const;
	// How many requests have been begun.
	quint64 requests() const { return _requests; }
	// What the kept messages would take as text, about: a transport counts
	// it with its unsent bytes before it reads the client's next request.
	qint64 heldBytes() const { return _heldBytes; }

private:
	struct Context
	{
		quint64 request = 0;
		// the place an answer fills; 0 for the request's own messages
		quint64 place = 0;
		// confirmed out of the order: sent at once
		bool late = false;
		// the answer to a place that held nothing back: its messages are dropped
		bool dropped = false;
	};

	struct Entry
	{
		quint64 request = 0;
		quint64 place = 0;
		// a place whose answer has not come yet
		bool open = false;
		qint64 bytes = 0;
		std::vector<QJsonObject> messages;
	};

	void keep(Entry& entry, const QJsonObject& message);
	void pass(const QJsonObject& message);
	void fill(quint64 place);
	void flush();
	Entry* find(quint64 place);

	Sink _sink;
	Filter _filter;
	std::vector<Context> _contexts;
	std::deque<Entry> _entries;
	// places given to requests whose messages the filter drops, until answered
	std::set<quint64> _unheld;
	quint64 _requests = 0;
	quint64 _places = 0;
	qint64 _heldBytes = 0;
	bool _flushing = false;
};
