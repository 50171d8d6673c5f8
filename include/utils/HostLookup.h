#pragma once

// Looks host names up (and addresses back to names) so that nothing else
// waits on the resolver and any wait for it can be given up. Every lookup of
// the program goes through here.
//
// The resolver runs on a thread of its own per name, detached: it owns the
// state it shares with the askers, so an answer that comes after everyone
// gave up is dropped and touches nothing freed, and the program's end never
// waits for it. Askers of the same name at the same time share one run.
//
// Two forms:
// - asynchronous, for code with an event loop: lookup() and reverse() answer
//   once through a callback in the owner's thread; deleting the returned
//   object (or its owner) abandons the lookup;
// - blocking, for jobs and device threads: resolve() and reverseResolve()
//   wait at most their bound, and end at once when the job running in the
//   thread is asked to stop (JobStop) or the program ends (abandonAll).
//
// A numeric address needs no resolver: it is answered at once.
//
// This is also the one place that decides when a name is asked: an answer
// that found addresses is kept for KEEP_MS and given to every later asker at
// once. Once it is older, it is still given at once while the name is asked
// again in the background, until a new answer replaces it (or says the name
// is gone). A call to its address that failed has the name asked again at
// once (askAgain), so that the caller's next try has the new answer. A name
// the resolver does not know, or could not answer, is not asked again for
// FAILED_KEEP_MS.
// A blocking asker waits for the resolver only until one of them has waited
// its whole bound in vain: from then on the name's askers are answered at
// once ("no answer yet") while a lookup goes on in the background, so a slow
// or silent resolver costs a device thread no more than its first lookup.

#include <utils/WaitBounds.h>

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTimer;

class HostLookup : public QObject
{
	Q_OBJECT

public:
	// How long an asker waits for the resolver, unless it gives another bound.
	static constexpr int BOUND_MS = WaitBounds::LOOKUP_MS;
	// How long an answer is given without asking again (getaddrinfo tells no
	// lifetime of its own).
	static constexpr int KEEP_MS = 60000;
	// How long a name without an answer is not asked again, nor one that a
	// failed call had asked again.
	static constexpr int FAILED_KEEP_MS = 5000;
	// Names known at most: beyond them, those whose last answer is older
	// than KEEP_MS are forgotten (the names in a search's answers come from
	// its peers).
	static constexpr int KEPT_MOST = 256;
	// Hosts resolveTogether() looks up at most, each on a thread of its own.
	static constexpr int TOGETHER_MOST = 32;

	enum class Outcome
	{
		Found = 0,
		// the resolver knows no such name (or address)
		NotFound = 1,
		// the resolver failed otherwise
		Failed = 2,
		// no answer within the bound
		TimedOut = 3,
		// the asker's job was stopped, or the program ends
		Stopped = 4
	};

	struct Result
	{
		Outcome outcome = Outcome::Failed;
		// Forward: the name asked. Reverse: the name found, or the address
		// itself as text when the address has no name.
		QString hostName;
		// Forward: every address found, in the resolver's order, without
		// repeats. Reverse: the address asked.
		QList<QHostAddress> addresses;
		// Why nothing was found; empty when found.
		QString errorText;

		bool found() const { return outcome == Outcome::Found; }
		// The first address, or the first IPv4 one when `preferIPv4`; null when none.
		QHostAddress first(bool preferIPv4 = false) const;
	};

	using Done = std::function<void(const Result&)>;

	// Asynchronous lookups: `done` runs once, in `owner`'s thread from its
	// event loop, never inside the call. The lookup is a child of `owner` and
	// deletes itself after `done` has run; deleted before, it abandons the
	// lookup and `done` never runs.
	static HostLookup* lookup(const QString& name, QObject* owner, Done done, int boundMs = BOUND_MS);
	static HostLookup* reverse(const QHostAddress& address, QObject* owner, Done done, int boundMs = BOUND_MS);

	// Blocking lookups, bounded as said above.
	static Result resolve(const QString& name, int boundMs = BOUND_MS);
	static Result reverseResolve(const QHostAddress& address, int boundMs = BOUND_MS);
	// Several at once, a name forward and an address (as text) back to its
	// name, with one bound for all: every run starts before any is awaited,
	// so the wait is that of the slowest. The results by host as given; the
	// first TOGETHER_MOST different hosts only.
	static QHash<QString, Result> resolveTogether(const QStringList& hosts, int boundMs = BOUND_MS);

	// A call to an address found for `name` failed: the name is asked again
	// at once in the background (the answer kept is given until the new one
	// comes). Failed calls have a name asked at most once per FAILED_KEEP_MS,
	// and not while a lookup of it is under way.
	static void askAgain(const QString& name);

	// The program ends (called once the LED devices are off): every blocking
	// wait for a lookup ends at once (Stopped), and no lookup starts any
	// more, nor is an answer given. For good.
	static void abandonAll();
	static bool abandoned();

	// Runs of the resolver that have not answered yet, given up or not.
	static int running();

	~HostLookup() override;

	struct Run;

private:
	HostLookup(QObject* owner, Done done);
	static HostLookup* answerLater(QObject* owner, Done done, const Result& result);
	static HostLookup* start(QObject* owner, Done done, const QString& key, std::function<Result()> work,
		const QString& hostName, int boundMs);
	void answer(const Result& result);
	void deliver();
	void timeOut();

	Done _done;
	std::shared_ptr<Run> _run;
	QTimer* _bound;
	bool _answered;
};
