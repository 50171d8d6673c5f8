// What a device that puts its lamps back keeps of them: a lamp's state from
// its first change until it is put back, whatever is read of it meanwhile,
// also across a new list of the same lamps.

#include <led-drivers/LampLedger.h>

#include <gtest/gtest.h>

#include <QJsonObject>

#include <vector>

TEST(LampLedger, AStateIsKeptFromTheFirstChangeUntilTheLampIsPutBack)
{
	const QJsonObject on{ { "on", true } };
	const QJsonObject off{ { "on", false } };

	LampLedger lamps;
	lamps.setLamps({ "a", "b", "c" });
	lamps.read(0, on);
	// a state that could not be read
	lamps.read(1, QJsonObject());
	EXPECT_FALSE(lamps.anyChanged());

	lamps.change(0);
	lamps.change(1);
	EXPECT_EQ(lamps.changed(), (std::vector<int>{ 0, 1 }));
	// read again while it shows the program's colours: not taken
	EXPECT_FALSE(lamps.wantsState(0));
	lamps.read(0, off);
	EXPECT_EQ(lamps.kept(0), on);
	EXPECT_TRUE(lamps.kept(1).isEmpty());
	EXPECT_TRUE(lamps.wantsState(2));

	// set up again: a lamp changed and not put back keeps its state
	lamps.setLamps({ "c", "a", "d" });
	EXPECT_EQ(lamps.indexOf("a"), 1);
	EXPECT_EQ(lamps.indexOf("b"), -1);
	EXPECT_EQ(lamps.changed(), (std::vector<int>{ 1 }));
	EXPECT_EQ(lamps.kept(1), on);

	// put back, the lamp is read anew before it is changed again
	lamps.putBack(1);
	EXPECT_FALSE(lamps.anyChanged());
	EXPECT_TRUE(lamps.kept(1).isEmpty());
	lamps.read(1, off);
	lamps.changeAll();
	EXPECT_EQ(lamps.kept(1), off);
	EXPECT_EQ(lamps.changed(), (std::vector<int>{ 0, 1, 2 }));
}
