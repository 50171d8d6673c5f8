/*
 * Passes messages to a sink in the order their places were taken, so an answer that comes late
 * holds back the replies behind it. hold() takes a place in the queue; a later Answer scope routes
 * send() into it, and its end closes the place and flushes the queue up to the next open one.
 * Request, Answer and Late each push a context that send() reads, so they must nest.
 */
#include <api/ReplyOrder.h>

#include <json-utils/MessageText.h>

#include <utility>

void ReplyOrder::setSink(Sink sink)
{
	_sink = std::move(sink);
}

void ReplyOrder::setFilter(Filter filter)
{
	_filter = std::move(filter);
}

ReplyOrder::Request::Request(ReplyOrder& order)
	: _order(order)
{
	_order._contexts.push_back(Context{ ++_order._requests, 0, false });
}

ReplyOrder::Request::~Request()
{
	_order._contexts.pop_back();
}

ReplyOrder::Answer::Answer(ReplyOrder& order, quint64 place)
	: _order(order)
	, _place(place)
{
	const Entry* entry = _order.find(place);
	// Being refused in hold() is final: the messages of this place are dropped even if the filter
	// would let them through by now.
	const bool dropped = _order._unheld.erase(place) > 0;
	_order._contexts.push_back(Context{ entry != nullptr ? entry->request : 0, place, false, dropped });
}

ReplyOrder::Answer::~Answer()
{
	_order._contexts.pop_back();
	// Only after the pop: the flush calls the sink, and what that sends must not count as part of
	// this answer.
	_order.fill(_place);
}

ReplyOrder::Late::Late(ReplyOrder& order, quint64 request)
	: _order(order)
{
	_order._contexts.push_back(Context{ request, 0, true });
}

ReplyOrder::Late::~Late()
{
	_order._contexts.pop_back();
}

quint64 ReplyOrder::currentRequest() const
{
	return _contexts.empty() ? 0 : _contexts.back().request;
}

quint64 ReplyOrder::hold()
{
	const quint64 place = ++_places;
	// an answer whose messages will be dropped holds no place: nothing waits for it
	if (_filter && !_filter(currentRequest()))
	{
		_unheld.insert(place);
		return place;
	}
	_entries.push_back(Entry{ currentRequest(), place, true, 0, {} });
	return place;
}

void ReplyOrder::send(const QJsonObject& message)
{
	const quint64 request = currentRequest();
	if ((_filter && !_filter(request)) || (!_contexts.empty() && _contexts.back().dropped))
		return;

	// an update, or a confirmation that follows its own event
	if (_contexts.empty() || _contexts.back().late)
	{
		pass(message);
		return;
	}

	const quint64 place = _contexts.back().place;
	// Places count from 1; 0 marks a context or an entry without one.
	if (place != 0)
	{
		Entry* entry = find(place);
		// first in line: nothing waits ahead of it
		if (entry == nullptr || (!_flushing && entry == &_entries.front()))
			pass(message);
		else
			keep(*entry, message);
		return;
	}

	if (_entries.empty() && !_flushing)
	{
		pass(message);
		return;
	}
	// Messages of one request in a row share an entry. With only place 7 open, two messages of
	// request 3 make one closed entry behind it, and both go out once 7 is filled.
	if (_entries.empty() || _entries.back().place != 0 || _entries.back().request != request)
		_entries.push_back(Entry{ request, 0, false, 0, {} });
	keep(_entries.back(), message);
}

void ReplyOrder::keep(Entry& entry, const QJsonObject& message)
{
	const qint64 bytes = JsonUtils::messageText(message).size() + 1;
	entry.bytes += bytes;
	_heldBytes += bytes;
	entry.messages.push_back(message);
}

void ReplyOrder::pass(const QJsonObject& message)
{
	if (_sink)
		_sink(message);
}

void ReplyOrder::fill(quint64 place)
{
	Entry* entry = find(place);
	if (entry == nullptr)
		return;
	entry->open = false;
	flush();
}

void ReplyOrder::flush()
{
	// a message sent from inside the sink takes its place behind these
	if (_flushing)
		return;
	_flushing = true;
	while (!_entries.empty() && !_entries.front().open)
	{
		// Taken out of the queue before the sink runs, as a send() from inside it may add entries.
		Entry entry = std::move(_entries.front());
		_entries.pop_front();
		_heldBytes -= entry.bytes;
		for (const QJsonObject& message : entry.messages)
			pass(message);
	}
	_flushing = false;
}

ReplyOrder::Entry* ReplyOrder::find(quint64 place)
{
	for (Entry& entry : _entries)
	{
		if (entry.place == place)
			return &entry;
	}
	return nullptr;
}
