// The connection slots of a server: the bound on all clients and on those of
// one address, slots given back, and one warning per burst of refusals of an
// address with a summary of the rest once the burst's minute is over.

#include <gtest/gtest.h>

#include <utils/ClientSlots.h>
#include <utils/DescriptorLimit.h>
#include <utils/Logger.h>

#include <common/LogLines.h>
#include <common/TestClock.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include <sys/resource.h>

namespace {

const QHostAddress kOne("127.0.0.1");
const QHostAddress kOneMapped("::ffff:127.0.0.1");
const QHostAddress kTwo("127.0.0.2");

} // namespace

TEST(ClientSlots, AllClientsAndThoseOfOneAddress)
{
	Logger* log = Logger::getInstance("CLIENTSLOTS_TEST");
	ClientSlots clientSlots(log, nullptr, 5, 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(clientSlots.take(i % 2 == 0 ? kOne : kOneMapped, "one")) << "an IPv4 client of the dual-stack listener is that address";
	EXPECT_FALSE(clientSlots.take(kOne, "one"));
	EXPECT_EQ(clientSlots.countOf(kOne), 3);

	EXPECT_TRUE(clientSlots.take(kTwo, "two"));
	EXPECT_TRUE(clientSlots.take(kTwo, "two"));
	EXPECT_FALSE(clientSlots.take(QHostAddress("127.0.0.3"), "three")) << "all five slots are taken";

	clientSlots.release(kOneMapped);
	EXPECT_EQ(clientSlots.count(), 4);
	EXPECT_TRUE(clientSlots.take(kOne, "one"));
	clientSlots.release(QHostAddress("10.0.0.1"));
	EXPECT_EQ(clientSlots.count(), 5) << "an address without a client gives nothing back";
}

TEST(ClientSlots, OneWarningPerBurstOfAnAddress)
{
	testsupport::TestClock clock;
	LogLines log("CLIENTSLOTS_TEST");
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 256, 1);
	ASSERT_TRUE(clientSlots.take(kOne, "127.0.0.1:1000"));
	ASSERT_TRUE(clientSlots.take(kTwo, "127.0.0.2:1000"));
	for (int port = 1001; port <= 1100; ++port)
		EXPECT_FALSE(clientSlots.take(kOne, QString("127.0.0.1:%1").arg(port)));
	EXPECT_FALSE(clientSlots.take(kTwo, "127.0.0.2:1001"));

	EXPECT_EQ(log.lines(), (QStringList{
		"WARNING Client 127.0.0.1:1001 refused: 1 connections from 127.0.0.1 are open, no more are allowed",
		"WARNING Client 127.0.0.2:1001 refused: 1 connections from 127.0.0.2 are open, no more are allowed" }));

	// the next burst, a minute on: first the count of the last one's rest
	clock.advance(60'000);
	EXPECT_FALSE(clientSlots.take(kOne, "127.0.0.1:2000"));
	const QStringList lines = log.lines().mid(2);
	EXPECT_EQ(lines, (QStringList{ "WARNING Clients from 127.0.0.1 refused: 99 more in the last minute",
						 "WARNING Client 127.0.0.1:2000 refused: 1 connections from 127.0.0.1 are open, no more are allowed" }));
}

namespace {

// Clients that hold slots as a server registers them: each with its standing,
// closed (its slot released) when it gives way.
struct Holders
{
	struct Client
	{
		QHostAddress peer;
		ClientSlots::Holding holding;
		bool closed = false;
		bool cut = false;
	};

	// `capacity`: the most clients a test adds (their addresses stay where they are)
	explicit Holders(ClientSlots& owner, size_t capacity = 64)
		: clientSlots(owner)
	{
		clients.reserve(capacity);
	}

	// Facts that make a client stand so, idle (new, silent, closing) that long.
	static ClientSlots::Facts factsFor(const ClientSlots::Holding& holding)
	{
		const ClientSlots::Timing timing;
		ClientSlots::Facts facts;
		facts.openMs = timing.speakMs + holding.idleMs;
		switch (holding.standing)
		{
			case ClientSlots::Standing::Busy:
				facts.requestMs = 0;
				break;
			case ClientSlots::Standing::Silent:
				break;
			case ClientSlots::Standing::New:
				EXPECT_LT(holding.idleMs, timing.speakMs);
				facts.openMs = holding.idleMs;
				break;
			case ClientSlots::Standing::Kept:
				facts.upgraded = true;
				[[fallthrough]];
			case ClientSlots::Standing::Idle:
				facts.finishedMs = holding.idleMs;
				break;
			case ClientSlots::Standing::Closing:
				facts.closingMs = timing.closingMs + holding.idleMs;
				break;
		}
		return facts;
	}

	// Takes a slot for a client of that standing; false when refused.
	bool add(const QHostAddress& peer, ClientSlots::Standing standing, qint64 idleMs = 0)
	{
		EXPECT_LT(clients.size(), clients.capacity());
		if (!clientSlots.take(peer, peer.toString()))
			return false;
		clients.push_back(Client{ peer, { standing, idleMs } });
		Client* client = &clients.back();
		// (a clean end keeps a slot among those closing; a cut one is gone)
		clientSlots.hold(client, peer, [client]() { return factsFor(client->holding); }, [client]() { client->closed = true; },
			[client]() { client->cut = client->closed = true; });
		return true;
	}

	// The indexes of the clients closed (or cut) so far.
	QList<int> closed(bool cutOnly = false) const
	{
		QList<int> result;
		for (size_t i = 0; i < clients.size(); ++i)
			if (cutOnly ? clients[i].cut : clients[i].closed)
				result.append(static_cast<int>(i));
		return result;
	}

	ClientSlots& clientSlots;
	std::vector<Client> clients;
};

using Standing = ClientSlots::Standing;

} // namespace

// The one table every server's clients are judged by: how the facts a
// connection reports make it stand for a newcomer. Only a whole request being
// handled or answered keeps a place; what a client sends that completes no
// request (pings, part of a line, of a head or of a frame) is no fact at all,
// so such a client stands as one that finished no request since.
TEST(ClientSlots, OneTableForEveryServer)
{
	using Facts = ClientSlots::Facts;
	const ClientSlots::Timing timing;
	ASSERT_EQ(timing.speakMs, 2000);
	const auto facts = [](qint64 openMs, qint64 finishedMs, auto more) {
		Facts f;
		f.openMs = openMs;
		f.finishedMs = finishedMs;
		more(f);
		return f;
	};
	const auto none = [](Facts&) {};
	const auto upgraded = [](Facts& f) { f.upgraded = true; };
	const struct
	{
		const char* what;
		Facts facts;
		Standing standing;
		qint64 idleMs;
	} rows[] = {
		{ "new, no request finished yet (a TLS handshake too)", facts(1900, -1, none), Standing::New, 1900 },
		{ "a new connection of a flood, unspoken", facts(300, -1, upgraded), Standing::New, 300 },
		{ "had its time and finished no request", facts(2500, -1, none), Standing::Silent, 2500 },
		{ "pings or part of a line every 0.8 s, no request ever finished", facts(60000, -1, upgraded),
			Standing::Silent, 60000 },
		{ "pings every 0.8 s, its last message answered long ago", facts(60000, 50000, upgraded), Standing::Kept,
			50000 },
		{ "part of a head every 0.8 s, its last request answered long ago", facts(60000, 50000, none),
			Standing::Idle, 50000 },
		{ "HTTP keep-alive between requests", facts(60000, 5000, none), Standing::Idle, 5000 },
		{ "WebSocket or JSON client between requests", facts(60000, 5000, upgraded), Standing::Kept, 5000 },
		{ "whole requests every 0.9 s, between two of them", facts(60000, 900, upgraded), Standing::Kept, 900 },
		{ "a whole request being handled", facts(60000, 5000, [](Facts& f) { f.requestMs = 4000; }), Standing::Busy,
			0 },
		{ "its next request arrived whole, not read yet", facts(60000, 5000, [](Facts& f) { f.arrived = true; }),
			Standing::Busy, 0 },
		{ "its first request arrived whole, not read yet: it has to be answered to keep a place",
			facts(10, -1, [](Facts& f) { f.arrived = true; }), Standing::New, 10 },
		{ "a WebSocket that only pinged since its upgrade", facts(60000, -1, upgraded), Standing::Silent, 60000 },
		{ "its first request waits whole for its turn", facts(60000, -1, [](Facts& f) { f.requestMs = 0; }),
			Standing::Busy, 0 },
		{ "its request only waits for a worker, one answered before", facts(60000, 400, [](Facts& f) {
			 f.queued = true;
			 f.upgraded = true;
		 }),
			Standing::Kept, 400 },
		{ "its first request only waits for a worker", facts(5000, -1, [](Facts& f) { f.queued = true; }),
			Standing::Idle, 5000 },
		{ "replies on their way", facts(60000, 5000, [](Facts& f) {
			 f.unsent = 1000;
			 f.untakenMs = 200;
		 }),
			Standing::Busy, 0 },
		{ "takes none of its replies", facts(60000, 5000, [](Facts& f) {
			 f.unsent = 1000;
			 f.untakenMs = 30000;
			 f.upgraded = true;
		 }),
			Standing::Silent, 30000 },
		{ "ending, its last reply on its way", facts(60000, 5000, [](Facts& f) { f.closingMs = 300; }),
			Standing::Busy, 0 },
		{ "ending for a while", facts(60000, 5000, [](Facts& f) {
			 f.closingMs = 1500;
			 f.unsent = 10;
			 f.untakenMs = 40000;
		 }),
			Standing::Closing, 1500 },
	};
	for (const auto& row : rows)
	{
		SCOPED_TRACE(row.what);
		const ClientSlots::Holding holding = ClientSlots::standingOf(row.facts, timing);
		EXPECT_EQ(holding.standing, row.standing);
		EXPECT_EQ(holding.idleMs, row.idleMs);
	}

	// Whether a whole request has arrived may be looked up only when asked
	// (a server peeks into the kernel for it): the table stands the same,
	// asks only when the other facts leave the client's standing open, and
	// looks once however often it is asked.
	for (const auto& row : rows)
	{
		SCOPED_TRACE(row.what);
		const bool arrived = static_cast<bool>(Facts(row.facts).arrived);
		Facts withArrival = row.facts;
		withArrival.arrived = true;
		Facts withoutArrival = row.facts;
		withoutArrival.arrived = false;
		const ClientSlots::Holding ifArrived = ClientSlots::standingOf(withArrival, timing);
		const ClientSlots::Holding ifNot = ClientSlots::standingOf(withoutArrival, timing);
		const bool decides = ifArrived.standing != ifNot.standing || ifArrived.idleMs != ifNot.idleMs;

		int looks = 0;
		Facts looked = row.facts;
		looked.arrived = [&looks, arrived]() {
			++looks;
			return arrived;
		};
		for (int asked = 0; asked < 2; ++asked)
		{
			const ClientSlots::Holding holding = ClientSlots::standingOf(looked, timing);
			EXPECT_EQ(holding.standing, row.standing);
			EXPECT_EQ(holding.idleMs, row.idleMs);
		}
		EXPECT_EQ(looks, decides ? 1 : 0);
	}
}

// A newcomer takes the slot of a client that only holds it: of its own
// address when its share is taken (a silent one, then the idle keep-alive
// connection furthest from an answer); when all are taken first one that has
// finished no request, the oldest, whatever its address (a new one not for
// its own, nor in its first moment for an address holding as many), and only
// when there is none, of the address holding the most the one longest
// between requests, when that address holds at least two more than the
// newcomer's (one, when the newcomer's holds none). A busy client is never
// closed for it, nor one answered a moment ago whose address holds no more
// than its share.
TEST(ClientSlots, ClientsThatOnlyHoldSlotsGiveWay)
{
	struct Case
	{
		const char* name;
		// the clients already there: address, standing, idle time
		std::vector<std::tuple<QHostAddress, Standing, qint64>> present;
		QHostAddress newcomer;
		bool taken;
		QList<int> closed;
	};
	const QHostAddress kThree("127.0.0.3");
	const QHostAddress kFour("127.0.0.4");
	const QHostAddress kNine("127.0.0.9");
	// between requests far longer than a moment (ClientSlots::Timing::recentMs)
	constexpr qint64 kLong = 60000;
	const std::vector<Case> cases{
		{ "share taken, one idle of the address", { { kOne, Standing::Busy, 0 }, { kOne, Standing::Idle, kLong }, { kOne, Standing::Busy, 0 } },
			kOne, true, { 1 } },
		{ "share taken, the longest idle of the address goes",
			{ { kOne, Standing::Idle, kLong + 10 }, { kOne, Standing::Idle, kLong + 30 }, { kOne, Standing::Idle, kLong + 20 } }, kOne, true, { 1 } },
		{ "share taken, the silent before the idle",
			{ { kOne, Standing::Idle, kLong + 90 }, { kOne, Standing::Silent, 30 }, { kOne, Standing::Busy, 0 } }, kOne, true, { 1 } },
		{ "share taken, all busy", { { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 } },
			kOne, false, {} },
		{ "share taken, those answered a moment ago work",
			{ { kOne, Standing::Idle, 100 }, { kOne, Standing::Idle, 300 }, { kOne, Standing::Idle, 200 } }, kOne, false, {} },
		{ "share taken, those that spoke keep their slots while there is room",
			{ { kOne, Standing::Kept, kLong }, { kOne, Standing::Kept, kLong }, { kOne, Standing::Kept, kLong } }, kOne, false, {} },
		{ "share taken, only another address idles",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Idle, kLong } },
			kOne, false, {} },
		{ "share taken, a new one of the address keeps its slot",
			{ { kOne, Standing::New, 1900 }, { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 } }, kOne, false, {} },
		{ "all taken, the oldest that finished nothing, whatever its address",
			{ { kOne, Standing::Kept, kLong }, { kOne, Standing::New, 500 }, { kTwo, Standing::Silent, 3000 }, { kTwo, Standing::Busy, 0 },
				{ kThree, Standing::Idle, kLong } },
			kNine, true, { 2 } },
		{ "all taken, a new one before those between requests of an address holding more",
			{ { kOne, Standing::Idle, kLong }, { kOne, Standing::Kept, kLong }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::New, 300 },
				{ kThree, Standing::Busy, 0 } },
			kNine, true, { 3 } },
		{ "all taken, the oldest new one, not the one of the address holding the most",
			{ { kOne, Standing::New, 100 }, { kOne, Standing::New, 700 }, { kOne, Standing::New, 300 },
				{ kTwo, Standing::New, 1900 }, { kThree, Standing::New, 1500 } },
			kNine, true, { 3 } },
		{ "all taken, new ones give way to an address holding about as many",
			{ { kOne, Standing::New, 100 }, { kOne, Standing::New, 700 }, { kTwo, Standing::New, 300 },
				{ kTwo, Standing::New, 1900 }, { kNine, Standing::Busy, 0 } },
			kNine, true, { 3 } },
		{ "all taken, a new one has its first moment against an address holding as many or more",
			{ { kOne, Standing::Busy, 0 }, { kTwo, Standing::New, 20 }, { kThree, Standing::Busy, 0 }, { kFour, Standing::Busy, 0 },
				{ QHostAddress("127.0.0.5"), Standing::Busy, 0 } },
			kOne, false, {} },
		{ "all taken, then it gives way to such an address too",
			{ { kOne, Standing::Busy, 0 }, { kTwo, Standing::New, 600 }, { kThree, Standing::Busy, 0 }, { kFour, Standing::Busy, 0 },
				{ QHostAddress("127.0.0.5"), Standing::Busy, 0 } },
			kOne, true, { 1 } },
		{ "all taken, a new one does not give way to its own address",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 },
				{ kNine, Standing::New, 300 } },
			kNine, false, {} },
		{ "all taken, none finished nothing: the longest idle of the addresses holding the most",
			{ { kOne, Standing::Idle, kLong + 500 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Idle, kLong + 50 },
				{ kTwo, Standing::Busy, 0 }, { kThree, Standing::Idle, kLong + 900 } },
			kNine, true, { 0 } },
		{ "all taken, a client answered a moment ago gives way when its address holds more than its share",
			{ { kOne, Standing::Kept, 10 }, { kOne, Standing::Kept, 20 }, { kOne, Standing::Kept, 5 }, { kTwo, Standing::Kept, 900 },
				{ kThree, Standing::Idle, 800 } },
			kNine, true, { 1 } },
		{ "all taken, clients answered a moment ago within their share work",
			{ { kOne, Standing::Kept, 800 }, { kTwo, Standing::Idle, 900 }, { kThree, Standing::Kept, 4000 }, { kFour, Standing::Busy, 0 },
				{ QHostAddress("127.0.0.5"), Standing::Busy, 0 } },
			kNine, false, {} },
		{ "all taken, no address holds two more than the newcomer's",
			{ { kOne, Standing::Kept, kLong }, { kOne, Standing::Idle, kLong }, { kTwo, Standing::Kept, kLong }, { kTwo, Standing::Idle, kLong },
				{ kNine, Standing::Busy, 0 } },
			kNine, false, {} },
		{ "all taken, an idle client of the newcomer's own address keeps its slot (no chain within an address)",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 },
				{ kNine, Standing::Idle, kLong } },
			kNine, false, {} },
		{ "all taken, a client of the newcomer's own address that spoke keeps its slot",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 },
				{ kNine, Standing::Kept, kLong } },
			kNine, false, {} },
		{ "all taken, all busy",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 },
				{ kThree, Standing::Busy, 0 } },
			kNine, false, {} },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 5, 3);
		Holders holders(clientSlots);
		for (const auto& [peer, standing, idleMs] : c.present)
			ASSERT_TRUE(holders.add(peer, standing, idleMs));
		EXPECT_EQ(holders.add(c.newcomer, Standing::Busy), c.taken);
		EXPECT_EQ(holders.closed(), c.closed);
		EXPECT_EQ(clientSlots.count(), static_cast<qsizetype>(c.present.size()) + (c.taken ? 1 : 0) - c.closed.size());
	}
}

// A crowd holds more than its share of a full server, whatever it sends: its
// clients give way to a newcomer of an address below its share (holding two
// fewer), the one furthest from an answered request first. Pings and part of
// a line with no request ever finished leave a client silent, and a flood's
// unspoken connections are new: both finished nothing and give way to any
// other address, a silent one to its own as well; whole requests every 0.9 s
// keep it between requests (Kept, or Idle over HTTP), and those give way only
// to an address below the crowd's share, not to one holding about as many,
// nor to the crowd's own address (which is at its share) unless they are
// keep-alive connections of an address above its share.
TEST(ClientSlots, ACrowdGivesWayToAnAddressBelowItsShare)
{
	const QHostAddress kCrowd = kOne;
	const QHostAddress kAsMany = kTwo;
	const QHostAddress kBelow("127.0.0.9");
	struct Row
	{
		const char* crowd;
		Standing standing;
		// idle (new, silent) times of the crowd's three clients: the second
		// is the furthest from an answered request
		qint64 idleMs[3];
		// taken by a newcomer of the address below its share, of one holding
		// about as many, of the crowd's own address
		bool below;
		bool asMany;
		bool own;
	};
	const Row rows[] = {
		{ "pings and part-lines every 0.8 s, no request finished", Standing::Silent, { 100, 300, 200 }, true, true,
			true },
		{ "whole requests every 0.9 s (WebSocket, JSON)", Standing::Kept, { 100, 800, 500 }, true, false, false },
		{ "whole requests every 0.9 s (HTTP keep-alive)", Standing::Idle, { 100, 800, 500 }, true, false, true },
		{ "new connections of a flood, unspoken", Standing::New, { 100, 1500, 600 }, true, true, false },
	};
	for (const Row& row : rows)
	{
		for (const QHostAddress& newcomer : { kBelow, kAsMany, kCrowd })
		{
			SCOPED_TRACE(std::string(row.crowd) + ", a newcomer of " + newcomer.toString().toStdString());
			// five slots, three of an address: the crowd's share is taken, the
			// other address holds two (busy)
			ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 5, 3);
			Holders holders(clientSlots);
			for (qint64 idleMs : row.idleMs)
				ASSERT_TRUE(holders.add(kCrowd, row.standing, idleMs));
			ASSERT_TRUE(holders.add(kAsMany, Standing::Busy));
			ASSERT_TRUE(holders.add(kAsMany, Standing::Busy));

			const bool taken = newcomer == kBelow ? row.below : newcomer == kAsMany ? row.asMany : row.own;
			EXPECT_EQ(holders.add(newcomer, Standing::Busy), taken);
			EXPECT_EQ(holders.closed(), taken ? QList<int>{ 1 } : QList<int>{});
			// (a newcomer of the crowd's own address takes the place it freed)
			EXPECT_EQ(clientSlots.countOf(kCrowd), taken && newcomer != kCrowd ? 2 : 3);
			EXPECT_EQ(clientSlots.count(), 5);
		}
	}
}

// Every slot held by another address (a crowd of more addresses than slots):
// no share can be kept. A newcomer of an address holding none takes the
// place of one that finished nothing first, then of one holding one that has
// been between requests for long; one answered a moment ago works and stays,
// as a busy one does, and an address holding one already is refused. One
// that gave way and comes back at once makes nobody else give way until its
// time to speak is over: a crowd reopening at once does not close its
// connections one after another.
TEST(ClientSlots, WithMoreAddressesThanSlotsTheSlotsGoRound)
{
	testsupport::TestClock clock;
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 4, 2);
	Holders holders(clientSlots);
	const auto address = [](int n) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(n)); };
	ASSERT_TRUE(holders.add(address(1), Standing::Kept, 500));
	ASSERT_TRUE(holders.add(address(2), Standing::Kept, 90000));
	ASSERT_TRUE(holders.add(address(3), Standing::New, 100));
	ASSERT_TRUE(holders.add(address(4), Standing::Busy));

	// the one that finished nothing first
	EXPECT_TRUE(holders.add(address(5), Standing::Kept, 0));
	EXPECT_EQ(holders.closed(), QList<int>{ 2 });
	// reopened at once, it waits for a slot that is free
	EXPECT_FALSE(holders.add(address(3), Standing::Kept, 0));
	clock.advance(clientSlots.timing().speakMs);
	// then the one between requests for long gives way to it
	EXPECT_TRUE(holders.add(address(3), Standing::Kept, 0));
	EXPECT_EQ(holders.closed(), (QList<int>{ 1, 2 }));

	// the others work, or are busy
	EXPECT_FALSE(holders.add(address(6), Standing::Kept, 0));
	// the address that holds one already waits for its turn
	EXPECT_FALSE(holders.add(address(5), Standing::Kept, 0));
	EXPECT_EQ(holders.closed(), (QList<int>{ 1, 2 }));
	EXPECT_EQ(clientSlots.count(), 4);
	EXPECT_EQ(clientSlots.countOf(address(4)), 1);
}

// 256 clients of 8 addresses that each spoke once and stay: a ninth address
// is let in, the addresses holding the most giving way in turn (their longest
// idle first), until it holds nearly as many as they do; then no one trades a
// slot back, neither the ninth nor the others.
TEST(ClientSlots, AFullServerIsSharedWithANinthAddress)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 256, 32);
	Holders holders(clientSlots, 600);
	const auto address = [](int n) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(n)); };
	for (int i = 0; i < 256; ++i)
		ASSERT_TRUE(holders.add(address(1 + i % 8), Standing::Kept, 1000 + i));

	int ninth = 0;
	while (holders.add(address(9), Standing::Kept, 0))
		++ninth;
	// the eight give way down to 29 and 28, the ninth holds 28
	EXPECT_EQ(ninth, 28);
	EXPECT_EQ(clientSlots.count(), 256);
	for (int n = 1; n <= 8; ++n)
		EXPECT_GE(clientSlots.countOf(address(n)), 28) << n;
	// of each address the longest idle went: those added last
	for (int index : holders.closed())
		EXPECT_GE(index, 256 - 8 * 4) << index;

	for (int n = 1; n <= 8; ++n)
		EXPECT_FALSE(holders.add(address(n), Standing::Kept, 0)) << n;
	EXPECT_FALSE(holders.add(address(9), Standing::Kept, 0));
	EXPECT_EQ(holders.closed().size(), 28);
}

// A client that went (leave) or gave way once is not asked again; one that
// gave way holds a slot among those closing until it leaves.
TEST(ClientSlots, GoneClientsAreNotAskedAgain)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 2, 2);
	int asked = 0;
	ASSERT_TRUE(clientSlots.take(kOne, "one"));
	int gone = 0;
	clientSlots.hold(&gone, kOne, []() { return Holders::factsFor({ ClientSlots::Standing::Idle, 1 }); },
		[&]() { ++asked; }, [&]() { ++asked; });
	clientSlots.leave(&gone);
	ASSERT_TRUE(clientSlots.take(kOne, "one"));
	int stubborn = 0;
	clientSlots.hold(&stubborn, kOne, []() { return Holders::factsFor({ ClientSlots::Standing::Silent, 1 }); },
		[&]() { ++asked; }, [&]() { ++asked; });
	ASSERT_TRUE(clientSlots.take(kOne, "one"));
	int busy = 0;
	clientSlots.hold(&busy, kOne, []() { return Holders::factsFor({}); }, [&]() { ++asked; }, [&]() { ++asked; });

	EXPECT_TRUE(clientSlots.take(kTwo, "two"));
	EXPECT_EQ(asked, 1);
	EXPECT_EQ(clientSlots.closingCount(), 1);
	EXPECT_FALSE(clientSlots.take(QHostAddress("127.0.0.3"), "three"));
	EXPECT_EQ(asked, 1) << "a client is asked to give way once";

	clientSlots.leave(&stubborn);
	EXPECT_EQ(clientSlots.closingCount(), 0);
	EXPECT_EQ(clientSlots.count(), 2);
}

// Clients that end cleanly count until they are gone, among those closing:
// past their bound (of an address, of all) the one closing longest is cut at
// once. One that ends on its own goes before all others, cut at once.
TEST(ClientSlots, ClosingClientsCountUntilTheyAreGone)
{
	testsupport::TestClock clock;
	// a quarter of 8 may be closing: 2, and 2 of one address
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	ASSERT_EQ(clientSlots.maxClosing(), 2);
	Holders holders(clientSlots);
	for (int i = 0; i < 8; ++i)
		ASSERT_TRUE(holders.add(kOne, Standing::Silent, 100 - i));
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_TRUE(holders.add(kOne, Standing::Busy));
		clock.advance(10);
	}
	EXPECT_EQ(holders.closed(), (QList<int>{ 0, 1, 2 })) << "the longest silent gave way";
	EXPECT_EQ(holders.closed(true), (QList<int>{ 0 })) << "the longest closing was cut";
	EXPECT_EQ(clientSlots.count(), 8);
	EXPECT_EQ(clientSlots.closingCount(), 2);
	EXPECT_EQ(clientSlots.closingOf(kOne), 2);

	// one that ended on its own a while ago is cut, not asked to end
	holders.clients[5].holding = { Standing::Closing, 5000 };
	ASSERT_TRUE(holders.add(kOne, Standing::Busy));
	EXPECT_EQ(holders.closed(true), (QList<int>{ 0, 5 }));
	EXPECT_EQ(clientSlots.closingCount(), 2);
	EXPECT_EQ(clientSlots.count(), 8);
}

// In a child of its own, whose limit the test may lower: exits with 0 when
// the bounds fit the share of a limit of 1,024.
[[noreturn]] static void boundsUnderALimitOf1024()
{
	struct rlimit limit { 1024, 1024 };
	if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
		std::_Exit(2);
	ClientSlots web(nullptr, nullptr, 256, 32);
	// the JSON server's clients hold two descriptors each
	ClientSlots json(nullptr, nullptr, 256, 32, 2);
	const bool fits = web.maxClients() + web.maxClosing() == 153 && web.maxClients() == 122 && web.maxPerPeer() == 32
		&& json.maxClients() + json.maxClosing() == 76;
	std::_Exit(fits ? 0 : 1);
}

// The clients of the servers together stay within the descriptors the
// process may open, beside a reserve for threads, files and devices: under a
// limit of 1,024 each of the five servers keeps to its share of 153.
TEST(ClientSlots, BoundsFitTheDescriptorLimit)
{
	EXPECT_EQ(DescriptorLimit::reserveOf(1024), 256);
	EXPECT_EQ(DescriptorLimit::serverShareOf(1024), 153);
	EXPECT_EQ(DescriptorLimit::reserveOf(65536), 16384);

	// in a child of its own, whose limit the test may lower
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(boundsUnderALimitOf1024(), ::testing::ExitedWithCode(0), "");

	ClientSlots unreduced(nullptr, nullptr, 256, 32);
	if (DescriptorLimit::serverShare() >= 320)
	{
		EXPECT_EQ(unreduced.maxClients(), 256);
		EXPECT_EQ(unreduced.maxClosing(), 64);
	}
}
