#include <webserver/TurnQueue.h>

#include <utility>

TurnQueue::TurnQueue(QObject* owner, qint64 bytesPerTurn)
	: _owner(owner)
	, _limit(bytesPerTurn)
{
}

TurnQueue::Weight TurnQueue::weigh(bool usedShare, bool knownLight, qint64 waiting, qint64 lightInput)
{
	if (usedShare || waiting > lightInput)
		return Weight::Heavy;
	return knownLight ? Weight::Light : Weight::Unknown;
}

void TurnQueue::ask(QObject* client, Weight weight, std::function<void()> call)
{
	if (_waiting.contains(client))
		return;
	_waiting.insert(client);
	std::deque<Turn>& queue = weight == Weight::Light ? _light : weight == Weight::Unknown ? _unknown : _heavy;
	queue.push_back({ client, std::move(call) });
	_run.post(_owner, [this]() { run(); });
}

void TurnQueue::run()
{
	// a new turn of the loop: what the connections handled directly since
	// the last one is forgotten
	_spent = 0;
	++_current;
	// those that ask again now wait for the next turn of the loop
	for (std::deque<Turn>* queue : { &_light, &_unknown, &_heavy })
	{
		for (size_t count = queue->size(); count > 0 && hasRoom() && !queue->empty(); --count)
		{
			Turn turn = std::move(queue->front());
			queue->pop_front();
			// a client gone since it asked is no longer known to the set
			if (turn.client == nullptr)
				continue;
			_waiting.remove(turn.client.data());
			turn.call();
		}
	}
	if (!_light.empty() || !_unknown.empty() || !_heavy.empty())
		_run.post(_owner, [this]() { run(); });
}
