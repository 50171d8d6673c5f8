// The colour mathematics and the YUV converter, against values known from
// the standards they implement (forward curves and conversions written out
// here), not against their own formulas.

#include "LutTestSupport.h"

#include <lut-calibrator/ColorSpaceMath.h>
#include <lut-calibrator/YuvConverter.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace ColorSpaceMath;
using namespace luttest;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

void expectNear(const double3& actual, const double3& expected, double tolerance, const char* what)
{
	EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
	EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
	EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

void expectIdentity(const double3x3& m, double tolerance, const char* what)
{
	expectNear(m.c0, { 1, 0, 0 }, tolerance, what);
	expectNear(m.c1, { 0, 1, 0 }, tolerance, what);
	expectNear(m.c2, { 0, 0, 1 }, tolerance, what);
}

void expectIdentity(const double4x4& m, double tolerance, const char* what)
{
	const double4 columns[4] = { m.c0, m.c1, m.c2, m.c3 };
	for (int c = 0; c < 4; ++c)
	{
		const double values[4] = { columns[c].x, columns[c].y, columns[c].z, columns[c].w };
		for (int r = 0; r < 4; ++r)
			EXPECT_NEAR(values[r], r == c ? 1.0 : 0.0, tolerance) << what << " column " << c << " row " << r;
	}
}

} // namespace

// Each curve undoes its standard's encoding; the odd ones mirror negative input.
TEST(ColorSpaceMathTest, TransferFunctionsInvertTheirStandardEncodings)
{
	for (double linear : { 0.0001, 0.0203, 0.1, 0.5, 1.0 })
	{
		EXPECT_NEAR(pqEotf(1.0, pqEncode(linear)), linear, 1e-9 * std::max(1.0, linear)) << linear;
		EXPECT_NEAR(bt2020InverseOetf(bt709Encode(linear)), linear, 1e-9) << linear;
	}
	for (double linear : { 0.01, 1.0 / 12.0, 0.3, 1.0 })
		EXPECT_NEAR(hlgInverseOetf(hlgEncode(linear)), linear, 1e-7) << linear;

	EXPECT_EQ(pqEotf(1.0, 1.0), 1.0);
	EXPECT_EQ(pqEotf(1.0, 0.0), 0.0);
	// 10000 / nits maps that luminance to 1.0: 203 cd/m² with nits 203.
	EXPECT_NEAR(pqEotf(10000.0 / 203.0, pqEncode(0.0203)), 1.0, 1e-9);
	for (double scale : { 1.0, 43.5 })
		EXPECT_EQ(pqEotf(scale, -0.6), -pqEotf(scale, 0.6)) << scale;
	EXPECT_EQ(hlgInverseOetf(-0.7), -hlgInverseOetf(0.7));
	EXPECT_EQ(bt2020InverseOetf(-0.7), -bt2020InverseOetf(0.7));
	// The two branches of the HLG curve meet at 0.5.
	EXPECT_NEAR(hlgInverseOetf(0.5), 1.0 / 12.0, 1e-7);

	// sRGB: the standard values at 0.5 and a round trip; negative input is black.
	EXPECT_NEAR(srgbOetf(0.5), 0.735357, 1e-5);
	EXPECT_NEAR(srgbEotf(double3{ 0.5, 0.5, 0.5 }).x, 0.214041, 1e-5);
	for (double v : { 0.001, 0.04, 0.3, 0.9 })
		EXPECT_NEAR(srgbEotf(srgbOetf(double3{ v, v, v })).y, v, 1e-7) << v;
	EXPECT_EQ(srgbOetf(-0.2), 0.0);
	EXPECT_EQ(srgbEotf(double3{ -0.2, -1, -5 }), (double3{ 0, 0, 0 }));

	// HLG system gamma: 0 and 1 change nothing; 1.2 darkens a grey by Ys^0.2.
	const double3 colour{ 0.2, 0.5, 0.9 };
	EXPECT_EQ(hlgOotf(colour, 0.0), colour);
	expectNear(hlgOotf(colour, 1.0), colour, 1e-15, "gamma 1");
	expectNear(hlgOotf(double3{ 0.5, 0.5, 0.5 }, 1.2), double3{ 1, 1, 1 } * (0.5 * std::pow(0.5, 0.2)), 1e-6, "grey");
	expectNear(hlgOotfGrey(0.5, 1.2), hlgOotf(double3{ 0.5, 0.5, 0.5 }, 1.2), 1e-15, "grey form");
	EXPECT_EQ(hlgOotfGrey(0.3, 0.0), (double3{ 0.3, 0.3, 0.3 }));
}

// XYZ, chromaticity and LCH against the CIE values of D65 white and sRGB red.
TEST(ColorSpaceMathTest, XyzChromaticityAndLch)
{
	const double3 white = srgbToXyz(double3{ 1, 1, 1 });
	expectNear(white, { 0.95047, 1.0, 1.08883 }, 1e-4, "sRGB white in XYZ");
	const double2 xy = xyzToXy(white);
	EXPECT_NEAR(xy.x, 0.3127, 1e-4);
	EXPECT_NEAR(xy.y, 0.3290, 1e-4);
	EXPECT_EQ(xyzToXy(double3{ 0, 0, 0 }), (double2{ 0, 0 }));
	expectNear(xyzToSrgb(white), { 1, 1, 1 }, 1e-6, "back to RGB");

	const double3 whiteLch = xyzToLch(double3{ 95.047, 100, 108.883 });
	EXPECT_NEAR(whiteLch.x, 100.0, 1e-9);
	EXPECT_NEAR(whiteLch.y, 0.0, 1e-9);
	EXPECT_EQ(whiteLch.z, 360.0);

	const double3 redLch = xyzToLch(srgbToXyz(double3{ 1, 0, 0 }) * 100.0);
	expectNear(redLch, { 53.24, 104.55, 40.0 }, 0.02, "sRGB red in LCH");

	for (const double3& xyz : { double3{ 41.24, 21.26, 1.93 }, double3{ 5, 8, 30 }, double3{ 0.2, 0.3, 0.1 } })
		expectNear(lchToXyz(xyzToLch(xyz)), xyz, 1e-9, "LCH round trip");
	// Only the hue's sine and cosine count.
	expectNear(lchToXyz(double3{ 50, 30, 400 }), lchToXyz(double3{ 50, 30, 40 }), 1e-9, "hue beyond 360");
}

TEST(ColorSpaceMathTest, InversesGiveTheIdentity)
{
	expectIdentity(inverse(BT2020_TO_BT709) * BT2020_TO_BT709, 1e-12, "BT.2020 to BT.709");
	expectIdentity(inverse(SRGB_TO_XYZ) * SRGB_TO_XYZ, 1e-12, "sRGB to XYZ");
	expectIdentity(inverse(XYZ_TO_SRGB) * XYZ_TO_SRGB, 1e-12, "XYZ to sRGB");
	expectIdentity(inverse(BT2020_TO_XYZ) * BT2020_TO_XYZ, 1e-12, "BT.2020 to XYZ");
	// The two sRGB matrices are each other's inverse.
	expectIdentity(XYZ_TO_SRGB * SRGB_TO_XYZ, 1e-6, "sRGB pair");

	const YuvConverter converter;
	for (const auto range : { YuvConverter::FULL, YuvConverter::LIMITED })
	{
		for (const auto coef : { YuvConverter::FCC, YuvConverter::BT601, YuvConverter::BT709, YuvConverter::BT2020 })
		{
			const double4x4& toYuv = converter.rgbToYuvMatrix(range, coef);
			expectIdentity(inverse(toYuv) * toYuv, 1e-12, "RGB to YUV");
		}
	}
	// A matrix without a zero anywhere, so that every cofactor counts.
	const double4x4 full{ { 2, 1, 0.5, 0.25 }, { -1, 3, 1, 0.5 }, { 0.5, -2, 4, 1 }, { 1, 0.5, -1, 5 } };
	expectIdentity(inverse(full) * full, 1e-12, "general 4x4");

	EXPECT_NEAR(angleBetween({ 1, 0 }, { 0, 2 }), std::acos(0.0), 1e-12);
	EXPECT_EQ(angleBetween({ 1, 1 }, { 3, 3 }), 0.0);
	EXPECT_NEAR(angleBetween({ 1, 0 }, { -1, 0 }), std::acos(-1.0), 1e-12);
}

// Rounding, clamping and the text forms; broken values never escape as
// something else than the nearest bound (NaN as the lower one, or the upper
// one for integer triples so that a broken colour scores worst).
TEST(ColorSpaceMathTest, RoundingAndTextForms)
{
	struct Case
	{
		double3 in;
		byte3 bytes;
		int3 ints;
		double3 clamped;
	};
	const int limit = 1 << 24;
	const Case cases[] = {
		{ { 255.6, -3, 127.5 }, { 255, 0, 128 }, { 256, -3, 128 }, { 1, 0, 1 } },
		{ { 0.49, -0.5, 2.5 }, { 0, 0, 3 }, { 0, -1, 3 }, { 0.49, 0, 1 } },
		{ { NaN, INF, -INF }, { 0, 255, 0 }, { limit, limit, -limit }, { 0, 1, 0 } },
		{ { 1e30, -1e30, 0.25 }, { 255, 0, 0 }, { limit, -limit, 0 }, { 1, 0, 0.25 } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.in.x << " " << c.in.y << " " << c.in.z);
		EXPECT_EQ(toByte3(c.in), c.bytes);
		EXPECT_EQ(roundToInt3(c.in), c.ints);
		double3 clamped = c.in;
		clamp01(clamped);
		EXPECT_EQ(clamped, c.clamped);
	}
	EXPECT_EQ(toInt3(byte3{ 1, 128, 255 }), (int3{ 1, 128, 255 }));
	EXPECT_EQ(toDouble3(byte3{ 1, 128, 255 }), (double3{ 1, 128, 255 }));

	EXPECT_EQ(toString(byte3{ 1, 22, 255 }), QStringLiteral("[  1  22 255]"));
	EXPECT_EQ(toString(int3{ -3, 256, 0 }), QStringLiteral("[ -3 256   0]"));
	EXPECT_EQ(toString(double3{ 0.5, -12.25, 100 }), QStringLiteral("[  0.500 -12.250 100.000]"));
	EXPECT_EQ(toString(double2{ 0.0004, 1 }), QStringLiteral("[  0.000   1.000]"));

	std::ostringstream stream;
	stream.precision(12);
	stream << double2{ 0.1, 2 } << ' ' << double4{ 1, -2.5, 3, 4 } << ' '
		   << double3x3{ { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 1.0 / 3.0 } } << ' '
		   << double4x4{ { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0.5, 0.25, 0, 1 } };
	EXPECT_EQ(stream.str(),
		"{0.1, 2} {1, -2.5, 3, 4} {{1, 2, 3}, {4, 5, 6}, {7, 8, 0.333333333333}} "
		"{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.5, 0.25, 0, 1}}");

	const char* names[] = { "PQ", "HLG", "sRGB", "BT2020 with sRGB TRC", "PQ in SRGB", "P010", "UNKNOWN", "UNKNOWN" };
	for (int gamma = 0; gamma <= 7; ++gamma)
		EXPECT_EQ(gammaToString(gamma), QString::fromLatin1(names[gamma])) << gamma;
}

// The byte rounding of every LUT entry gives what std::round gives over the
// whole 0..255 range: on a fine grid, at every half and on both sides of it
// (where adding 0.5 first would go wrong: 0.49999999999999994 + 0.5 is 1).
TEST(ColorSpaceMathTest, ByteRoundingIsRoundHalfAwayFromZero)
{
	std::vector<double> values;
	for (int step = 0; step <= 255 * 1024; ++step)
		values.push_back(step / 1024.0);
	for (int whole = 0; whole <= 255; ++whole)
	{
		const double half = whole + 0.5;
		for (const double v : { double(whole), std::nextafter(double(whole), 256.0), half, std::nextafter(half, 0.0),
				 std::nextafter(half, 256.0) })
			values.push_back(std::min(v, 255.0));
	}
	for (const double v : values)
		ASSERT_EQ(roundToByte(v), static_cast<uint8_t>(std::round(v))) << std::setprecision(17) << v;
}

// The P010 curves are undone per channel; neutral chroma stays neutral.
TEST(ColorSpaceMathTest, InverseP010)
{
	double y = 0.5;
	double u = 128.0 / 255.0;
	double v = 0.9;
	inverseP010(&y, &u, nullptr);
	EXPECT_NEAR(y, 0.5 / 1.3, 1e-12);
	EXPECT_NEAR(u, 128.0 / 255.0, 1e-12);
	EXPECT_EQ(v, 0.9);

	// Chroma below and above the centre mirror each other.
	double low = (128.0 - 60.0) / 255.0;
	double high = (128.0 + 60.0) / 255.0;
	inverseP010(nullptr, &low, &high);
	EXPECT_NEAR(low + high, 2 * 128.0 / 255.0, 1e-12);
	EXPECT_GT(high, 128.0 / 255.0);
	EXPECT_LT(high, (128.0 + 60.0) / 255.0);
}

// Reference points of the YUV standards for every coefficient set and range.
TEST(YuvConverterTest, ConversionsMatchTheStandards)
{
	const YuvConverter converter;
	const YuvConverter::YUV_COEFS sets[] = { YuvConverter::FCC, YuvConverter::BT601, YuvConverter::BT709,
		YuvConverter::BT2020 };
	for (const YuvConverter::YUV_COEFS coef : sets)
	{
		SCOPED_TRACE(YuvConverter::coefToString(coef).toStdString());
		expectNear(converter.toYuv(YuvConverter::LIMITED, coef, { 1, 1, 1 }), { 235.0 / 255, 128.0 / 255, 128.0 / 255 },
			1e-12, "limited white");
		expectNear(converter.toYuv(YuvConverter::LIMITED, coef, { 0, 0, 0 }), { 16.0 / 255, 128.0 / 255, 128.0 / 255 },
			1e-12, "limited black");
		expectNear(converter.toRgb(YuvConverter::LIMITED, coef, { 16.0 / 255, 128.0 / 255, 128.0 / 255 }), { 0, 0, 0 },
			1e-12, "limited black back");
		expectNear(converter.toRgb(YuvConverter::FULL, coef, { 0, 0.5019607843137255, 0.5019607843137255 }), { 0, 0, 0 },
			1e-12, "full black back");

		for (const auto range : { YuvConverter::FULL, YuvConverter::LIMITED })
		{
			const double3 yuv{ 0.3, 0.7, 0.2 };
			expectNear(converter.toYuv(range, coef, converter.toRgb(range, coef, yuv)), yuv, 1e-12, "round trip");
			const double2 k = converter.getCoefficients(coef);
			EXPECT_EQ(converter.createYuvToRgbMatrix(range, k.x, k.y), converter.yuvToRgbMatrix(range, coef));
		}
	}

	// Pure red in limited range, as bytes.
	EXPECT_EQ(toByte3(converter.toYuv(YuvConverter::LIMITED, YuvConverter::BT709, { 1, 0, 0 }) * 255.0),
		(byte3{ 63, 102, 240 }));
	EXPECT_EQ(toByte3(converter.toYuv(YuvConverter::LIMITED, YuvConverter::BT601, { 1, 0, 0 }) * 255.0),
		(byte3{ 81, 90, 240 }));
	// The published BT.709 full-range equations: R = Y + 1.5748 Cr, G = Y - 0.1873 Cb - 0.4681 Cr, B = Y + 1.8556 Cb.
	const double3 rgb = converter.toRgb(YuvConverter::FULL, YuvConverter::BT709, { 0.4, 0.6, 0.3 });
	const double cb = 0.6 - 128.0 / 255.0;
	const double cr = 0.3 - 128.0 / 255.0;
	expectNear(rgb, { 0.4 + 1.5748 * cr, 0.4 - 0.1873 * cb - 0.4681 * cr, 0.4 + 1.8556 * cb }, 1e-4, "BT.709 equations");

	EXPECT_EQ(YuvConverter::coefToString(4), QStringLiteral("?"));
	EXPECT_EQ(YuvConverter::coefToString(YuvConverter::BT2020), QStringLiteral("BT2020"));
	EXPECT_THROW(converter.toRgb(YuvConverter::COLOR_RANGE(0), YuvConverter::BT709, { 0, 0, 0 }), std::out_of_range);
	EXPECT_THROW(converter.toYuv(YuvConverter::FULL, YuvConverter::YUV_COEFS(4), { 0, 0, 0 }), std::out_of_range);
	EXPECT_THROW(converter.getCoefficients(YuvConverter::YUV_COEFS(-1)), std::out_of_range);
}
