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
// A transport that must have every reply before the request returns (one
// message of replies per request) sets the owner to wait: the owner's thread
// then waits in waitAll and delivers the results itself.
//
// With a reply order, each answer keeps the place of its request among the
// owner's replies: what the owner's later requests reply waits behind it.

#include <api/ReplyOrder.h>

#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class PendingAnswers
{
public:
	// The owner's results are delivered in its thread; the owner holds this
	// object and the order (when there is one), which outlives it.
	explicit PendingAnswers(QObject* owner, ReplyOrder* order = nullptr);
	~PendingAnswers();

	PendingAnswers(const PendingAnswers&) = delete;
	PendingAnswers& operator=(const PendingAnswers&) = delete;

	// Results are kept for waitAll instead of being queued.
	void setWaiting(bool waiting);
	bool isWaiting() const;

	// Answers made and not yet delivered, for this owner and for all owners together.
	int pending() const;
	static int pendingEverywhere();

	// An answer function for one request: call it once, from any thread.
	// `deliver` runs in the owner's thread with the result; `unanswered` is
	// the result when the function is dropped without a call. Owner's thread only.
	template <typename T>
	std::function<void(T)> make(std::function<void(const T&)> deliver, T unanswered)
	{
		if (_order != nullptr)
		{
			const quint64 place = _order->hold();
			deliver = [order = _order, place, given = std::move(deliver)](const T& result) {
				const ReplyOrder::Answer answering(*order, place);
				given(result);
			};
		}
		++_gate->pending;
		auto once = std::make_shared<Once<T>>(_gate, std::move(deliver), std::move(unanswered));
		return [once](T result) { once->give(std::move(result)); };
	}

	// Waits until every answer made has been delivered, delivering them here.
	// Only while waiting is set; owner's thread only.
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

		void post(std::function<void()> call);
	};

	template <typename T>
	struct Once
	{
		Once(std::shared_ptr<Gate> gate, std::function<void(const T&)> deliver, T unanswered)
			: gate(std::move(gate))
			, deliver(std::move(deliver))
			, unanswered(std::move(unanswered))
		{
			s_everywhere.fetch_add(1);
		}
		~Once() { give(std::move(unanswered)); }

		void give(T result)
		{
			if (given.exchange(true))
				return;
			s_everywhere.fetch_sub(1);
			Gate* target = gate.get();
			target->post([target, deliver = std::move(deliver), result = std::move(result)]() {
				--target->pending;
				deliver(result);
			});
		}

		std::shared_ptr<Gate> gate;
		std::function<void(const T&)> deliver;
		T unanswered;
		std::atomic<bool> given{ false };
	};

	std::shared_ptr<Gate> _gate;
	ReplyOrder* _order;
	static std::atomic<int> s_everywhere;
};
