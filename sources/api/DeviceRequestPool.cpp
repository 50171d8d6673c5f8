#include <api/DeviceRequestPool.h>

#include <utils/JobStop.h>

#include <QMutex>
#include <QThreadPool>

#include <utility>
#include <vector>

namespace {

// The pools that have not ended, the one made last serving, and for each
// pool whether it has ended and the stop flags of its running jobs.
QMutex s_mutex;
std::vector<DeviceRequestPool*> s_pools;

} // namespace

struct DeviceRequestPool::State
{
	// guarded by s_mutex
	bool ended = false;
	std::vector<JobStop::Flag> running;
};

DeviceRequestPool::DeviceRequestPool()
	: _state(std::make_shared<State>())
	, _threads(std::make_unique<QThreadPool>())
{
	_threads->setObjectName(QStringLiteral("LedDeviceWizard"));
	_threads->setMaxThreadCount(THREADS);

	const QMutexLocker lock(&s_mutex);
	s_pools.push_back(this);
}

DeviceRequestPool::~DeviceRequestPool()
{
	bool ended = false;
	{
		const QMutexLocker lock(&s_mutex);
		ended = _state->ended;
	}
	if (!ended)
		end(END_WAIT_MS);
}

bool DeviceRequestPool::start(std::function<void()> job)
{
	QMutexLocker lock(&s_mutex);
	if (s_pools.empty())
	{
		lock.unlock();
		// dropped here, in the caller's thread
		job = nullptr;
		return false;
	}

	DeviceRequestPool* pool = s_pools.back();
	std::shared_ptr<State> state = pool->_state;
	pool->_threads->start([state, job = std::move(job)]() mutable {
		auto flag = std::make_shared<std::atomic<bool>>(false);
		{
			const QMutexLocker registering(&s_mutex);
			// taken by this worker just before the pool ended
			if (state->ended)
				return;
			state->running.push_back(flag);
		}
		{
			const JobStop::Scope scope(flag);
			job();
			// what the job holds goes while its stop is still bound
			job = nullptr;
		}
		const QMutexLocker leaving(&s_mutex);
		std::erase(state->running, flag);
	});
	return true;
}

bool DeviceRequestPool::end(int ms)
{
	{
		const QMutexLocker lock(&s_mutex);
		_state->ended = true;
		for (const JobStop::Flag& flag : _state->running)
			flag->store(true, std::memory_order_release);
		std::erase(s_pools, this);
	}

	// The jobs not started go here, their answers given as dropped.
	_threads->clear();
	if (_threads->waitForDone(ms))
		return true;

	// A job that did not stop in time keeps its worker: the pool's threads are
	// never waited for again, not even by their pool's destructor.
	static_cast<void>(_threads.release());
	return false;
}
