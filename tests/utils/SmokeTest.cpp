/*
 * Checks that ColorRgb values in a vector lie as three consecutive bytes each.
 */
#include <gtest/gtest.h>
#include <utils/ColorRgb.h>

TEST(ColorRgbTest, IsThreePackedBytes)
{
	std::vector<ColorRgb> row{ { 1, 2, 3 }, { 4, 5, 6 } };
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row.data());
	EXPECT_EQ(bytes[3], 4);
	EXPECT_EQ(ColorRgb::BLACK, ColorRgb(0, 0, 0));
}
