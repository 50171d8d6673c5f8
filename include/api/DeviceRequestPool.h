#pragma once

// The worker threads of the API's device requests: the wizards' driver calls
// (searches, property reads, identification) and the REST calls of the
// tunnel wait on LED hardware and hosts there, a few at a time, never in a
// server's thread. The daemon owns the pool of the process and ends it
// before it releases anything a request uses: requests not started are
// dropped, running ones are asked to stop (JobStop ends their waits and
// network calls at once) and waited for.
//
// A dropped request is destroyed unrun, so its answer function is given its
// answer for work dropped unfinished (PendingAnswers).

#include <functional>
#include <memory>

class QThreadPool;

class DeviceRequestPool
{
public:
	static constexpr int THREADS = 4;

	// The pool of the process from now on, until it ends (then the one made
	// before it serves again, if that has not ended).
	DeviceRequestPool();
	// Ends the pool as end() does with END_WAIT_MS, when that has not been done.
	~DeviceRequestPool();

	DeviceRequestPool(const DeviceRequestPool&) = delete;
	DeviceRequestPool& operator=(const DeviceRequestPool&) = delete;

	// Runs `job` in a worker of the process's pool, its stop flag bound to the
	// worker's thread. Without a pool, or once it has ended, `job` is dropped
	// (destroyed unrun before this returns) and false is returned. Any thread.
	static bool start(std::function<void()> job);

	// Drops the jobs not started, asks the running ones to stop and waits up
	// to `ms` for them. True when none runs any more; false when one still
	// does after `ms`: its worker thread is then left to the process (never
	// waited for), and so must be everything the job may still use.
	bool end(int ms);

	// How long a job that was asked to stop may take, at most, to end.
	static constexpr int END_WAIT_MS = 5000;

private:
	struct State;

	std::shared_ptr<State> _state;
	std::unique_ptr<QThreadPool> _threads;
};
