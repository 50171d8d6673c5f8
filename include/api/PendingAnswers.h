#pragma once

// Answers that other threads give to an object later. A request whose work
// runs in another thread (an instance, its LED device, a driver contacting
// hardware) gets an answer function; the thread doing the work calls it once
// with the result, and the result reaches the owner's thread through a
// queued call: the owner's thread never waits for the work. When the owner
// has gone meanwhile (its client disconnected) the result goes nowhere;
// when the work is dropped without a result (its object went first), the
// answer given at creation is delivered instead, so every request is
// answered.
//
// Every answer has a bound, counted from its making: when no result has come
// within it, the owner gets the answer's late reply instead (it says what did
// not answer), and a result that comes afterwards is dropped. The answer is
// then abandoned: its stop flag is set, so a job that works for it under that
// flag (JobStop) ends its waits, and one not started yet is never started.
// The answers of an owner that goes are abandoned the same way, without a
// reply. This is the one place that ends the wait for a device.
//
// A transport that must have every reply before the request returns (one
// message of replies per request) sets the owner to wait: the owner's thread
// then waits in waitAll, up to the bounds, and delivers the results itself.
//
// With a reply order, each answer keeps the place of its request among the
// owner's replies: what the owner's later requests reply waits behind it.
//
// An answer whose work waits in a queue for a worker (the device pool's) is
// made queued, and its job says when it begins: until then the owner only
// waits for its turn, and nothing runs for it.

#include <api/ReplyOrder.h>
#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QTimer>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class PendingAnswers
{
	struct Open;
	template <typename T>
	struct Once;

public:
	// No answer is waited for longer than this.
	static constexpr int MAX_BOUND_MS = WaitBounds::ANSWER_MAX_MS;

	// The answer function of one request: call it once, from any thread.
	template <typename T>
	class Answer
	{
	public:
		void operator()(T result) const { _once->give(std::move(result)); }
		// Set once nobody waits for the result any more (the bound has
		// passed, the owner has gone): the stop flag of the job working for it.
		JobStop::Flag stop() const { return _once->stop; }
		// When its bound passes: the deadline of the job working for it.
		QDeadlineTimer deadline() const { return _once->deadline; }
		// The work for it has begun (a worker took its job). Any thread.
		void begin() const { _once->begun.store(true, std::memory_order_release); }

	private:
		friend class PendingAnswers;
		explicit Answer(std::shared_ptr<Once<T>> once)
			: _once(std::move(once))
		{
		}

		std::shared_ptr<Once<T>> _once;
	};

	// The owner's results are delivered in its thread; the owner holds this
	// object and the order (when there is one), which outlives it.
	explicit PendingAnswers(QObject* owner, ReplyOrder* order = nullptr);
	~PendingAnswers();

	PendingAnswers(const PendingAnswers&) = delete;
	PendingAnswers& operator=(const PendingAnswers&) = delete;

	// Results are kept for waitAll instead of being queued.
	void setWaiting(bool waiting);
	bool isWaiting() const;

	// Answers made and not yet delivered, for this owner and for all owners
	// together (there: those not yet given, by a result or by their bound).
	int pending() const;
	static int pendingEverywhere();
	// Of the answers not yet given, those whose work waits in a queue and has
	// not begun. Owner's thread only.
	int queued() const;

	// `settled` runs in the owner's thread each time the last answer that was
	// pending has been delivered (its result or its late reply given).
	void setSettled(std::function<void()> settled);

	// `deliver` runs in the owner's thread with the result; `unanswered` is
	// the result when the function is dropped without a call; `late` runs in
	// the owner's thread instead of `deliver` when no result has come within
	// `boundMs` (at most MAX_BOUND_MS). `queued`: its work waits for a worker
	// until the job calls Answer::begin. Owner's thread only.
	template <typename T>
	Answer<T> make(std::function<void(const T&)> deliver, T unanswered, int boundMs, std::function<void()> late,
		bool queued = false)
	{
		if (_order != nullptr)
		{
			const quint64 place = _order->hold();
			deliver = [order = _order, place, given = std::move(deliver)](const T& result) {
				const ReplyOrder::Answer answering(*order, place);
				given(result);
			};
			late = [order = _order, place, given = std::move(late)]() {
				const ReplyOrder::Answer answering(*order, place);
				given();
			};
		}
		++_gate->pending;
		const int bound = std::clamp(boundMs, 0, MAX_BOUND_MS);
		auto once = std::make_shared<Once<T>>(_gate, QDeadlineTimer(bound, Qt::PreciseTimer), std::move(late),
			std::move(deliver), std::move(unanswered));
		once->begun.store(!queued, std::memory_order_release);
		keepOpen(once, bound);
		return Answer<T>(std::move(once));
	}

	// Waits until every answer made has been delivered, delivering them here;
	// an answer whose bound passes meanwhile gets its late reply. Only while
	// waiting is set; owner's thread only.
	void waitAll();

private:
	struct Gate
	{
		QMutex mutex;
		QWaitCondition arrived;
		// null once the owner has gone
		QObject* owner = nullptr;
		bool waiting = false;
		std::deque<std::function<void()>> kept;
		// touched in the owner's thread only
		int pending = 0;
		std::function<void()> settled;

		void post(std::function<void()> call);
		// One answer was delivered (owner's thread).
		void delivered();
	};

	// What every answer has, whatever the type of its result.
	struct Open
	{
		Open(std::shared_ptr<Gate> gate, QDeadlineTimer deadline, std::function<void()> late);
		virtual ~Open() = default;
		Open(const Open&) = delete;
		Open& operator=(const Open&) = delete;

		// True for the first of a result, the bound and the owner's end.
		bool take();
		// The bound has passed: the late reply, unless a result came first.
		// Owner's thread only.
		void expire();
		// The owner has gone: nobody waits for the result any more.
		void abandon();
		bool isGiven() const { return given.load(std::memory_order_acquire); }

		std::shared_ptr<Gate> gate;
		QDeadlineTimer deadline;
		std::function<void()> late;
		JobStop::Flag stop = std::make_shared<std::atomic<bool>>(false);
		std::atomic<bool> given{ false };
		// its work has begun (not waiting in a queue for a worker)
		std::atomic<bool> begun{ true };
	};

	template <typename T>
	struct Once : Open
	{
		Once(std::shared_ptr<Gate> gate, QDeadlineTimer deadline, std::function<void()> late,
			std::function<void(const T&)> deliver, T unanswered)
			: Open(std::move(gate), deadline, std::move(late))
			, deliver(std::move(deliver))
			, unanswered(std::move(unanswered))
		{
		}
		~Once() override { give(std::move(unanswered)); }

		void give(T result)
		{
			if (!take())
				return;
			Gate* target = gate.get();
			target->post([target, deliver = std::move(deliver), result = std::move(result)]() {
				--target->pending;
				deliver(result);
				target->delivered();
			});
		}

		std::function<void(const T&)> deliver;
		T unanswered;
	};

	// Arms the bound of a new answer and keeps it for waitAll and the end.
	void keepOpen(const std::shared_ptr<Open>& open, int boundMs);
	// Gives the late replies whose bound has passed. Owner's thread only.
	void expireDue();
	// The earliest bound of the answers not yet given.
	QDeadlineTimer nextDeadline() const;

	std::shared_ptr<Gate> _gate;
	ReplyOrder* _order;
	// the answers made, while they may still be given (owner's thread only)
	std::vector<std::weak_ptr<Open>> _open;
	static std::atomic<int> s_everywhere;
};
