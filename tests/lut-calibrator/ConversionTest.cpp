// A captured colour through a calibration result: the steps of the
// conversion checked against the standards' own curves and equations, and
// the hue-dependent LCH correction.

#include "LutTestSupport.h"

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/ColorSpaceMath.h>
#include <lut-calibrator/YuvConverter.h>

#include <cmath>
#include <functional>
#include <initializer_list>

using namespace ColorSpaceMath;
using namespace luttest;

namespace {

// Byte 128 as a fraction is about 0.50196, not 0.5. Feeding this value makes cb and cr exactly
// zero in bt709Rgb, so such rows expect a pure grey.
constexpr double NEUTRAL = 128.0 / 255.0;
// The U and V bytes travel to the conversion beside the fractional yuv, and the two need not
// agree. A row can therefore pair a coloured yuv with neutral bytes to show that the bytes decide
// whether U and V are scaled.
const std::pair<uint8_t, uint8_t> NEUTRAL_BYTES{ 128, 128 };

// The published BT.709 full-range equations.
double3 bt709Rgb(const double3& yuv)
{
	const double cb = yuv.y - NEUTRAL;
	const double cr = yuv.z - NEUTRAL;
	return { yuv.x + 1.5748 * cr, yuv.x - 0.1873 * cb - 0.4681 * cr, yuv.x + 1.8556 * cb };
}

double3 grey(double v)
{
	return { v, v, v };
}

double3 convert(const BestResult& result, const double3& yuv, const std::pair<uint8_t, uint8_t>& bytes)
{
	static const YuvConverter converter;
	return convertYuvToRgb(converter, result, yuv, bytes);
}

double3 lchOf(const double3& rgb)
{
	// The result holds lightness in x, chroma in y and hue in degrees in z.
	return xyzToLch(srgbToXyz(rgb) * 100.0);
}

// One correction list from measured entries (L multiplier, C multiplier,
// hue offset, hue), largest hue first, with its wrap-around copies.
std::list<double4> correctionList(std::initializer_list<double4> measured)
{
	std::list<double4> list(measured);
	// Neighbours must be in falling hue order before the copies are added, because the two ends
	// supply the wrap-around entries. The list must not be empty, as front() and back() need an
	// element.
	list.sort([](const double4& a, const double4& b) { return a.w > b.w; });
	const double4 first = list.front();
	const double4 last = list.back();
	// Hues 290 and 40 become 400, 290, 40, -70, so every hue from 0 to 360 lies between two
	// neighbours. Both ends were copied beforehand, since after this push front() would return the
	// new entry.
	list.push_front({ last.x, last.y, last.z, last.w + 360.0 });
	list.push_back({ first.x, first.y, first.z, first.w - 360.0 });
	return list;
}

struct Case
{
	const char* name;
	// Changes a fresh plain result in place, so a row lists only the fields it differs in.
	std::function<void(BestResult&)> setup;
	double3 yuv;
	std::pair<uint8_t, uint8_t> bytes;
	// May lie outside 0 to 1; the loop clamps it before comparing.
	double3 expected;
	double tolerance;
};

} // namespace

// Every case starts from a full-range BT.709 signal without transfer
// function, gains or primaries conversion (plainResult) and changes what it names.
TEST(ConversionTest, StepsOfTheConversion)
{
	// U lies 0.02 above 0.5 and V 0.03 below it. With gains 0.3 and 2.5 they become 0.506 and
	// 0.425, measured from 0.5 and not from NEUTRAL.
	const double3 offCentre{ 0.5, 0.52, 0.47 };
	const Case cases[] = {
		{ "neutral bytes keep U and V whatever their gains", [](BestResult& r) { r.aspect = { 1, 0.3, 2.5 }; },
			offCentre, NEUTRAL_BYTES, bt709Rgb(offCentre), 1e-4 },
		{ "other bytes scale U and V around 0.5", [](BestResult& r) { r.aspect = { 1, 0.3, 2.5 }; }, offCentre,
			{ 133, 120 }, bt709Rgb({ 0.5, 0.5 + 0.02 * 0.3, 0.5 - 0.03 * 2.5 }), 1e-4 },
		{ "full range scales Y", [](BestResult& r) { r.aspect = { 0.8, 1, 1 }; }, { 0.5, NEUTRAL, NEUTRAL },
			NEUTRAL_BYTES, grey(0.4), 1e-9 },
		{ "neutral, first gains: their mean",
			[](BestResult& r) {
				// The first triple averages (1.2 + 0.9 + 0.9) / 3 = 1, so the grey stays 0.5.
				// Gains applied per channel would tint it to 0.6, 0.45, 0.45.
				r.coloredAspectMode = 1;
				r.colorAspect = { { 1.2, 0.9, 0.9 }, { 1.1, 1.2, 1.3 } };
			},
			{ 0.5, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(0.5), 1e-9 },
		{ "neutral, both gains: the mean of all six",
			[](BestResult& r) {
				// All six gains sum to 6.6, a mean of 1.1, which takes 0.5 to 0.55.
				r.coloredAspectMode = 2;
				r.colorAspect = { { 1.2, 0.9, 0.9 }, { 1.1, 1.2, 1.3 } };
			},
			{ 0.5, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(0.55), 1e-9 },
		{ "neutral, second gains: their mean",
			[](BestResult& r) {
				// The second triple averages 1.2, giving 0.6.
				r.coloredAspectMode = 3;
				r.colorAspect = { { 1.2, 0.9, 0.9 }, { 1.1, 1.2, 1.3 } };
			},
			{ 0.5, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(0.6), 1e-9 },
		{ "colour, second gains: per channel",
			[](BestResult& r) {
				r.coloredAspectMode = 3;
				r.colorAspect = { { 1.2, 0.9, 0.9 }, { 1.1, 1.2, 0.5 } };
			},
			offCentre, { 133, 120 },
			[&]() {
				// The unscaled colour is about 0.450, 0.512, 0.534, and the products stay inside 0
				// to 1, so clamping cannot hide a wrong gain.
				const double3 rgb = bt709Rgb(offCentre);
				return double3{ rgb.x * 1.1, rgb.y * 1.2, rgb.z * 0.5 };
			}(),
			1e-4 },
		{ "sRGB signal re-encoded from the BT.709 curve", [](BestResult& r) { r.bt2020Range = 1; },
			{ 0.5, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(srgbEncode(bt709Decode(0.5))), 1e-5 },
		{ "sRGB signal: captured black and white stretched to the range",
			[](BestResult& r) {
				// Y 0.7 maps to (0.7 - 0.1) / (0.9 - 0.1) = 0.75.
				r.signal.downYLimit = 0.1;
				r.signal.upYLimit = 0.9;
			},
			{ 0.7, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(0.75), 1e-9 },
		{ "negative values end at 0", [](BestResult&) {}, { 0, 0.5, 1.0 }, { 128, 255 }, bt709Rgb({ 0, 0.5, 1.0 }),
			1e-4 },
		{ "values above 1 end at 1", [](BestResult&) {}, { 1.0, 0.5, 1.0 }, { 128, 255 }, bt709Rgb({ 1.0, 0.5, 1.0 }),
			1e-4 },
		{ "PQ with 10000 nits keeps the absolute scale",
			[](BestResult& r) {
				// PQ's full scale is 10000 cd/m², so at these nits the decoded 0.0203 (203 cd/m²)
				// needs no rescaling.
				r.gamma = PQ;
				r.nits = 10000;
			},
			{ pqEncode(0.0203), NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(srgbEncode(0.0203)), 1e-3 },
		{ "HLG without system gamma",
			[](BestResult& r) {
				r.gamma = HLG;
				r.nits = 1;
			},
			{ hlgEncode(0.25), NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(srgbEncode(0.25)), 1e-3 },
		{ "sRGB-encoded BT.2020", [](BestResult& r) { r.gamma = BT2020inSRGB; }, { 0.5, NEUTRAL, NEUTRAL },
			NEUTRAL_BYTES, grey(srgbEncode(srgbDecode(0.5))), 1e-3 },
		{ "unknown transfer function gives black", [](BestResult& r) { r.gamma = HDR_GAMMA(9); },
			{ 0.5, NEUTRAL, NEUTRAL }, NEUTRAL_BYTES, grey(0), 0 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Built anew for each row, so no setting leaks into the next.
		BestResult result = luttest::plainResult(YuvConverter::FULL);
		c.setup(result);
		const double3 rgb = convert(result, c.yuv, c.bytes);
		// For Y 0, U 0.5, V 1 the equations give about 0.784, -0.233, -0.004, and the last two are
		// expected as 0.
		EXPECT_NEAR(rgb.x, std::clamp(c.expected.x, 0.0, 1.0), c.tolerance);
		EXPECT_NEAR(rgb.y, std::clamp(c.expected.y, 0.0, 1.0), c.tolerance);
		EXPECT_NEAR(rgb.z, std::clamp(c.expected.z, 0.0, 1.0), c.tolerance);
	}
}

// A BT.2020 PQ signal graded for 203 cd/m² white: white comes out white and
// half that light as the sRGB grey of 50 % linear light. Below limited black
// every Y gives black's colour.
TEST(ConversionTest, PqSignalOfTheReferenceWhite)
{
	const YuvConverter converter;
	BestResult result;
	result.coef = YuvConverter::BT2020;
	result.coefMatrix = converter.yuvToRgbMatrix(YuvConverter::LIMITED, YuvConverter::BT2020);
	result.gamma = PQ;
	result.nits = 203;
	result.aspect = { 1, 1, 1 };
	result.signal.range = YuvConverter::LIMITED;

	const auto signalOf = [&](double linear) {
		// Linear 1.0 means 203 cd/m², which is 0.0203 of the PQ scale.
		const double e = pqEncode(linear * 203.0 / 10000.0);
		return converter.toYuv(YuvConverter::LIMITED, YuvConverter::BT2020, grey(e));
	};

	EXPECT_EQ(toByte3(convert(result, signalOf(1.0), NEUTRAL_BYTES) * 255.0), (byte3{ 255, 255, 255 }));
	const double3 half = convert(result, signalOf(0.5), NEUTRAL_BYTES);
	for (double channel : { half.x, half.y, half.z })
		EXPECT_NEAR(channel, srgbEncode(0.5), 1e-3);

	result.aspect = { 1.2, 1, 1 };
	for (int y : { 0, 5, 15 })
	{
		// U 0.4 and V 0.6 are exactly bytes 102 and 153. The comparison is exact, so Y 0, 5 and 15
		// must give the very same doubles as Y 16, even with a Y gain of 1.2.
		EXPECT_EQ(convert(result, { y / 255.0, 0.4, 0.6 }, { 102, 153 }), convert(result, { 16 / 255.0, 0.4, 0.6 }, { 102, 153 }))
			<< y;
	}
}

// The hue-dependent correction: empty lists change nothing beyond rounding,
// a colour without chroma is left alone, a hue measured lighter comes out
// lighter while another hue stays, and two entries of one hue give no NaN.
TEST(ConversionTest, LchCorrection)
{
	const double3 reddish{ 0.8, 0.25, 0.2 };
	const double3 bluish{ 0.2, 0.3, 0.8 };
	const double hueRed = lchOf(reddish).z;
	const double hueBlue = lchOf(bluish).z;

	LchLists empty;
	for (double3 rgb : { reddish, bluish, double3{ 0.1, 0.9, 0.4 } })
	{
		// correct() changes its argument in place, so the input is kept for comparison.
		const double3 before = rgb;
		empty.correct(rgb);
		EXPECT_NEAR(rgb.x, before.x, 1e-9);
		EXPECT_NEAR(rgb.y, before.y, 1e-9);
		EXPECT_NEAR(rgb.z, before.z, 1e-9);
	}

	LchLists lighterRed;
	lighterRed.low = correctionList({ { 1.1, 1, 0, hueRed }, { 1, 1, 0, hueBlue } });
	// The same list serves all three ranges, so the outcome does not depend on which of them a
	// colour falls into.
	lighterRed.mid = lighterRed.low;
	lighterRed.high = lighterRed.low;

	double3 greyish{ 0.4, 0.4, 0.4 };
	// Guards the premise that this colour has practically no chroma.
	ASSERT_LT(lchOf(greyish).y, 0.1);
	lighterRed.correct(greyish);
	// Exact equality: even the rounding of a trip through LCH would fail here.
	EXPECT_EQ(greyish, (double3{ 0.4, 0.4, 0.4 }));

	double3 red = reddish;
	lighterRed.correct(red);
	EXPECT_NEAR(lchOf(red).x, 1.1 * lchOf(reddish).x, 1e-6);
	EXPECT_NEAR(lchOf(red).y, lchOf(reddish).y, 1e-6);
	EXPECT_NEAR(lchOf(red).z, hueRed, 1e-6);
	double3 blue = bluish;
	lighterRed.correct(blue);
	EXPECT_NEAR(lchOf(blue).x, lchOf(bluish).x, 1e-6);

	// In a full conversion the lists count only when enabled.
	BestResult result = luttest::plainResult(YuvConverter::FULL);
	result.lchPrimaries = lighterRed;
	const YuvConverter converter;
	const double3 yuv = converter.toYuv(YuvConverter::FULL, YuvConverter::BT709, reddish);
	// Converted with the lists already set but not yet enabled, as the baseline for the next call.
	const double3 plain = convert(result, yuv, { 100, 200 });
	result.lchEnabled = true;
	EXPECT_GT(lchOf(convert(result, yuv, { 100, 200 })).x, lchOf(plain).x + 1.0);

	LchLists sameHue;
	// Written by hand, without wrap-around copies, so both neighbours share the sample's hue and
	// the gap between them is zero. A weight taken from that gap would be 0 / 0. Equal multipliers
	// of 1.2 make the expected lightness the same whichever entry counts.
	sameHue.low = { { 1.2, 1, 0, hueRed }, { 1.2, 1, 0, hueRed } };
	sameHue.mid = sameHue.low;
	sameHue.high = sameHue.low;
	double3 exact = reddish;
	sameHue.correct(exact);
	EXPECT_TRUE(std::isfinite(exact.x) && std::isfinite(exact.y) && std::isfinite(exact.z));
	EXPECT_NEAR(lchOf(exact).x, 1.2 * lchOf(reddish).x, 1e-6);
}
