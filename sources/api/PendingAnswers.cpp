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
	// Nobody takes their results: the work for them stops, or never starts.
	for (const std::weak_ptr<Open>& weak : _open)
	{
		if (const std::shared_ptr<Open> open = weak.lock())
			open->abandon();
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

int PendingAnswers::queued() const
{
	int waiting = 0;
	for (const std::weak_ptr<Open>& weak : _open)
	{
		const std::shared_ptr<Open> open = weak.lock();
		if (open != nullptr && !open->isGiven() && !open->begun.load(std::memory_order_acquire))
			++waiting;
	}
	return waiting;
}

void PendingAnswers::setSettled(std::function<void()> settled)
{
	_gate->settled = std::move(settled);
}

void PendingAnswers::Gate::delivered()
{
	if (pending == 0 && settled)
		settled();
}

int PendingAnswers::pendingEverywhere()
{
	return s_everywhere.load();
}

void PendingAnswers::keepOpen(const std::shared_ptr<Open>& open, int boundMs)
{
	std::erase_if(_open, [](const std::weak_ptr<Open>& weak) {
		const std::shared_ptr<Open> kept = weak.lock();
		return kept == nullptr || kept->isGiven();
	});
	_open.push_back(open);

	// The timer goes with the owner; the answer may go first (given and dropped).
	if (_gate->owner != nullptr)
	{
		QTimer::singleShot(boundMs, Qt::PreciseTimer, _gate->owner, [weak = std::weak_ptr<Open>(open)]() {
			if (const std::shared_ptr<Open> due = weak.lock())
				due->expire();
		});
	}
}

void PendingAnswers::expireDue()
{
	// copied: a late reply may make new answers
	const std::vector<std::weak_ptr<Open>> open = _open;
	for (const std::weak_ptr<Open>& weak : open)
	{
		const std::shared_ptr<Open> due = weak.lock();
		if (due != nullptr && due->deadline.hasExpired())
			due->expire();
	}
}

QDeadlineTimer PendingAnswers::nextDeadline() const
{
	QDeadlineTimer next(QDeadlineTimer::Forever);
	for (const std::weak_ptr<Open>& weak : _open)
	{
		const std::shared_ptr<Open> open = weak.lock();
		if (open != nullptr && !open->isGiven() && open->deadline < next)
			next = open->deadline;
	}
	return next;
}

void PendingAnswers::waitAll()
{
	QMutexLocker lock(&_gate->mutex);
	while (_gate->waiting && _gate->pending > 0)
	{
		if (_gate->kept.empty())
		{
			lock.unlock();
			const QDeadlineTimer next = nextDeadline();
			lock.relock();
			if (!_gate->kept.empty())
				continue;
			if (!_gate->arrived.wait(&_gate->mutex, next))
			{
				// their late replies are kept like results
				lock.unlock();
				expireDue();
				lock.relock();
			}
			continue;
		}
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

PendingAnswers::Open::Open(std::shared_ptr<Gate> gate, QDeadlineTimer deadline, std::function<void()> late)
	: gate(std::move(gate))
	, deadline(deadline)
	, late(std::move(late))
{
	s_everywhere.fetch_add(1);
}

bool PendingAnswers::Open::take()
{
	if (given.exchange(true, std::memory_order_acq_rel))
		return false;
	s_everywhere.fetch_sub(1);
	return true;
}

void PendingAnswers::Open::expire()
{
	if (!take())
		return;
	stop->store(true, std::memory_order_release);
	Gate* target = gate.get();
	target->post([target, late = std::move(late)]() {
		--target->pending;
		late();
		target->delivered();
	});
}

void PendingAnswers::Open::abandon()
{
	if (take())
		stop->store(true, std::memory_order_release);
}
