#include <api/PendingAnswers.h>

#include <QMetaObject>

std::atomic<int> PendingAnswers::s_everywhere{ 0 };

PendingAnswers::PendingAnswers(QObject* owner, ReplyOrder* order)
	: _gate(std::make_shared<Gate>())
	, _order(order)
{
	_gate->owner = owner;
}

PendingAnswers::~PendingAnswers()
{
	std::deque<std::function<void()>> dropped;
	{
		// Once this returns no answer is queued on the owner any more; what
		// is queued already goes with the owner's events.
		QMutexLocker lock(&_gate->mutex);
		_gate->owner = nullptr;
		dropped.swap(_gate->kept);
	}
}

void PendingAnswers::setWaiting(bool waiting)
{
	QMutexLocker lock(&_gate->mutex);
	_gate->waiting = waiting;
}

bool PendingAnswers::isWaiting() const
{
	QMutexLocker lock(&_gate->mutex);
	return _gate->waiting;
}

int PendingAnswers::pending() const
{
	return _gate->pending;
}

int PendingAnswers::pendingEverywhere()
{
	return s_everywhere.load();
}

void PendingAnswers::waitAll()
{
	QMutexLocker lock(&_gate->mutex);
	while (_gate->waiting && _gate->pending > 0)
	{
		while (_gate->kept.empty())
			_gate->arrived.wait(&_gate->mutex);
		std::deque<std::function<void()>> ready;
		ready.swap(_gate->kept);
		lock.unlock();
		for (const std::function<void()>& call : ready)
			call();
		lock.relock();
	}
}

void PendingAnswers::Gate::post(std::function<void()> call)
{
	QMutexLocker lock(&mutex);
	if (owner == nullptr)
		return;
	if (waiting)
	{
		kept.push_back(std::move(call));
		arrived.wakeAll();
		return;
	}
	// Posted while the owner is sure to be alive: its destructor closes the
	// gate under this lock, and the owner's pending events die with it.
	QMetaObject::invokeMethod(owner, std::move(call), Qt::QueuedConnection);
}
