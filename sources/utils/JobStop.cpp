/*
 * Lets blocking waits in a worker end early when its job is told to stop. A Scope binds a stop
 * flag and a deadline to the current thread, and the wait functions look the flag up there, so
 * callers need not pass it along. With a flag bound, waits are cut into short slices and the flag
 * is read between them. The deadline does not shorten waits by itself: remaining applies it.
 */
#include <utils/JobStop.h>

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

thread_local std::atomic<bool>* t_flag = nullptr;
thread_local QDeadlineTimer t_deadline(QDeadlineTimer::Forever);

enum class Step
{
	Done,
	TimedOut,
	Failed
};

// Runs `step` on slices of the wait until it is done or fails, the time runs
// out or the job is to stop. Without a stop flag the wait is one piece.
template <typename Wait>
bool sliced(int ms, Wait step)
{
	// Without a flag, ms goes to the step unchanged, a negative value included.
	const std::atomic<bool>* flag = t_flag;
	if (flag == nullptr)
		return step(ms) == Step::Done;

	const QDeadlineTimer deadline = ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms);
	while (!flag->load(std::memory_order_acquire))
	{
		const qint64 left = deadline.remainingTime();
		// If SLICE_MS were 100, a wait of 250 would run as 100, 100 and 50. An endless deadline
		// reports -1 and gets full slices.
		const int slice = left < 0 ? JobStop::SLICE_MS : static_cast<int>(std::min<qint64>(left, JobStop::SLICE_MS));
		switch (step(slice))
		{
		case Step::Done:
			return true;
		case Step::Failed:
			return false;
		case Step::TimedOut:
			break;
		}
		// Checked after the step, so a wait of 0 still tries once.
		if (deadline.hasExpired())
			return false;
	}
	return false;
}

// A socket wait that gave false: a slice that ran out, or the socket's end.
Step socketStep(const QAbstractSocket& socket, bool done)
{
	if (done)
		return Step::Done;
	// Both checks matter: a closed socket would otherwise be waited on slice after slice until the
	// time ran out.
	const bool usable =
		socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::BoundState;
	return usable && socket.error() == QAbstractSocket::SocketTimeoutError ? Step::TimedOut : Step::Failed;
}

} // namespace

// Saves the outer binding while replacing it, so scopes can nest. They must end in reverse order,
// on the thread that made them.
JobStop::Scope::Scope(Flag flag, QDeadlineTimer deadline)
	: _flag(std::move(flag))
	, _previous(std::exchange(t_flag, _flag.get()))
	, _previousDeadline(std::exchange(t_deadline, deadline))
{
}

JobStop::Scope::~Scope()
{
	t_flag = _previous;
	t_deadline = _previousDeadline;
}

bool JobStop::isBound()
{
	return t_flag != nullptr;
}

bool JobStop::requested()
{
	return t_flag != nullptr && t_flag->load(std::memory_order_acquire);
}

QDeadlineTimer JobStop::deadline()
{
	return t_deadline;
}

// Shortens ms to what the deadline leaves after keepMs is set aside. With 5000 left and keepMs
// 1000, ms = 30000 or -1 gives 4000 and ms = 2000 stays 2000.
int JobStop::remaining(int ms, int keepMs)
{
	if (t_deadline.isForever())
		return ms;
	const qint64 left = std::max<qint64>(0, t_deadline.remainingTime() - std::max(0, keepMs));
	return static_cast<int>(ms < 0 ? left : std::min<qint64>(ms, left));
}

// Its step never reports Done, so sliced's result says nothing; the flag decides whether the
// caller may go on.
bool JobStop::sleep(int ms)
{
	if (ms > 0)
	{
		sliced(ms, [](int slice) {
			QThread::msleep(static_cast<unsigned long>(slice));
			return Step::TimedOut;
		});
	}
	return !requested();
}

bool JobStop::tryAcquire(QSemaphore& semaphore, int ms)
{
	return sliced(ms, [&semaphore](int slice) { return semaphore.tryAcquire(1, slice) ? Step::Done : Step::TimedOut; });
}

bool JobStop::waitForReadyRead(QAbstractSocket& socket, int ms)
{
	return sliced(ms, [&socket](int slice) { return socketStep(socket, socket.waitForReadyRead(slice)); });
}

// Gives false without waiting once the deadline leaves nothing beyond keepMs.
bool JobStop::waitForReadyReadWithin(QAbstractSocket& socket, int ms, int keepMs)
{
	const int wait = remaining(ms, keepMs);
	return wait > 0 && waitForReadyRead(socket, wait);
}

bool JobStop::waitForBytesWritten(QAbstractSocket& socket, int ms)
{
	return sliced(ms, [&socket](int slice) { return socketStep(socket, socket.waitForBytesWritten(slice)); });
}

// A stop request also sets timedOut if no slice failed, so callers tell the two apart with
// requested.
bool JobStop::waitForNewConnection(QTcpServer& server, int ms, bool* timedOut)
{
	bool ranOut = true;
	const bool arrived = sliced(ms, [&server, &ranOut](int slice) {
		if (server.waitForNewConnection(slice, &ranOut))
			return Step::Done;
		return ranOut ? Step::TimedOut : Step::Failed;
	});
	if (timedOut != nullptr)
		*timedOut = !arrived && ranOut;
	return arrived;
}

// Runs the thread's event loop for ms, or until the flag is seen set, at most about one slice
// later if events are handled promptly.
void JobStop::serveEvents(int ms)
{
	if (requested())
		return;

	QEventLoop loop;
	QTimer::singleShot(ms, &loop, &QEventLoop::quit);
	QTimer watch;
	if (const std::atomic<bool>* flag = t_flag)
	{
		QObject::connect(&watch, &QTimer::timeout, &loop, [flag, &loop]() {
			if (flag->load(std::memory_order_acquire))
				loop.quit();
		});
		watch.start(SLICE_MS);
	}
	loop.exec();
}
