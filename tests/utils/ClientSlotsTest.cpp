// The connection slots of a server: the bound on all clients and on those of
// one address, slots given back, and one warning per burst of refusals of an
// address with a summary of the rest once the burst's minute is over.

#include <gtest/gtest.h>

#include <utils/ClientSlots.h>
#include <utils/Logger.h>

#include <common/LogLines.h>
#include <common/TestClock.h>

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
