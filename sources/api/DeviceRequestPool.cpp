#include <api/DeviceRequestPool.h>

#include <QMutex>
#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

// The pools that have not ended, the one made last serving.
QMutex s_mutex;
std::vector<DeviceRequestPool*> s_pools;

struct Queued
{
	JobStop::Flag stop;
	QDeadlineTimer deadline;
	std::function<void()> job;
};

// The jobs waiting for a worker, taken in rounds: in each round every
// address with jobs waiting has one job started, and within an address every
// client with jobs waiting has one, in the order they came. One that comes
// anew joins the round under way (behind those waiting in it); one that had
// its turn in it waits for the next, also when it left meanwhile with nothing
// left and came back.
class FairTurns
{
public:
	void add(const DeviceRequestPool::Asker& asker, Queued queued)
	{
		Address& address = find(asker.address);
		Client& client = find(address, asker.client);
		client.jobs.push_back(std::move(queued));
	}

	// The next job in turn; jobs nobody waits for any more go to `dropped`.
	bool take(Queued& next, std::vector<Queued>& dropped)
	{
		dropAbandoned(dropped);
		Address* address = first(_addresses);
		if (address == nullptr)
			return false;
		Client* client = first(address->clients);
		next = std::move(client->jobs.front());
		client->jobs.pop_front();

		address->clientRound = client->round++;
		_round = address->round++;
		forgetServed();
		return true;
	}

	// Moves out the jobs nobody waits for any more, keeping the turns of the rest.
	void dropAbandoned(std::vector<Queued>& dropped)
	{
		for (Address& address : _addresses)
		{
			for (Client& client : address.clients)
			{
				std::erase_if(client.jobs, [&dropped](Queued& queued) {
					if (!queued.stop->load(std::memory_order_acquire))
						return false;
					dropped.push_back(std::move(queued));
					return true;
				});
			}
		}
	}

	void dropAll(std::vector<Queued>& dropped)
	{
		for (Address& address : _addresses)
			for (Client& client : address.clients)
				for (Queued& queued : client.jobs)
					dropped.push_back(std::move(queued));
		_addresses.clear();
	}

private:
	// A client, or an address, in the rounds: the round in which it has its
	// next turn, and when it came (the earlier first within a round).
	struct Member
	{
		quint64 round = 0;
		quint64 came = 0;
	};

	struct Client : Member
	{
		const void* id = nullptr;
		std::deque<Queued> jobs;

		bool waits() const { return !jobs.empty(); }
	};

	struct Address : Member
	{
		QString name;
		// the round under way among its clients
		quint64 clientRound = 0;
		std::vector<Client> clients;

		bool waits() const
		{
			return std::any_of(clients.begin(), clients.end(), [](const Client& client) { return client.waits(); });
		}
	};

	// The member with jobs waiting whose turn it is.
	template <typename M>
	static M* first(std::vector<M>& members)
	{
		M* found = nullptr;
		for (M& member : members)
		{
			if (member.waits() && (found == nullptr || member.round < found->round
									  || (member.round == found->round && member.came < found->came)))
				found = &member;
		}
		return found;
	}

	Address& find(const QString& name)
	{
		for (Address& address : _addresses)
		{
			if (address.name == name)
				return address;
		}
		Address address;
		address.round = _round;
		address.came = ++_came;
		address.name = name;
		_addresses.push_back(std::move(address));
		return _addresses.back();
	}

	Client& find(Address& address, const void* id)
	{
		for (Client& client : address.clients)
		{
			if (client.id == id)
				return client;
		}
		Client client;
		client.round = address.clientRound;
		client.came = ++_came;
		client.id = id;
		address.clients.push_back(std::move(client));
		return address.clients.back();
	}

	// Members with nothing waiting are remembered only while they have had
	// their turn in the round under way: once it is over, one coming back
	// joins the round under way like a new one. An address forgotten so
	// takes its clients' turns along: none of them waits.
	void forgetServed()
	{
		std::erase_if(_addresses,
			[this](const Address& address) { return !address.waits() && address.round <= _round; });
		for (Address& address : _addresses)
		{
			std::erase_if(address.clients,
				[&address](const Client& client) { return !client.waits() && client.round <= address.clientRound; });
		}
	}

	std::vector<Address> _addresses;
	// the round under way among the addresses
	quint64 _round = 0;
	quint64 _came = 0;
};

} // namespace

struct DeviceRequestPool::State
{
	// guarded by s_mutex
	bool ended = false;
	FairTurns waiting;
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

bool DeviceRequestPool::start(const Asker& asker, std::function<void()> job, JobStop::Flag stop,
	QDeadlineTimer deadline)
{
	if (stop == nullptr)
		stop = std::make_shared<std::atomic<bool>>(false);

	std::vector<Queued> dropped;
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
	// what nobody waits for any more leaves the line before this joins it
	state->waiting.dropAbandoned(dropped);
	state->waiting.add(asker, Queued{ std::move(stop), deadline, std::move(job) });
	pool->_threads->start([state]() { runNextInTurn(state); });
	lock.unlock();
	return true;
}

void DeviceRequestPool::runNextInTurn(const std::shared_ptr<State>& state)
{
	Queued next;
	std::vector<Queued> dropped;
	{
		const QMutexLocker taking(&s_mutex);
		// the pool has ended since this worker was queued
		if (state->ended || !state->waiting.take(next, dropped))
			return;
		state->running.push_back(next.stop);
	}
	// the dropped ones go here, unrun, before the job
	dropped.clear();
	{
		const JobStop::Scope scope(next.stop, next.deadline);
		next.job();
		// what the job holds goes while its stop is still bound
		next.job = nullptr;
	}
	const QMutexLocker leaving(&s_mutex);
	const auto found = std::find(state->running.begin(), state->running.end(), next.stop);
	if (found != state->running.end())
		state->running.erase(found);
}

bool DeviceRequestPool::end(int ms)
{
	std::vector<Queued> dropped;
	{
		const QMutexLocker lock(&s_mutex);
		_state->ended = true;
		for (const JobStop::Flag& flag : _state->running)
			flag->store(true, std::memory_order_release);
		_state->waiting.dropAll(dropped);
		std::erase(s_pools, this);
	}

	// The jobs not started go here, their answers given as dropped.
	dropped.clear();
	_threads->clear();
	if (_threads->waitForDone(ms))
		return true;

	// A job that did not stop in time keeps its worker: the pool's threads are
	// never waited for again, not even by their pool's destructor.
	static_cast<void>(_threads.release());
	return false;
}
