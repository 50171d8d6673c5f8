#pragma once

// The worker threads of the API's device requests: the wizards' driver calls
// (searches, property reads, identification) and the REST calls of the
// tunnel wait on LED hardware and hosts there, a few at a time, never in a
// server's thread. The daemon owns the pool of the process and ends it
// before it releases anything a request uses: requests not started are
// dropped, running ones are asked to stop (JobStop ends their waits and
// network calls at once) and waited for.
//
// The workers serve the waiting requests in fair turns: one request of each
// address that waits in turn, and within an address one of each of its
// clients in turn, so a request waits behind at most one of every other
// client's, however many each has queued. A request whose stop flag is set
// before a worker takes it (nobody waits for its answer any more) is dropped
// unstarted.
//
// A dropped request is destroyed unrun, so its answer function is given its
// answer for work dropped unfinished (PendingAnswers).

#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include <QDeadlineTimer>
#include <QString>

#include <functional>
#include <memory>

class QThreadPool;

class DeviceRequestPool
{
public:
	static constexpr int THREADS = 4;

	// Whose request it is: the client's address and the client itself
	// (any pointer that tells one client from another).
	struct Asker
	{
		QString address;
		const void* client = nullptr;
	};

	// The pool of the process from now on, until it ends (then the one made
	// before it serves again, if that has not ended).
	DeviceRequestPool();
	// Ends the pool as end() does with END_WAIT_MS, when that has not been done.
	~DeviceRequestPool();

	DeviceRequestPool(const DeviceRequestPool&) = delete;
	DeviceRequestPool& operator=(const DeviceRequestPool&) = delete;

	// Queues `job` for a worker of the process's pool, in the asker's turn;
	// `stop` (a new one when null) and `deadline` (when its answer's bound
	// passes) are bound to the worker's thread while the job runs. Without a
	// pool, or once it has ended, `job` is dropped (destroyed unrun before
	// this returns) and false is returned. Any thread.
	static bool start(const Asker& asker, std::function<void()> job, JobStop::Flag stop = nullptr,
		QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

	// Drops the jobs not started, asks the running ones to stop and waits up
	// to `ms` for them. True when none runs any more; false when one still
	// does after `ms`: its worker thread is then left to the process (never
	// waited for), and so must be everything the job may still use.
	bool end(int ms);

	// How long a job that was asked to stop may take, at most, to end.
	static constexpr int END_WAIT_MS = WaitBounds::DEVICE_REQUESTS_END_MS;

private:
	struct State;

	// What a worker does for each job queued: it takes the job whose turn it
	// is (not necessarily the one it was queued for) and runs it.
	static void runNextInTurn(const std::shared_ptr<State>& state);

	std::shared_ptr<State> _state;
	std::unique_ptr<QThreadPool> _threads;
};
