#pragma once

// A stop request for a job that runs in a worker thread (the device requests
// of the API: searches, property reads, identification, a REST call passed
// through). The worker binds the job's stop flag to its thread while the job
// runs; the blocking waits of the code the job calls (pauses, socket waits,
// a REST reply awaited, a question to another thread) then end early once
// the flag is set, answering as a wait whose time ran out, so that the job
// returns within a few milliseconds. An instance's LED device thread runs
// under the program's end (LedDevice::endBegun) the same way, and its
// switching off at the end under the end switch (LedDevice::endSwitch). A
// thread without a flag waits as long as asked, in one piece.
//
// A job may also have a deadline: the moment by which its result must be
// given to reach its asker in time (its request's bound). Work that collects
// (a search) asks what is left of it and returns what it has by then; the
// waits themselves do not end at the deadline, only at the stop.

#include <QDeadlineTimer>

#include <atomic>
#include <memory>

class QAbstractSocket;
class QSemaphore;
class QTcpServer;

class JobStop
{
public:
	using Flag = std::shared_ptr<std::atomic<bool>>;

	// A stop is noticed within one slice of a wait.
	static constexpr int SLICE_MS = 20;

	// Binds `flag`, and the job's deadline, to the calling thread for the scope's life.
	class Scope
	{
	public:
		explicit Scope(Flag flag, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
		~Scope();

		Scope(const Scope&) = delete;
		Scope& operator=(const Scope&) = delete;

	private:
		Flag _flag;
		std::atomic<bool>* _previous;
		QDeadlineTimer _previousDeadline;
	};

	// Whether a stop flag is bound to this thread.
	static bool isBound();
	// Whether the job running in this thread is to stop.
	static bool requested();

	// The deadline of the job running in this thread; never without one.
	static QDeadlineTimer deadline();
	// At most `ms` (-1: no limit): what is left of the job's time once
	// `keepMs` are kept back from its deadline, never below 0. `ms` itself
	// in a thread whose job has no deadline.
	static int remaining(int ms, int keepMs = 0);

	// The waits answer as their Qt counterparts (a time of -1 waits without a
	// limit); one cut by the stop answers false, as when its time ran out.
	// Pauses for `ms`; false when cut short.
	static bool sleep(int ms);
	static bool tryAcquire(QSemaphore& semaphore, int ms);
	static bool waitForReadyRead(QAbstractSocket& socket, int ms);
	// Waits for `socket` to be readable at most `ms`, and only while the job
	// has time left once `keepMs` are kept back from its deadline: what a
	// search that collects answers waits for its next one.
	static bool waitForReadyReadWithin(QAbstractSocket& socket, int ms, int keepMs);
	static bool waitForBytesWritten(QAbstractSocket& socket, int ms);
	static bool waitForNewConnection(QTcpServer& server, int ms, bool* timedOut);
	// Serves the thread's events for `ms`; returns early when cut.
	static void serveEvents(int ms);
};
