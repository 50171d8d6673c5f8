// The connection slots of a server: the bound on all clients and on those of
// one address, slots given back, and one warning per burst of refusals of an
// address with a summary of the rest once the burst's minute is over.

#include <gtest/gtest.h>

#include <utils/ClientSlots.h>
#include <utils/Logger.h>

#include <common/LogLines.h>
#include <common/TestClock.h>

#include <tuple>
#include <vector>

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
	};

	explicit Holders(ClientSlots& owner)
		: clientSlots(owner)
	{
		clients.reserve(64);
	}

	// Takes a slot for a client of that standing; false when refused.
	bool add(const QHostAddress& peer, ClientSlots::Standing standing, qint64 idleMs = 0)
	{
		if (!clientSlots.take(peer, peer.toString()))
			return false;
		clients.push_back(Client{ peer, { standing, idleMs } });
		Client* client = &clients.back();
		clientSlots.hold(client, peer, [client]() { return client->holding; }, [this, client]() {
			client->closed = true;
			clientSlots.release(client->peer);
		});
		return true;
	}

	// The indexes of the clients closed so far.
	QList<int> closed() const
	{
		QList<int> result;
		for (size_t i = 0; i < clients.size(); ++i)
			if (clients[i].closed)
				result.append(static_cast<int>(i));
		return result;
	}

	ClientSlots& clientSlots;
	std::vector<Client> clients;
};

using Standing = ClientSlots::Standing;

} // namespace

// A newcomer takes the slot of a client that only holds it: of its own
// address when its share is taken, else of anyone, the silent before the
// idle, the longest first; a busy client is never closed for it.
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
	const std::vector<Case> cases{
		{ "share taken, one idle of the address", { { kOne, Standing::Busy, 0 }, { kOne, Standing::Idle, 10 }, { kOne, Standing::Busy, 0 } },
			kOne, true, { 1 } },
		{ "share taken, the longest idle of the address goes",
			{ { kOne, Standing::Idle, 10 }, { kOne, Standing::Idle, 30 }, { kOne, Standing::Idle, 20 } }, kOne, true, { 1 } },
		{ "share taken, all busy", { { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 } },
			kOne, false, {} },
		{ "share taken, only another address idles",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Idle, 99 } },
			kOne, false, {} },
		{ "all taken, the silent before the longer idle",
			{ { kOne, Standing::Idle, 500 }, { kOne, Standing::Silent, 5 }, { kTwo, Standing::Silent, 50 }, { kTwo, Standing::Busy, 0 },
				{ kThree, Standing::Idle, 900 } },
			QHostAddress("127.0.0.9"), true, { 2 } },
		{ "all taken, the longest idle when none is silent",
			{ { kOne, Standing::Idle, 500 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Idle, 50 }, { kTwo, Standing::Busy, 0 },
				{ kThree, Standing::Idle, 900 } },
			QHostAddress("127.0.0.9"), true, { 4 } },
		{ "all taken, all busy",
			{ { kOne, Standing::Busy, 0 }, { kOne, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 }, { kTwo, Standing::Busy, 0 },
				{ kThree, Standing::Busy, 0 } },
			QHostAddress("127.0.0.9"), false, {} },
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

// A client that went (unhold) or gave way once is not asked again, and one
// whose closing does not give its slot back leaves the newcomer refused.
TEST(ClientSlots, GoneClientsAreNotAskedAgain)
{
	ClientSlots clientSlots(Logger::getInstance("CLIENTSLOTS_TEST"), nullptr, 2, 2);
	int asked = 0;
	ASSERT_TRUE(clientSlots.take(kOne, "one"));
	int gone = 0;
	clientSlots.hold(&gone, kOne, []() { return ClientSlots::Holding{ ClientSlots::Standing::Idle, 1 }; }, [&]() { ++asked; });
	clientSlots.unhold(&gone);
	ASSERT_TRUE(clientSlots.take(kOne, "one"));
	int stubborn = 0;
	// closes later, not at once: the slot is still taken
	clientSlots.hold(&stubborn, kOne, []() { return ClientSlots::Holding{ ClientSlots::Standing::Silent, 1 }; }, [&]() { ++asked; });

	EXPECT_FALSE(clientSlots.take(kTwo, "two"));
	EXPECT_EQ(asked, 1);
	EXPECT_FALSE(clientSlots.take(kTwo, "two"));
	EXPECT_EQ(asked, 1) << "a client is asked to give way once";
}
