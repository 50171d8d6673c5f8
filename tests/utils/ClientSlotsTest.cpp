// The connections of a server and who gives way when they are too many: the
// room where new connections wait for their first whole request, the places
// of the clients being served and the order in which those give way, the
// bounds of all and of one address, and one warning per burst of refusals of
// an address with a summary of the rest once the burst's minute is over.

#include <gtest/gtest.h>

#include <utils/ClientSlots.h>
#include <utils/DescriptorLimit.h>
#include <utils/Logger.h>

#include <common/LogLines.h>
#include <common/TestClock.h>
#include <common/WaitFor.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include <sys/resource.h>

namespace {

const QHostAddress kOne("127.0.0.1");
const QHostAddress kOneMapped("::ffff:127.0.0.1");
const QHostAddress kTwo("127.0.0.2");

QHostAddress loopback(int last)
{
	return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

using Standing = ClientSlots::Standing;
using Seat = ClientSlots::Seat;
using testsupport::waitFor;

// Connections as a server registers them: each enters the room, and once
// its first whole request is there asks for a place; in a place it stands
// as the test says. A clean end (giving way), a cut or a refused request
// (turned away, with the reason it is told) is noted.
struct Holders
{
	struct Client
	{
		QHostAddress peer;
		ClientSlots::Holding holding;
		bool persistent = false;
		// bytes of it wait unread (they may hold a whole request)
		bool arrived = false;
		bool gaveWay = false;
		bool cut = false;
		// its request found no place: the reason it was told
		QString turnedAway;
		// seated after it waited
		bool seated = false;
	};

	// `capacity`: the most connections a test makes (their addresses stay where they are)
	explicit Holders(ClientSlots& owner, size_t capacity = 64)
		: clientSlots(owner)
	{
		clients.reserve(capacity);
	}

	// Facts that make a client in a place stand so, for that long.
	static ClientSlots::Facts factsFor(const ClientSlots::Holding& holding)
	{
		ClientSlots::Facts facts;
		switch (holding.standing)
		{
			case Standing::Busy:
				facts.requestMs = 0;
				break;
			case Standing::BetweenRequests:
				facts.finishedMs = holding.forMs;
				break;
			case Standing::NotReading:
				facts.unsent = 100;
				facts.untakenMs = holding.forMs;
				break;
			case Standing::Closing:
				facts.closingMs = holding.forMs;
				break;
		}
		return facts;
	}

	// A new connection from `peer`; its index, or -1 when refused.
	int connect(const QHostAddress& peer)
	{
		EXPECT_LT(clients.size(), clients.capacity());
		const QString name = peer.toString() + QStringLiteral(":1000");
		if (!clientSlots.enter(peer, name))
			return -1;
		clients.emplace_back();
		Client* client = &clients.back();
		client->peer = peer;
		clientSlots.hold(client, peer, name,
			[client]() {
				ClientSlots::Facts facts = factsFor(client->holding);
				facts.persistent = client->persistent;
				if (client->arrived)
					facts.arrived = true;
				return facts;
			},
			[client]() { client->gaveWay = true; }, [client]() { client->cut = true; },
			[client](const QString& reason) { client->turnedAway = reason; });
		return static_cast<int>(clients.size()) - 1;
	}

	// Bytes of connection `index` arrived.
	void hear(int index) { clientSlots.heard(&clients.at(static_cast<size_t>(index))); }

	// The first whole request of connection `index` is there: then it
	// stands so in its place.
	Seat speak(int index, Standing standing = Standing::Busy, qint64 forMs = 0)
	{
		Client* client = &clients.at(static_cast<size_t>(index));
		client->holding = { standing, forMs };
		return clientSlots.seat(client, [client]() { client->seated = true; });
	}

	// A client in a place standing so; false when it got none at once.
	bool add(const QHostAddress& peer, Standing standing, qint64 forMs = 0)
	{
		const int index = connect(peer);
		return index >= 0 && speak(index, standing, forMs) == Seat::Taken;
	}

	const Client& at(int index) const { return clients.at(static_cast<size_t>(index)); }

	// The indexes of the clients that gave way, were turned away or were
	// cut; or that were cut only.
	QList<int> ended(bool cutOnly = false) const
	{
		QList<int> result;
		for (size_t i = 0; i < clients.size(); ++i)
			if (clients[i].cut || (!cutOnly && (clients[i].gaveWay || !clients[i].turnedAway.isEmpty())))
				result.append(static_cast<int>(i));
		return result;
	}

	ClientSlots& clientSlots;
	std::vector<Client> clients;
};

} // namespace

TEST(ClientSlots, PlacesOfAllAndOfOneAddress)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 5, 3);
	Holders holders(clientSlots);
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(holders.add(i % 2 == 0 ? kOne : kOneMapped, Standing::Busy))
			<< "an IPv4 client of the dual-stack listener is that address";
	EXPECT_EQ(clientSlots.countOf(kOne), 3);
	// the address holds its bound: its next request is refused, and told why
	const int fourth = holders.connect(kOne);
	ASSERT_GE(fourth, 0) << "a new connection waits in the room";
	EXPECT_EQ(clientSlots.waitingOf(kOne), 1);
	EXPECT_EQ(holders.speak(fourth), Seat::Refused);
	EXPECT_EQ(holders.ended(), QList<int>{ fourth });
	EXPECT_EQ(holders.at(fourth).turnedAway, "3 connections from 127.0.0.1 are open, no more are allowed");
	EXPECT_EQ(clientSlots.waitingOf(kOne), 0);
	EXPECT_EQ(clientSlots.closingOf(kOne), 1) << "it counts until it is gone";
	clientSlots.leave(&holders.clients[static_cast<size_t>(fourth)]);

	EXPECT_TRUE(holders.add(kTwo, Standing::Busy));
	EXPECT_TRUE(holders.add(kTwo, Standing::Busy));
	EXPECT_EQ(clientSlots.count(), 5);

	// what was taken and not made after all is given back
	ASSERT_TRUE(clientSlots.enter(kOne, "one"));
	EXPECT_EQ(clientSlots.waitingCount(), 1);
	clientSlots.release(kOneMapped);
	EXPECT_EQ(clientSlots.waitingCount(), 0);
	clientSlots.release(QHostAddress("10.0.0.1"));
	EXPECT_EQ(clientSlots.count(), 5) << "an address without a connection gives nothing back";
}

TEST(ClientSlots, OneWarningPerBurstOfAnAddress)
{
	testsupport::TestClock clock;
	LogLines log("CLIENTSLOTS_TEST");
	// one address holds one spot of the room
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 256, 1);
	ASSERT_EQ(clientSlots.maxWaitingPerPeer(), 1);
	ASSERT_TRUE(clientSlots.enter(kOne, "127.0.0.1:1000"));
	ASSERT_TRUE(clientSlots.enter(kTwo, "127.0.0.2:1000"));
	for (int port = 1001; port <= 1100; ++port)
		EXPECT_FALSE(clientSlots.enter(kOne, QString("127.0.0.1:%1").arg(port)));
	EXPECT_FALSE(clientSlots.enter(kTwo, "127.0.0.2:1001"));

	EXPECT_EQ(log.lines(), (QStringList{
		"WARNING Client 127.0.0.1:1001 refused: 1 connections from 127.0.0.1 have not finished a request yet, no more are allowed",
		"WARNING Client 127.0.0.2:1001 refused: 1 connections from 127.0.0.2 have not finished a request yet, no more are allowed" }));

	// the next burst, a minute on: first the count of the last one's rest
	clock.advance(60'000);
	EXPECT_FALSE(clientSlots.enter(kOne, "127.0.0.1:2000"));
	const QStringList lines = log.lines().mid(2);
	EXPECT_EQ(lines, (QStringList{ "WARNING Clients from 127.0.0.1 refused: 99 more in the last minute",
						 "WARNING Client 127.0.0.1:2000 refused: 1 connections from 127.0.0.1 have not finished a request yet, no more are allowed" }));
}

// How the facts a client in a place reports make it stand for a newcomer,
// the same for every server. Only a request in progress, replies on their
// way or bytes not looked at keep a place; what a client sends that
// completes no request (pings, part of a line, of a head or of a frame) is
// no fact at all, so such a client stands between requests.
TEST(ClientSlots, OneTableForEveryServer)
{
	using Facts = ClientSlots::Facts;
	const ClientSlots::Timing timing;
	ASSERT_EQ(timing.notReadingMs, 10000);
	const auto facts = [](qint64 finishedMs, auto more) {
		Facts f;
		f.finishedMs = finishedMs;
		more(f);
		return f;
	};
	const auto none = [](Facts&) {};
	const struct
	{
		const char* what;
		Facts facts;
		Standing standing;
		qint64 forMs;
	} rows[] = {
		{ "between requests", facts(5000, none), Standing::BetweenRequests, 5000 },
		{ "pings or part of a line, head or frame every 0.8 s, its last request answered long ago", facts(50000, none),
			Standing::BetweenRequests, 50000 },
		{ "a request being handled", facts(5000, [](Facts& f) { f.requestMs = 4000; }), Standing::Busy, 0 },
		{ "a request waiting for a device or a worker", facts(400, [](Facts& f) { f.requestMs = 0; }), Standing::Busy, 0 },
		{ "its next request arrived, or bytes not read yet", facts(5000, [](Facts& f) { f.arrived = true; }),
			Standing::Busy, 0 },
		{ "replies on their way", facts(5000, [](Facts& f) {
			 f.unsent = 1000;
			 f.untakenMs = 200;
		 }),
			Standing::Busy, 0 },
		{ "takes none of its replies for 10 s", facts(60000, [](Facts& f) {
			 f.unsent = 1000;
			 f.untakenMs = 10000;
		 }),
			Standing::NotReading, 10000 },
		{ "takes none of its replies, with its next requests arrived", facts(60000, [](Facts& f) {
			 f.unsent = 1000;
			 f.untakenMs = 30000;
			 f.arrived = true;
		 }),
			Standing::NotReading, 30000 },
		{ "ending, its last reply on its way", facts(5000, [](Facts& f) { f.closingMs = 300; }), Standing::Busy, 0 },
		{ "ending for a while", facts(5000, [](Facts& f) {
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
		EXPECT_EQ(holding.forMs, row.forMs);
	}

	// Whether a request has arrived may be looked up only when asked (a
	// server asks the kernel for it): the table stands the same, asks only
	// when the other facts leave the client's standing open, and looks once
	// however often it is asked.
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
		const bool decides = ifArrived.standing != ifNot.standing || ifArrived.forMs != ifNot.forMs;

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
			EXPECT_EQ(holding.forMs, row.forMs);
		}
		EXPECT_EQ(looks, decides ? 1 : 0);
	}
}

// New connections wait in a room apart from the places. A flood of them
// from many addresses, faster than they leave, turns the room over, the
// connection quiet longest leaving first (cut), and never touches the
// places: a newcomer that speaks at once takes a free place, whatever its
// address holds (a working client in a place, a silent connection in the
// room). Quiet counts from the last byte that came: one whose bytes keep
// coming (a TLS handshake, a large first request) stays however long it
// takes, beside a crowd that each sent a byte; one that sent a byte and
// stopped leaves in its turn. Bytes waiting unread have come. The room is
// shared by address: a crowd of a few addresses turns over its own spots,
// and one address holds at most its bound of the room, its own quietest
// leaving for its newcomers.
TEST(ClientSlots, TheConnectionQuietLongestLeavesTheRoom)
{
	testsupport::TestClock clock;
	// 8 places, 2 closing, a room of 4 beyond them: 14 connections in all;
	// the room has what the places and the bound of those closing leave, 4
	// of it for one address
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	ASSERT_EQ(clientSlots.maxConnections(), 14);
	ASSERT_EQ(clientSlots.maxWaitingPerPeer(), 4);
	Holders holders(clientSlots, 512);
	// a working client of 127.0.0.1
	ASSERT_TRUE(holders.add(kOne, Standing::BetweenRequests, 3000));

	// a flood from many addresses, each sending a byte as it connects: the
	// room takes what the places leave, and the quietest go
	std::vector<int> flood;
	const auto floodOne = [&](int last) {
		clock.advance(10);
		const int index = holders.connect(loopback(last));
		if (index >= 0)
			holders.hear(index);
		flood.push_back(index);
		return index;
	};
	for (int i = 0; i < 40; ++i)
		floodOne(100 + i);
	EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0) << "the quietest gave way to each";
	EXPECT_EQ(clientSlots.waitingCount(), 11);
	EXPECT_TRUE(clientSlots.roomFull());
	EXPECT_EQ(holders.ended(true), QList<int>(flood.begin(), flood.begin() + 29));

	// a newcomer of the working client's address that speaks at once
	const int beside = holders.connect(kOne);
	ASSERT_GE(beside, 0);
	EXPECT_EQ(holders.speak(beside), Seat::Taken);
	// one of the same address after a silent connection of its own
	const int preconnect = holders.connect(kOne);
	floodOne(200);
	const int newcomer = holders.connect(kOne);
	ASSERT_GE(newcomer, 0);
	EXPECT_EQ(holders.speak(newcomer), Seat::Taken);
	EXPECT_EQ(clientSlots.countOf(kOne), 3);
	EXPECT_FALSE(holders.at(0).gaveWay || holders.at(0).cut) << "the working client";

	// one whose bytes keep coming (a TLS handshake, a large first request)
	// outlasts the flood however long it takes; one that sent a byte and
	// stopped, and the silent preconnect, leave in their turn
	clock.advance(10);
	const int keepsSending = holders.connect(loopback(202));
	const int stopped = holders.connect(loopback(203));
	ASSERT_GE(keepsSending, 0);
	ASSERT_GE(stopped, 0);
	holders.hear(stopped);
	for (int i = 0; i < 60; ++i)
	{
		floodOne(140 + i);
		holders.hear(keepsSending);
	}
	EXPECT_FALSE(holders.at(keepsSending).cut);
	EXPECT_TRUE(holders.at(stopped).cut);
	EXPECT_TRUE(holders.at(preconnect).cut);
	EXPECT_EQ(holders.speak(keepsSending), Seat::Taken);
	EXPECT_EQ(clientSlots.count(), 4);
	EXPECT_EQ(holders.ended(), holders.ended(true)) << "only those in the room left, cut";

	// bytes that wait unread have come: the quietest with such bytes stays,
	// the next quietest leaves
	clock.advance(10);
	const int unread = holders.connect(loopback(204));
	ASSERT_GE(unread, 0);
	holders.clients[static_cast<size_t>(unread)].arrived = true;
	const int quiet = floodOne(205);
	for (int i = 0; i < 10; ++i)
		floodOne(210 + i);
	EXPECT_FALSE(holders.at(unread).cut);
	EXPECT_TRUE(holders.at(quiet).cut);

	// a crowd of four addresses that reopens its connections at once turns
	// over its own spots: a newcomer of another address that takes a moment
	// to speak keeps its spot, and then takes a place
	const int late = holders.connect(loopback(201));
	ASSERT_GE(late, 0);
	for (int i = 0; i < 40; ++i)
	{
		clock.advance(10);
		ASSERT_GE(holders.connect(loopback(3 + i % 4)), 0) << i;
	}
	EXPECT_FALSE(holders.at(late).cut);
	EXPECT_EQ(holders.speak(late), Seat::Taken);

	// one address holds at most 4 of the room: its own quietest goes
	ClientSlots own(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	Holders ofOne(own);
	std::vector<int> ofTwo;
	for (int i = 0; i < 4; ++i)
	{
		clock.advance(10);
		ofTwo.push_back(ofOne.connect(kTwo));
	}
	ofOne.hear(ofTwo[0]);
	ofTwo.push_back(ofOne.connect(kTwo));
	ofTwo.push_back(ofOne.connect(kTwo));
	EXPECT_EQ(own.waitingOf(kTwo), 4);
	EXPECT_EQ(ofOne.ended(true), QList<int>({ ofTwo[1], ofTwo[2] }));
}

// A connection whose whole request waits for a place does not leave for a
// newcomer: a flood turns over among itself in the spots left. When every
// spot waits so, a newcomer of an address that holds no place takes the
// spot of the request that came last of the address holding the most places
// (answered, told why); a newcomer of an address holding places, or one
// when no waiting address holds any, is refused.
TEST(ClientSlots, ARequestWaitingForAPlaceLeavesOnlyForAnAddressHoldingNone)
{
	testsupport::TestClock clock;
	// 8 places, all busy, 7 of 127.0.0.2 and one of 127.0.0.1: 4 spots of
	// the room are left
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	Holders holders(clientSlots, 256);
	ASSERT_TRUE(holders.add(kOne, Standing::Busy));
	for (int i = 0; i < 7; ++i)
		ASSERT_TRUE(holders.add(kTwo, Standing::Busy));
	// requests of 127.0.0.1 (below its share) and of an address holding
	// none wait for a place
	std::vector<int> waiting;
	for (int i = 0; i < 2; ++i)
	{
		clock.advance(10);
		waiting.push_back(holders.connect(kOne));
		ASSERT_EQ(holders.speak(waiting.back()), Seat::Waiting) << i;
	}
	waiting.push_back(holders.connect(loopback(10)));
	ASSERT_EQ(holders.speak(waiting.back()), Seat::Waiting);
	// a flood turns over among itself in the one spot left
	std::vector<int> flood;
	for (int i = 0; i < 20; ++i)
	{
		clock.advance(10);
		flood.push_back(holders.connect(loopback(100 + i)));
	}
	EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
	EXPECT_EQ(holders.ended(), QList<int>(flood.begin(), flood.end() - 1));

	// the last of the flood speaks and waits as well: every spot waits for
	// a place
	EXPECT_EQ(holders.speak(flood.back()), Seat::Waiting);
	EXPECT_EQ(clientSlots.waitingForPlaceCount(), 4);
	EXPECT_TRUE(clientSlots.roomFull());
	// a newcomer of an address holding places finds no spot
	EXPECT_EQ(holders.connect(kTwo), -1);
	// one holding none takes that of 127.0.0.1's last request, which is
	// answered; then that of its first
	const int fresh = holders.connect(loopback(200));
	ASSERT_GE(fresh, 0);
	EXPECT_EQ(holders.at(waiting[1]).turnedAway, "8 clients are connected, no more are allowed");
	EXPECT_TRUE(holders.at(waiting[0]).turnedAway.isEmpty());
	EXPECT_EQ(holders.speak(fresh), Seat::Waiting);
	ASSERT_GE(holders.connect(loopback(201)), 0);
	EXPECT_FALSE(holders.at(waiting[0]).turnedAway.isEmpty());
	EXPECT_EQ(clientSlots.closingOf(kOne), 2) << "they count until they are gone";
	// the requests left wait, each of an address holding none: the next is refused
	clientSlots.leave(&holders.clients[static_cast<size_t>(waiting[0])]);
	clientSlots.leave(&holders.clients[static_cast<size_t>(waiting[1])]);
	EXPECT_EQ(holders.speak(static_cast<int>(holders.clients.size()) - 1), Seat::Waiting);
	EXPECT_EQ(holders.connect(loopback(202)), -1);
	for (int index : { waiting[2], flood.back(), fresh })
		EXPECT_FALSE(holders.at(index).cut || !holders.at(index).turnedAway.isEmpty()) << index;
}

// Every place held: a first whole request takes the place of one that gives
// way: first one that ended on its own a while ago (cut at once), then one
// that takes none of its replies, the longest first, whatever its address,
// then the one longest between requests of the address holding the most,
// when that address holds more than its share (the places over the
// addresses, the newcomer's counted) and at least two more than the
// newcomer's (one, when the newcomer's holds none). A client with a request
// in progress is never closed: the request waits for a place while its
// address holds fewer than its share, and is refused otherwise, and when its
// address holds its bound of places.
TEST(ClientSlots, WhoGivesWayForAFirstRequest)
{
	struct Case
	{
		const char* name;
		// the clients in places: address, standing, for how long
		std::vector<std::tuple<int, Standing, qint64>> present;
		int newcomer;
		Seat seat;
		QList<int> gaveWay;
		QList<int> cut;
	};
	constexpr qint64 kLong = 60000;
	const std::vector<Case> cases{
		{ "one that ended on its own a while ago goes first, at once",
			{ { 1, Standing::Closing, 1500 }, { 2, Standing::NotReading, 20000 }, { 1, Standing::BetweenRequests, kLong },
				{ 1, Standing::Busy, 0 }, { 3, Standing::Busy, 0 } },
			9, Seat::Taken, {}, { 0 } },
		{ "then the one that took none of its replies the longest, whatever its address",
			{ { 1, Standing::NotReading, 12000 }, { 2, Standing::NotReading, 30000 }, { 1, Standing::BetweenRequests, kLong },
				{ 1, Standing::BetweenRequests, kLong }, { 3, Standing::Busy, 0 } },
			9, Seat::Taken, { 1 }, {} },
		{ "one that takes none of its replies gives way to its own address as well",
			{ { 2, Standing::NotReading, 12000 }, { 2, Standing::Busy, 0 }, { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 },
				{ 3, Standing::Busy, 0 } },
			2, Seat::Taken, { 0 }, {} },
		{ "then of the address above its share the longest between requests, a moment ago or not",
			{ { 1, Standing::BetweenRequests, 100 }, { 1, Standing::BetweenRequests, 900 }, { 1, Standing::BetweenRequests, 500 },
				{ 2, Standing::BetweenRequests, kLong }, { 3, Standing::Busy, 0 } },
			9, Seat::Taken, { 1 }, {} },
		{ "every place held by another address: the places go round to an address holding none",
			{ { 1, Standing::BetweenRequests, 800 }, { 2, Standing::BetweenRequests, 9000 }, { 3, Standing::Busy, 0 },
				{ 4, Standing::BetweenRequests, 4000 }, { 5, Standing::Busy, 0 } },
			9, Seat::Taken, { 1 }, {} },
		{ "but not to an address holding one already",
			{ { 1, Standing::BetweenRequests, kLong }, { 2, Standing::BetweenRequests, kLong }, { 3, Standing::BetweenRequests, kLong },
				{ 4, Standing::BetweenRequests, kLong }, { 5, Standing::BetweenRequests, kLong } },
			1, Seat::Refused, {}, {} },
		{ "no address holds two more than the newcomer's",
			{ { 1, Standing::BetweenRequests, kLong }, { 1, Standing::BetweenRequests, kLong }, { 2, Standing::BetweenRequests, kLong },
				{ 2, Standing::BetweenRequests, kLong }, { 9, Standing::Busy, 0 } },
			9, Seat::Refused, {}, {} },
		{ "a client of the newcomer's own address keeps its place",
			{ { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 }, { 2, Standing::Busy, 0 }, { 2, Standing::Busy, 0 },
				{ 9, Standing::BetweenRequests, kLong } },
			9, Seat::Refused, {}, {} },
		{ "all busy: an address below its share waits",
			{ { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 }, { 2, Standing::Busy, 0 },
				{ 2, Standing::Busy, 0 } },
			9, Seat::Waiting, {}, {} },
		{ "an address at its bound: the same order among its own clients",
			{ { 1, Standing::BetweenRequests, 900 }, { 1, Standing::BetweenRequests, 9000 },
				{ 1, Standing::BetweenRequests, 100 }, { 2, Standing::BetweenRequests, kLong }, { 3, Standing::Busy, 0 } },
			1, Seat::Taken, { 1 }, {} },
		{ "an address at its bound whose own clients are busy is refused",
			{ { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 }, { 1, Standing::Busy, 0 },
				{ 2, Standing::BetweenRequests, kLong }, { 3, Standing::NotReading, 20000 } },
			1, Seat::Refused, {}, {} },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 5, 3);
		Holders holders(clientSlots);
		for (const auto& [from, standing, forMs] : c.present)
			ASSERT_TRUE(holders.add(loopback(from), standing, forMs));
		const int newcomer = holders.connect(loopback(c.newcomer));
		ASSERT_GE(newcomer, 0);
		EXPECT_EQ(holders.speak(newcomer), c.seat);
		QList<int> gaveWay;
		QList<int> cut;
		for (int i = 0; i < static_cast<int>(c.present.size()); ++i)
		{
			if (holders.clients[static_cast<size_t>(i)].gaveWay)
				gaveWay.append(i);
			if (holders.clients[static_cast<size_t>(i)].cut)
				cut.append(i);
		}
		EXPECT_EQ(gaveWay, c.gaveWay);
		EXPECT_EQ(cut, c.cut);
		EXPECT_EQ(!holders.clients.back().turnedAway.isEmpty(), c.seat == Seat::Refused) << "a refused request is answered";
		EXPECT_EQ(clientSlots.count(), 5);
	}
}

// At its bound, an address makes room among its own clients only, and a
// client that keeps its connection by design (a WebSocket, a JSON client)
// does not give way there: it would open a new one at once, and close the
// next of its address.
TEST(ClientSlots, APersistentClientDoesNotGiveWayToItsOwnAddress)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 2);
	Holders holders(clientSlots);
	for (int i = 0; i < 2; ++i)
	{
		const int index = holders.connect(kOne);
		holders.clients[static_cast<size_t>(index)].persistent = true;
		ASSERT_EQ(holders.speak(index, Standing::BetweenRequests, 60000), Seat::Taken);
	}
	EXPECT_EQ(holders.speak(holders.connect(kOne)), Seat::Refused);
	EXPECT_EQ(holders.ended(), QList<int>{ 2 });

	// an HTTP keep-alive connection of the address does
	holders.clients[1].persistent = false;
	EXPECT_EQ(holders.speak(holders.connect(kOne)), Seat::Taken);
	EXPECT_EQ(holders.ended(), (QList<int>{ 1, 2 }));
	EXPECT_TRUE(holders.clients[1].gaveWay);
}

// A request that waits for a place takes one as soon as a client in a place
// may give way for it (here: one that finished its request), or as soon as
// one leaves, the address holding the fewest places first; one that waits
// for longer than its bound is refused.
TEST(ClientSlots, ARequestWaitsForAPlace)
{
	testsupport::TestClock clock;
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	Holders holders(clientSlots);
	for (int i = 0; i < 8; ++i)
		ASSERT_TRUE(holders.add(kOne, Standing::Busy));
	const int first = holders.connect(kTwo);
	ASSERT_EQ(holders.speak(first), Seat::Waiting);
	const int second = holders.connect(loopback(3));
	ASSERT_EQ(holders.speak(second), Seat::Waiting);
	EXPECT_EQ(clientSlots.waitingForPlaceCount(), 2);

	// the busy ones finish their requests: two of the address holding all give way
	holders.clients[0].holding = { Standing::BetweenRequests, 10 };
	holders.clients[2].holding = { Standing::BetweenRequests, 10 };
	ASSERT_TRUE(waitFor([&]() { return holders.clients[static_cast<size_t>(first)].seated; }));
	ASSERT_TRUE(waitFor([&]() { return holders.clients[static_cast<size_t>(second)].seated; }));
	EXPECT_EQ(holders.ended(), (QList<int>{ 0, 2 }));
	EXPECT_EQ(clientSlots.countOf(kOne), 6);
	EXPECT_EQ(clientSlots.waitingForPlaceCount(), 0);

	// a waiting one of the address holding none goes before one holding one
	const int third = holders.connect(kTwo);
	ASSERT_EQ(holders.speak(third), Seat::Waiting);
	const int fourth = holders.connect(loopback(4));
	ASSERT_EQ(holders.speak(fourth), Seat::Waiting);
	clientSlots.leave(&holders.clients[1]);
	ASSERT_TRUE(waitFor([&]() { return holders.clients[static_cast<size_t>(fourth)].seated; }));
	EXPECT_FALSE(holders.clients[static_cast<size_t>(third)].seated);

	// nobody gives way for it in time: refused, and told why
	clock.advance(clientSlots.timing().placeWaitMs);
	ASSERT_TRUE(waitFor([&]() { return !holders.clients[static_cast<size_t>(third)].turnedAway.isEmpty(); }));
	EXPECT_EQ(holders.clients[static_cast<size_t>(third)].turnedAway, "8 clients are connected, no more are allowed");
	EXPECT_EQ(clientSlots.waitingForPlaceCount(), 0);
	EXPECT_EQ(clientSlots.waitingCount(), 0);
}

// Every place is held by two addresses and a request of a third waits. One
// client stops taking its replies: its place goes to the one waiting, also
// when a request of an address holding places comes before the waiting one
// is looked at again (as a crowd that reconnects at once does); that one
// holds more than its share and is refused.
TEST(ClientSlots, AWaitingRequestOfAnAddressHoldingFewerGoesFirst)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 8, 8);
	Holders holders(clientSlots);
	for (int i = 0; i < 8; ++i)
		ASSERT_TRUE(holders.add(i % 2 == 0 ? kOne : kTwo, Standing::Busy));
	const int waiting = holders.connect(loopback(3));
	ASSERT_EQ(holders.speak(waiting), Seat::Waiting);

	holders.clients[0].holding = { Standing::NotReading, clientSlots.timing().notReadingMs };
	const int crowd = holders.connect(kTwo);
	EXPECT_EQ(holders.speak(crowd), Seat::Refused);
	EXPECT_EQ(clientSlots.countOf(loopback(3)), 1) << "the waiting request has the place";
	EXPECT_EQ(clientSlots.countOf(kTwo), 4);
	EXPECT_EQ(holders.ended(), (QList<int>{ 0, crowd }));
	ASSERT_TRUE(waitFor([&]() { return holders.at(waiting).seated; }));
}

// 256 clients of 8 addresses that each spoke once and stay: a ninth address
// is let in, the addresses holding the most giving way in turn (their longest
// between requests first), until it holds nearly as many as they do; then
// no one trades a place back, neither the ninth nor the others.
TEST(ClientSlots, AFullServerIsSharedWithANinthAddress)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 256, 32);
	Holders holders(clientSlots, 600);
	for (int i = 0; i < 256; ++i)
		ASSERT_TRUE(holders.add(loopback(1 + i % 8), Standing::BetweenRequests, 1000 + i));

	int ninth = 0;
	while (holders.add(loopback(9), Standing::BetweenRequests, 0))
		++ninth;
	// the eight give way down to 29 and 28, the ninth holds 28
	EXPECT_EQ(ninth, 28);
	EXPECT_EQ(clientSlots.count(), 256);
	for (int n = 1; n <= 8; ++n)
		EXPECT_GE(clientSlots.countOf(loopback(n)), 28) << n;
	// of each address the longest between requests went: those added last
	for (int index : holders.ended())
		EXPECT_GE(index, 256 - 8 * 4) << index;

	for (int n = 1; n <= 8; ++n)
		EXPECT_FALSE(holders.add(loopback(n), Standing::BetweenRequests, 0)) << n;
	EXPECT_FALSE(holders.add(loopback(9), Standing::BetweenRequests, 0));
	EXPECT_EQ(std::count_if(holders.clients.begin(), holders.clients.end(), [](const Holders::Client& client) {
		return client.gaveWay;
	}), 28);
}

// A client that went (leave) or gave way once is not asked again; one that
// gave way, or whose request was refused, holds a slot among those closing
// until it leaves.
TEST(ClientSlots, GoneClientsAreNotAskedAgain)
{
	testsupport::TestClock clock;
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 2, 2);
	Holders holders(clientSlots);
	ASSERT_TRUE(holders.add(kOne, Standing::BetweenRequests, 90000));
	clientSlots.leave(&holders.clients[0]);
	ASSERT_TRUE(holders.add(kOne, Standing::BetweenRequests, 90000));
	ASSERT_TRUE(holders.add(kOne, Standing::Busy));

	EXPECT_TRUE(holders.add(kTwo, Standing::Busy));
	EXPECT_EQ(holders.ended(), QList<int>{ 1 });
	EXPECT_EQ(clientSlots.closingCount(), 1);
	// a refused request is answered and ends cleanly as well: past the
	// bound of those closing, the one closing longest is cut
	clock.advance(10);
	EXPECT_FALSE(holders.add(QHostAddress("127.0.0.3"), Standing::Busy));
	EXPECT_FALSE(holders.clients[0].gaveWay || holders.clients[0].cut) << "one that left is not asked";
	EXPECT_TRUE(holders.clients[1].cut);
	EXPECT_EQ(clientSlots.closingCount(), 1);

	clientSlots.leave(&holders.clients[1]);
	EXPECT_EQ(clientSlots.closingCount(), 1) << "one cut left already";
	clientSlots.leave(&holders.clients[4]);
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
		ASSERT_TRUE(holders.add(kOne, Standing::NotReading, 20000 - i));
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_TRUE(holders.add(kTwo, Standing::Busy));
		clock.advance(10);
	}
	EXPECT_EQ(holders.ended(), (QList<int>{ 0, 1, 2 })) << "the longest not reading gave way";
	EXPECT_EQ(holders.ended(true), (QList<int>{ 0 })) << "the longest closing was cut";
	EXPECT_EQ(clientSlots.count(), 8);
	EXPECT_EQ(clientSlots.closingCount(), 2);
	EXPECT_EQ(clientSlots.closingOf(kOne), 2);

	// one that ended on its own a while ago is cut, not asked to end
	holders.clients[5].holding = { Standing::Closing, 5000 };
	ASSERT_TRUE(holders.add(kTwo, Standing::Busy));
	EXPECT_EQ(holders.ended(true), (QList<int>{ 0, 5 }));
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
	// the JSON server's connections hold two descriptors each
	ClientSlots json(nullptr, nullptr, 256, 32, 2);
	const bool fits = web.maxConnections() == 153 && web.maxClients() == 96 && web.maxClosing() == 25
		&& web.maxPerPeer() == 32 && json.maxConnections() == 76 && json.maxClients() == 40;
	std::_Exit(fits ? 0 : 1);
}

// The connections of the servers together stay within the descriptors the
// process may open, beside a reserve for threads, files and devices: under a
// limit of 1,024 each of the five servers keeps to its share of 153, with a
// room of at least 32 (25 on the JSON server) beside places and those closing.
TEST(ClientSlots, BoundsFitTheDescriptorLimit)
{
	EXPECT_EQ(DescriptorLimit::reserveOf(1024), 256);
	EXPECT_EQ(DescriptorLimit::serverShareOf(1024), 153);
	EXPECT_EQ(DescriptorLimit::reserveOf(65536), 16384);

	// in a child of its own, whose limit the test may lower
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(boundsUnderALimitOf1024(), ::testing::ExitedWithCode(0), "");

	ClientSlots unreduced(nullptr, nullptr, 256, 32);
	if (DescriptorLimit::serverShare() >= 448)
	{
		EXPECT_EQ(unreduced.maxClients(), 256);
		EXPECT_EQ(unreduced.maxClosing(), 64);
		EXPECT_EQ(unreduced.maxConnections(), 448);
	}
}
