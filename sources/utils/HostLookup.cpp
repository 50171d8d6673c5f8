#include <utils/HostLookup.h>

#include "HostResolver.h"

#include <utils/JobStop.h>
#include <utils/UptimeClock.h>

#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// One run of the resolver, shared by its thread and everyone waiting for it.
struct HostLookup::Run
{
	std::mutex mutex;
	std::condition_variable answered;
	bool done = false;
	Result result;
	// the asynchronous askers still waiting; each leaves under the mutex
	std::vector<HostLookup*> watchers;

	// Takes the resolver's answer and wakes every asker.
	void publish(Result answer)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			result = std::move(answer);
			done = true;
			// Each watcher is alive here: it leaves under this mutex before it
			// goes, and a call queued to it is dropped when it goes later.
			for (HostLookup* watcher : watchers)
				QMetaObject::invokeMethod(watcher, [watcher]() { watcher->deliver(); }, Qt::QueuedConnection);
			watchers.clear();
		}
		answered.notify_all();
	}
};

namespace {

using Run = HostLookup::Run;

// What is known of one name: its last answer with addresses, its last
// answer without, and whether an asker already waited in vain for it.
struct Kept
{
	bool hasFound = false;
	HostLookup::Result found;
	int64_t foundAt = 0;
	// When a failed call last had the name asked again.
	bool failureAsked = false;
	int64_t failureAskedAt = 0;

	bool hasFailed = false;
	HostLookup::Result failed;
	int64_t failedAt = 0;

	// An asker waited its whole bound since the last answer: the next ones
	// are not held as well.
	bool waitedOut = false;
};

// The runs under way by name, so that askers of one name share a run, and
// what is known of each name. Never freed: a resolver thread may end after
// everything else of the program.
struct Registry
{
	std::mutex mutex;
	QHash<QString, std::weak_ptr<Run>> runs;
	QHash<QString, Kept> kept;
};

Registry& registry()
{
	static Registry* instance = new Registry;
	return *instance;
}

std::atomic<bool> s_abandoned{ false };
std::atomic<int> s_running{ 0 };

HostLookup::Result outcome(HostLookup::Outcome kind, const QString& hostName, const QString& errorText)
{
	HostLookup::Result result;
	result.outcome = kind;
	result.hostName = hostName;
	result.errorText = errorText;
	return result;
}

HostLookup::Result stopped(const QString& hostName)
{
	return outcome(HostLookup::Outcome::Stopped, hostName, QStringLiteral("The lookup was abandoned"));
}

HostLookup::Result timedOut(const QString& hostName, int boundMs)
{
	return outcome(HostLookup::Outcome::TimedOut, hostName,
		QStringLiteral("No answer from the resolver within %1 ms").arg(boundMs));
}

// What needs no resolver: a numeric address, or no name at all.
bool answeredAtOnce(const QString& name, HostLookup::Result& result)
{
	QHostAddress literal;
	if (literal.setAddress(name))
	{
		result = outcome(HostLookup::Outcome::Found, name, QString());
		result.addresses.append(literal);
		return true;
	}
	if (name.trimmed().isEmpty())
	{
		result = outcome(HostLookup::Outcome::NotFound, name, QStringLiteral("Invalid hostname"));
		return true;
	}
	return false;
}

bool isNameKey(const QString& key)
{
	return key.startsWith(QLatin1String("name:"));
}

// Takes an answer of the resolver into what is known of its name.
void remember(Kept& kept, const HostLookup::Result& result)
{
	const int64_t now = UptimeClock::now();
	// A resolver that gave up is no answer: whoever waited in vain still has.
	if (result.outcome != HostLookup::Outcome::Failed)
		kept.waitedOut = false;
	if (result.found())
	{
		kept.hasFound = true;
		kept.found = result;
		kept.foundAt = now;
		kept.hasFailed = false;
		return;
	}
	// A name the resolver does not know is gone; a resolver that failed
	// leaves the answer it gave before.
	if (result.outcome == HostLookup::Outcome::NotFound)
		kept.hasFound = false;
	kept.hasFailed = true;
	kept.failed = result;
	kept.failedAt = now;
}

// Beyond KEPT_MOST names, those whose last answer is older than KEEP_MS go.
void forgetOld(QHash<QString, Kept>& kept)
{
	if (kept.size() <= HostLookup::KEPT_MOST)
		return;
	const int64_t now = UptimeClock::now();
	kept.removeIf([now](const QHash<QString, Kept>::iterator entry) {
		return now - std::max(entry->foundAt, entry->failedAt) >= HostLookup::KEEP_MS;
	});
}

void finish(const std::shared_ptr<Run>& run, const QString& key, HostLookup::Result result)
{
	{
		Registry& runs = registry();
		std::lock_guard<std::mutex> lock(runs.mutex);
		const auto entry = runs.runs.constFind(key);
		if (entry != runs.runs.cend() && entry->lock() == run)
			runs.runs.erase(entry);
		if (isNameKey(key))
		{
			remember(runs.kept[key], result);
			forgetOld(runs.kept);
		}
	}
	run->publish(std::move(result));
	s_running.fetch_sub(1);
}

// The run of `key` under way, or a new one on a thread of its own; the
// registry's mutex is held.
std::shared_ptr<Run> joinOrStartLocked(Registry& runs, const QString& key, std::function<HostLookup::Result()> work,
	const QString& hostName)
{
	if (std::shared_ptr<Run> existing = runs.runs.value(key).lock())
		return existing;

	auto run = std::make_shared<Run>();
	s_running.fetch_add(1);
	try
	{
		std::thread([run, key, work = std::move(work)]() { finish(run, key, work()); }).detach();
	}
	catch (const std::system_error&)
	{
		s_running.fetch_sub(1);
		run->result = outcome(HostLookup::Outcome::Failed, hostName, QStringLiteral("No thread for the lookup"));
		run->done = true;
		return run;
	}
	runs.runs.insert(key, run);
	return run;
}

std::shared_ptr<Run> joinOrStart(const QString& key, std::function<HostLookup::Result()> work, const QString& hostName)
{
	Registry& runs = registry();
	std::lock_guard<std::mutex> lock(runs.mutex);
	return joinOrStartLocked(runs, key, std::move(work), hostName);
}

std::function<HostLookup::Result()> byName(const QString& name)
{
	return [name]() { return hostresolver::byName(name); };
}

// What an asker of `name` gets without waiting, if anything: a kept answer
// (a name kept too long is asked again meanwhile), a recent failure, or, for
// a blocking asker of a name another one waited for in vain, "no answer yet"
// while the lookup goes on.
std::optional<HostLookup::Result> answerAtOnce(const QString& name, const QString& key, bool blocking)
{
	Registry& runs = registry();
	std::lock_guard<std::mutex> lock(runs.mutex);
	const auto entry = runs.kept.find(key);
	if (entry == runs.kept.end())
		return std::nullopt;

	Kept& kept = *entry;
	const int64_t now = UptimeClock::now();
	const bool recentFailure = kept.hasFailed && now - kept.failedAt < HostLookup::FAILED_KEEP_MS;
	if (kept.hasFound)
	{
		const bool fresh = now - kept.foundAt < HostLookup::KEEP_MS;
		if (!fresh && !recentFailure)
			joinOrStartLocked(runs, key, byName(name), name);
		return kept.found;
	}
	if (recentFailure)
		return kept.failed;
	if (blocking && kept.waitedOut)
	{
		joinOrStartLocked(runs, key, byName(name), name);
		return outcome(HostLookup::Outcome::TimedOut, name, QStringLiteral("No answer from the resolver yet"));
	}
	return std::nullopt;
}

// A blocking asker waited its whole bound in vain.
void noteWaitedOut(const QString& key)
{
	Registry& runs = registry();
	std::lock_guard<std::mutex> lock(runs.mutex);
	Kept& kept = runs.kept[key];
	if (!kept.hasFound)
		kept.waitedOut = true;
}

HostLookup::Result waitFor(const std::shared_ptr<Run>& run, const QString& hostName, const QDeadlineTimer& deadline,
	int boundMs)
{
	std::unique_lock<std::mutex> lock(run->mutex);
	while (!run->done)
	{
		if (s_abandoned.load() || JobStop::requested())
			return stopped(hostName);
		const qint64 left = deadline.remainingTime();
		if (left <= 0)
			return timedOut(hostName, boundMs);
		run->answered.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(left, JobStop::SLICE_MS)));
	}
	return run->result;
}

QString nameKey(const QString& name)
{
	return QStringLiteral("name:") + name.toLower();
}

QString addressKey(const QHostAddress& address)
{
	return QStringLiteral("address:") + address.toString();
}

// What a blocking asker gets before it waits: an answer at once, or the run
// to wait for.
struct Asked
{
	std::optional<HostLookup::Result> now;
	std::shared_ptr<Run> run;
	QString key;
};

Asked askName(const QString& name)
{
	HostLookup::Result early;
	if (answeredAtOnce(name, early))
		return { early, nullptr, QString() };
	if (s_abandoned.load() || JobStop::requested())
		return { stopped(name), nullptr, QString() };
	const QString key = nameKey(name);
	if (std::optional<HostLookup::Result> known = answerAtOnce(name, key, true))
		return { std::move(known), nullptr, QString() };
	return { std::nullopt, joinOrStart(key, byName(name), name), key };
}

Asked askAddress(const QHostAddress& address)
{
	const QString text = address.toString();
	if (s_abandoned.load() || JobStop::requested())
		return { stopped(text), nullptr, QString() };
	const QString key = addressKey(address);
	return { std::nullopt, joinOrStart(key, [address]() { return hostresolver::byAddress(address); }, text), key };
}

// The answer, waited for until `deadline`; a name waited for in vain is
// noted, so that the next blocking asker does not wait for it again.
HostLookup::Result await(const Asked& asked, const QString& host, const QDeadlineTimer& deadline, int boundMs)
{
	if (asked.now)
		return *asked.now;
	HostLookup::Result result = waitFor(asked.run, host, deadline, boundMs);
	if (result.outcome == HostLookup::Outcome::TimedOut && isNameKey(asked.key))
		noteWaitedOut(asked.key);
	return result;
}

} // namespace

QHostAddress HostLookup::Result::first(bool preferIPv4) const
{
	if (preferIPv4)
	{
		for (const QHostAddress& address : addresses)
		{
			if (address.protocol() == QAbstractSocket::IPv4Protocol)
				return address;
		}
	}
	return addresses.isEmpty() ? QHostAddress() : addresses.first();
}

HostLookup::HostLookup(QObject* owner, Done done)
	: QObject(owner)
	, _done(std::move(done))
	, _bound(nullptr)
	, _answered(false)
{
}

HostLookup::~HostLookup()
{
	if (_run == nullptr)
		return;
	std::lock_guard<std::mutex> lock(_run->mutex);
	auto& watchers = _run->watchers;
	watchers.erase(std::remove(watchers.begin(), watchers.end(), this), watchers.end());
}

HostLookup* HostLookup::lookup(const QString& name, QObject* owner, Done done, int boundMs)
{
	Result early;
	if (answeredAtOnce(name, early))
		return answerLater(owner, std::move(done), early);
	if (s_abandoned.load())
		return answerLater(owner, std::move(done), stopped(name));
	const QString key = nameKey(name);
	if (const std::optional<Result> known = answerAtOnce(name, key, false))
		return answerLater(owner, std::move(done), *known);
	return start(owner, std::move(done), key, byName(name), name, boundMs);
}

HostLookup* HostLookup::reverse(const QHostAddress& address, QObject* owner, Done done, int boundMs)
{
	return start(owner, std::move(done), addressKey(address),
		[address]() { return hostresolver::byAddress(address); }, address.toString(), boundMs);
}

HostLookup* HostLookup::answerLater(QObject* owner, Done done, const Result& result)
{
	auto* lookup = new HostLookup(owner, std::move(done));
	QMetaObject::invokeMethod(lookup, [lookup, result]() { lookup->answer(result); }, Qt::QueuedConnection);
	return lookup;
}

HostLookup* HostLookup::start(QObject* owner, Done done, const QString& key, std::function<Result()> work,
	const QString& hostName, int boundMs)
{
	if (s_abandoned.load())
		return answerLater(owner, std::move(done), stopped(hostName));

	auto* lookup = new HostLookup(owner, std::move(done));
	lookup->_run = joinOrStart(key, std::move(work), hostName);
	lookup->_bound = new QTimer(lookup);
	lookup->_bound->setSingleShot(true);
	// a coarse timer may end the wait a little before the bound
	lookup->_bound->setTimerType(Qt::PreciseTimer);
	connect(lookup->_bound, &QTimer::timeout, lookup,
		[lookup, hostName, boundMs]() { lookup->answer(timedOut(hostName, boundMs)); });
	lookup->_bound->start(std::max(0, boundMs));

	std::lock_guard<std::mutex> lock(lookup->_run->mutex);
	if (lookup->_run->done)
		QMetaObject::invokeMethod(lookup, [lookup]() { lookup->deliver(); }, Qt::QueuedConnection);
	else
		lookup->_run->watchers.push_back(lookup);
	return lookup;
}

void HostLookup::deliver()
{
	if (_run == nullptr)
		return;
	Result result;
	{
		std::lock_guard<std::mutex> lock(_run->mutex);
		if (!_run->done)
			return;
		result = _run->result;
	}
	answer(result);
}

void HostLookup::answer(const Result& result)
{
	if (_answered)
		return;
	_answered = true;
	if (_bound != nullptr)
		_bound->stop();
	if (_run != nullptr)
	{
		std::lock_guard<std::mutex> lock(_run->mutex);
		auto& watchers = _run->watchers;
		watchers.erase(std::remove(watchers.begin(), watchers.end(), this), watchers.end());
	}

	// The callback may delete this lookup (with its owner): nothing of it is
	// touched afterwards unless it still lives.
	const QPointer<HostLookup> self(this);
	const Done done = std::move(_done);
	if (done)
		done(result);
	if (self != nullptr)
		self->deleteLater();
}

HostLookup::Result HostLookup::resolve(const QString& name, int boundMs)
{
	return await(askName(name), name, QDeadlineTimer(std::max(0, boundMs)), boundMs);
}

void HostLookup::askAgain(const QString& name)
{
	QHostAddress literal;
	if (literal.setAddress(name) || s_abandoned.load())
		return;
	Registry& runs = registry();
	std::lock_guard<std::mutex> lock(runs.mutex);
	const QString key = nameKey(name);
	const auto entry = runs.kept.find(key);
	if (entry == runs.kept.end() || !entry->hasFound)
		return;
	// a lookup under way brings a new answer anyway
	if (runs.runs.value(key).lock() != nullptr)
		return;
	const int64_t now = UptimeClock::now();
	if (entry->failureAsked && now - entry->failureAskedAt < FAILED_KEEP_MS)
		return;
	entry->failureAsked = true;
	entry->failureAskedAt = now;
	joinOrStartLocked(runs, key, byName(name), name);
}

HostLookup::Result HostLookup::reverseResolve(const QHostAddress& address, int boundMs)
{
	return await(askAddress(address), address.toString(), QDeadlineTimer(std::max(0, boundMs)), boundMs);
}

QHash<QString, HostLookup::Result> HostLookup::resolveTogether(const QStringList& hosts, int boundMs)
{
	// Every run starts before any is awaited: the wait is that of the slowest.
	QHash<QString, Asked> asked;
	for (const QString& host : hosts)
	{
		if (asked.contains(host))
			continue;
		if (asked.size() >= TOGETHER_MOST)
			break;
		const QHostAddress address(host);
		asked.insert(host, address.isNull() ? askName(host) : askAddress(address));
	}

	QHash<QString, Result> results;
	const QDeadlineTimer deadline(std::max(0, boundMs));
	for (auto entry = asked.cbegin(); entry != asked.cend(); ++entry)
		results.insert(entry.key(), await(entry.value(), entry.key(), deadline, boundMs));
	return results;
}

void HostLookup::abandonAll()
{
	s_abandoned.store(true);
}

bool HostLookup::abandoned()
{
	return s_abandoned.load();
}

int HostLookup::running()
{
	return s_running.load();
}
