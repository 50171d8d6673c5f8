#pragma once

// A calibration result: how the captured signal was encoded (coefficients
// and range, transfer function and peak luminance, luma and chroma scales,
// conversion of primaries, an optional hue-dependent LCH correction), and
// the conversion of a captured YUV colour into sRGB-encoded RGB under it.
// The calibration search scores candidates with exactly this conversion and
// the LUT writer fills its tables with it, so a LUT reproduces what was scored.

#include <lut-calibrator/ColorSpaceMath.h>
#include <lut-calibrator/YuvConverter.h>

#include <cstdint>
#include <iosfwd>
#include <list>
#include <utility>

// The hue-dependent correction measured on the rings of test colours at
// levels 8, 12 and 16 of the grid. Each entry is (L multiplier, C multiplier,
// hue offset in degrees, hue in degrees); a multiplier of 0 means "not
// measured". Each list is sorted by hue, largest first, and starts and ends
// with wrap-around copies (the last entry with hue + 360 in front, the first
// with hue - 360 at the back).
struct LchLists
{
	std::list<double4> low;
	std::list<double4> mid;
	std::list<double4> high;

	// Applies the correction to an sRGB-encoded colour in place; the result
	// is not clamped. A colour of chroma below 0.1 is left as it is.
	void correct(double3& rgb) const;

	friend bool operator==(const LchLists&, const LchLists&) = default;
};

// What the captured boards tell about the signal; a search never varies it.
struct SignalParams
{
	YuvConverter::COLOR_RANGE range = YuvConverter::FULL;
	// Target luma span and black for the sRGB-type curves.
	double yRange = 0;
	// Captured Y of white and of black (0..1).
	double upYLimit = 0;
	double downYLimit = 0;
	double yShift = 0;
	// Largest captured Y, U and V bytes (reported only).
	byte3 yuvRange;
	bool isSourceP010 = false;

	friend bool operator==(const SignalParams&, const SignalParams&) = default;
};

struct BestResult
{
	YuvConverter::YUV_COEFS coef = YuvConverter::BT601;
	// The YUV-to-RGB matrix actually used (from coef, coefDelta and signal.range).
	double4x4 coefMatrix;
	double2 coefDelta;
	// Gains of colorAspect that apply: 0 none, 1 first, 2 mean of both, 3 second.
	int coloredAspectMode = 0;
	std::pair<double3, double3> colorAspect;
	// Scale of Y (x), of U around 0.5 (y) and of V around 0.5 (z).
	double3 aspect;
	int bt2020Range = 0;
	int altConvert = 0;
	double3x3 altPrimariesToSrgb;
	ColorSpaceMath::HDR_GAMMA gamma = ColorSpaceMath::PQ;
	double gammaHLG = 0;
	// PQ: the peak luminance mapped to 1.0; HLG: gain after the OOTF.
	double nits = 0;
	bool lchEnabled = false;
	LchLists lchPrimaries;
	SignalParams signal;
	// Sum of per-colour errors; 500000 means none.
	int64_t minError = 500000;

	// The result as the C++ statements that rebuild it, inside a comment
	// block, one statement a line (the head of the captured-data file).
	void writeBlock(std::ostream& out) const;

	friend bool operator==(const BestResult&, const BestResult&) = default;
};

// A captured colour (Y, U, V normalised to 0..1) to sRGB-encoded RGB in
// 0..1 under the given fields of a result. `chromaBytes` are the captured U
// and V bytes, which only tell neutral colours (both 128) apart.
double3 convertYuvToRgb(const YuvConverter& converter, double3 yuv, const std::pair<uint8_t, uint8_t>& chromaBytes,
	const double3& aspect, const double4x4& coefMatrix, ColorSpaceMath::HDR_GAMMA gamma, double gammaHLG, double nits,
	int altConvert, const double3x3& altPrimariesToSrgb, int bt2020Range, const SignalParams& signal,
	int coloredAspectMode, const std::pair<double3, double3>& colorAspect);

// The full conversion of a result: convertYuvToRgb with its fields, then its
// LCH correction when enabled (not clamped after that).
double3 convertYuvToRgb(const YuvConverter& converter, const BestResult& result, const double3& yuv,
	const std::pair<uint8_t, uint8_t>& chromaBytes);
