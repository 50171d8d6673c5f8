// The turns of a server's connections: clients known to ask for little go
// before those not handled yet, and those before clients that used up their
// share; a turn of the loop ends once its replies pass the bound, and the
// rest go on in the next one.

#include <webserver/TurnQueue.h>

#include <gtest/gtest.h>

#include <common/WaitFor.h>

#include <QObject>

#include <array>
#include <utility>
#include <vector>

using testsupport::waitFor;
using Weight = TurnQueue::Weight;

TEST(TurnQueue, WhatAClientWeighs)
{
	const struct
	{
		bool usedShare;
		bool knownLight;
		qint64 waiting;
		Weight weight;
	} rows[] = {
		{ true, true, 0, Weight::Heavy },
		{ false, true, 4097, Weight::Heavy },
		{ false, false, 4097, Weight::Heavy },
		{ false, true, 4096, Weight::Light },
		{ false, false, 0, Weight::Unknown },
	};
	for (const auto& row : rows)
		EXPECT_EQ(TurnQueue::weigh(row.usedShare, row.knownLight, row.waiting, 4096), row.weight)
			<< row.usedShare << " " << row.knownLight << " " << row.waiting;
}

TEST(TurnQueue, TheKnownLightGoFirstAndATurnEndsAtItsBound)
{
	QObject owner;
	TurnQueue turns(&owner, 100);
	std::array<QObject, 6> clients;
	const Weight weights[] = { Weight::Heavy, Weight::Unknown, Weight::Light, Weight::Unknown, Weight::Light, Weight::Heavy };
	// (client, turn of the loop): each turn writes 40 bytes of replies
	std::vector<std::pair<int, quint64>> ran;
	for (int i = 0; i < 6; ++i)
	{
		turns.ask(&clients[i], weights[i], [&, i]() {
			ran.emplace_back(i, turns.turn());
			turns.spend(40);
		});
	}
	// asking again before the turn came adds nothing
	turns.ask(&clients[2], Weight::Light, [&]() { ran.emplace_back(-2, 0); });
	// a client that goes before its turn is not called
	auto* gone = new QObject;
	turns.ask(gone, Weight::Light, [&]() { ran.emplace_back(-1, 0); });
	turns.forget(gone);
	delete gone;
	EXPECT_TRUE(turns.waits(&clients[0]));

	ASSERT_TRUE(waitFor([&]() { return ran.size() >= 6; }));
	ASSERT_TRUE(testsupport::runQueuedCalls(&owner));
	ASSERT_EQ(ran.size(), 6u);
	const int order[] = { 2, 4, 1, 3, 0, 5 };
	for (size_t k = 0; k < 6; ++k)
		EXPECT_EQ(ran[k].first, order[k]) << k;
	// three turns of 40 bytes pass the bound of 100: the rest in the next turn
	EXPECT_EQ(ran[1].second, ran[0].second);
	EXPECT_EQ(ran[2].second, ran[0].second);
	EXPECT_EQ(ran[3].second, ran[0].second + 1);
	EXPECT_EQ(ran[5].second, ran[0].second + 1);
	EXPECT_FALSE(turns.waits(&clients[0]));
}
