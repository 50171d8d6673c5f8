// The bound on what waits unsent for all clients of a server: who is closed
// when it would be passed, counted anew before anyone is, and accounts that
// go or outlive their budget.

#include <gtest/gtest.h>

#include <utils/Logger.h>
#include <utils/SendBudget.h>

#include <memory>
#include <vector>

namespace {

// A client whose waiting bytes the test sets; closing it empties them.
struct Client
{
	Client(SendBudget* budget, const QString& name)
		: account(budget, name, [this]() { return unsent; }, [this]() {
			closed = true;
			unsent = 0;
		})
	{
	}

	// Bytes written: they wait, and the account counts them.
	void wrote(qint64 bytes)
	{
		unsent += bytes;
		account.update();
	}

	qint64 unsent = 0;
	bool closed = false;
	SendBudget::Account account;
};

Logger* log()
{
	return Logger::getInstance("SENDBUDGET_TEST");
}

} // namespace

// Each row: what waits for clients a, b, c and d (bound 1000), then d asks
// for room; whether it gets it and who is closed.
TEST(SendBudget, WhoGoesWhenTheBoundWouldBePassed)
{
	struct Row
	{
		const char* what;
		qint64 a, b, c, d;
		qint64 asked;
		bool granted;
		bool aClosed, bClosed, cClosed;
	};
	const Row rows[] = {
		{ "within the bound nobody goes", 300, 300, 0, 0, 400, true, false, false, false },
		{ "the client over its share goes first", 0, 600, 300, 0, 200, true, false, true, false },
		{ "of two over their share the greediest goes, when that is enough", 500, 400, 0, 0, 300, true, true, false,
			false },
		{ "two go when one is not enough, the third is within its share", 500, 450, 300, 0, 300, true, true, true, false },
		{ "the writer is the greediest: it is the one to go", 200, 100, 0, 600, 200, false, false, false, false },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		SendBudget budget(log(), 1000);
		Client a(&budget, "a"), b(&budget, "b"), c(&budget, "c"), d(&budget, "d");
		a.wrote(row.a);
		b.wrote(row.b);
		c.wrote(row.c);
		d.wrote(row.d);
		EXPECT_EQ(d.account.mayQueue(row.asked), row.granted);
		EXPECT_EQ(a.closed, row.aClosed);
		EXPECT_EQ(b.closed, row.bClosed);
		EXPECT_EQ(c.closed, row.cClosed);
		EXPECT_FALSE(d.closed) << "the writer is closed by its caller, not by the budget";
		if (row.granted)
		{
			EXPECT_LE(budget.counted() + row.asked, budget.limit());
		}
	}
}

// A client's bytes are counted at its writes; those it has taken since are
// counted anew before anyone is closed.
TEST(SendBudget, RecountsBeforeClosingAnyone)
{
	SendBudget budget(log(), 1000);
	Client drained(&budget, "drained");
	Client writer(&budget, "writer");
	drained.wrote(900);
	drained.unsent = 0;
	EXPECT_TRUE(writer.account.mayQueue(500));
	EXPECT_FALSE(drained.closed);
	EXPECT_EQ(budget.counted(), 0);
}

// A client that goes takes its bytes out of the budget; a budget that goes
// first leaves its accounts allowing everything.
TEST(SendBudget, AccountsAndBudgetEndInAnyOrder)
{
	auto budget = std::make_unique<SendBudget>(log(), 1000);
	auto leaving = std::make_unique<Client>(budget.get(), "leaving");
	Client staying(budget.get(), "staying");
	leaving->wrote(800);
	leaving.reset();
	EXPECT_EQ(budget->counted(), 0);
	EXPECT_EQ(budget->clients(), 1);
	EXPECT_TRUE(staying.account.mayQueue(900));

	staying.wrote(900);
	budget.reset();
	EXPECT_TRUE(staying.account.mayQueue(1'000'000));
	staying.wrote(10);
}
