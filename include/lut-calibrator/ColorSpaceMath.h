#pragma once

// The numeric toolkit of the LUT calibration: small vector and matrix types,
// the transfer functions an HDR or SDR signal may be encoded with, conversions
// between primaries, CIE XYZ and LCH, rounding of colours to bytes and the
// text forms of colours in logs and reports.
//
// Everything is a pure function or a constant in double precision: no state,
// no allocation, callable from any thread. The functions that run once per
// LUT entry are inline here.
//
// Matrices are column-major: a double3x3 is three columns c0, c1, c2, and
// M × v gives for each row r the sum over the columns c of M[c][r] · v[c].

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iosfwd>

struct double2
{
	double x = 0;
	double y = 0;

	friend bool operator==(const double2&, const double2&) = default;
};

// RGB (x = R, y = G, z = B) or YUV (x = Y, y = U, z = V), normally 0..1.
struct double3
{
	double x = 0;
	double y = 0;
	double z = 0;

	friend bool operator==(const double3&, const double3&) = default;
};

struct double4
{
	double x = 0;
	double y = 0;
	double z = 0;
	double w = 0;

	friend bool operator==(const double4&, const double4&) = default;
};

// Three columns.
struct double3x3
{
	double3 c0;
	double3 c1;
	double3 c2;

	friend bool operator==(const double3x3&, const double3x3&) = default;
};

// Four columns; applied to a double3 as (x, y, z, 1).
struct double4x4
{
	double4 c0;
	double4 c1;
	double4 c2;
	double4 c3;

	friend bool operator==(const double4x4&, const double4x4&) = default;
};

// A colour as bytes, in the component order of double3.
struct byte3
{
	uint8_t x = 0;
	uint8_t y = 0;
	uint8_t z = 0;

	friend bool operator==(const byte3&, const byte3&) = default;
};

// A colour as integers 0..255 (error scores).
struct int3
{
	int x = 0;
	int y = 0;
	int z = 0;

	friend bool operator==(const int3&, const int3&) = default;
};

inline double3 operator+(const double3& a, const double3& b)
{
	return { a.x + b.x, a.y + b.y, a.z + b.z };
}

inline double3 operator-(const double3& a, const double3& b)
{
	return { a.x - b.x, a.y - b.y, a.z - b.z };
}

inline double3 operator*(const double3& a, double s)
{
	return { a.x * s, a.y * s, a.z * s };
}

inline double3 operator/(const double3& a, double s)
{
	return { a.x / s, a.y / s, a.z / s };
}

// M × v, each row summed in column order.
inline double3 operator*(const double3x3& m, const double3& v)
{
	return { m.c0.x * v.x + m.c1.x * v.y + m.c2.x * v.z,
		m.c0.y * v.x + m.c1.y * v.y + m.c2.y * v.z,
		m.c0.z * v.x + m.c1.z * v.y + m.c2.z * v.z };
}

// M × (v, 1), the first three rows, each summed in column order.
inline double3 operator*(const double4x4& m, const double3& v)
{
	return { m.c0.x * v.x + m.c1.x * v.y + m.c2.x * v.z + m.c3.x,
		m.c0.y * v.x + m.c1.y * v.y + m.c2.y * v.z + m.c3.y,
		m.c0.z * v.x + m.c1.z * v.y + m.c2.z * v.z + m.c3.z };
}

double3x3 operator*(const double3x3& a, const double3x3& b);
double4x4 operator*(const double4x4& a, const double4x4& b);

// Report forms: "{a, b, c}", a matrix as its columns "{{...}, {...}, ...}",
// numbers in the stream's current precision.
std::ostream& operator<<(std::ostream& out, const double2& v);
std::ostream& operator<<(std::ostream& out, const double3& v);
std::ostream& operator<<(std::ostream& out, const double4& v);
std::ostream& operator<<(std::ostream& out, const double3x3& m);
std::ostream& operator<<(std::ostream& out, const double4x4& m);

namespace ColorSpaceMath {

// The transfer function a signal was encoded with; any other value is
// possible in a stored result and converts to black.
enum HDR_GAMMA : int
{
	PQ = 0,
	HLG = 1,
	sRGB = 2,
	BT2020inSRGB = 3,
	PQinSRGB = 4,
	P010 = 5
};

// The test grid: 17 levels per channel, 672 colours per test board, boards 0..7.
constexpr int GRID_LEVELS = 17;
constexpr int GRID_COLORS = GRID_LEVELS * GRID_LEVELS * GRID_LEVELS;
constexpr int COLORS_PER_BOARD = 672;
constexpr int LAST_BOARD = GRID_COLORS / COLORS_PER_BOARD;

// CIE 1931 xy chromaticities of a set of primaries and its white point.
struct Primaries
{
	double2 red;
	double2 green;
	double2 blue;
	double2 white;
};

constexpr Primaries SRGB_PRIMARIES{ { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 }, { 0.3127, 0.329 } };
constexpr Primaries BT2020_PRIMARIES{ { 0.708, 0.292 }, { 0.170, 0.797 }, { 0.131, 0.046 }, { 0.3127, 0.329 } };
constexpr Primaries WIDE_PRIMARIES{ { 0.735, 0.265 }, { 0.115, 0.826 }, { 0.157, 0.018 }, { 0.3127, 0.329 } };

// Linear BT.2020 RGB to linear BT.709 RGB.
constexpr double3x3 BT2020_TO_BT709{ { 1.6605, -0.1246, -0.0182 }, { -0.5876, 1.1329, -0.1006 },
	{ -0.0728, -0.0083, 1.1187 } };
// Linear sRGB to XYZ (white Y = 1).
constexpr double3x3 SRGB_TO_XYZ{ { 0.4124564, 0.2126729, 0.0193339 }, { 0.3575761, 0.7151522, 0.119192 },
	{ 0.1804375, 0.072175, 0.9503041 } };
// XYZ to linear sRGB.
constexpr double3x3 XYZ_TO_SRGB{ { 3.2404548360214087, -0.9692663898756537, 0.05564341960421365 },
	{ -1.5371388501025751, 1.8760109288424909, -0.20402585426769812 },
	{ -0.49853154686848095, 0.04155608234667352, 1.0572251624579287 } };
// Linear BT.2020 RGB to XYZ.
constexpr double3x3 BT2020_TO_XYZ{ { 0.636958048301291, 0.2627002120112669, 0 },
	{ 0.1446169035862084, 0.6779980715188711, 0.028072693049087445 },
	{ 0.1688809751641721, 0.05930171646986196, 1.060985057710791 } };

// D65 white of Lab and LCH, XYZ scaled to white Y = 100.
constexpr double WHITE_X = 95.047;
constexpr double WHITE_Y = 100.0;
constexpr double WHITE_Z = 108.883;

// ------------------------------------------------------ transfer functions

// SMPTE ST 2084 EOTF; 1.0 × scale stands for 10000 cd/m², so callers pass
// 10000 / nits to map a chosen peak luminance to 1.0. Odd in e.
inline double pqEotf(double scale, double e)
{
	if (e > 0)
	{
		const double p = std::pow(e, 0.012683313515655966);
		const double numerator = std::max(0.0, p - 0.8359375);
		const double denominator = std::max(2.2250738585072014e-308, 18.8515625 - 18.6875 * p);
		return scale * std::pow(numerator / denominator, 6.277394636015326);
	}
	if (e < 0)
		return -pqEotf(scale, -e);
	return 0;
}

inline double3 pqEotf(double scale, const double3& e)
{
	return { pqEotf(scale, e.x), pqEotf(scale, e.y), pqEotf(scale, e.z) };
}

// ARIB STD-B67 / BT.2100 HLG inverse OETF. Odd in e.
inline double hlgInverseOetf(double e)
{
	if (e < 0)
		return -hlgInverseOetf(-e);
	if (e < 0.5)
		return e * e / 3.0;
	return (std::exp((e - 0.55991073) / 0.17883277) + 0.28466892) * 0.08333333333333333;
}

inline double3 hlgInverseOetf(const double3& e)
{
	return { hlgInverseOetf(e.x), hlgInverseOetf(e.y), hlgInverseOetf(e.z) };
}

// HLG system gamma; gamma 0 leaves the colour unchanged.
inline double3 hlgOotf(const double3& rgb, double gamma)
{
	if (gamma == 0)
		return rgb;
	const double ys = 0.2627 * rgb.x + 0.678 * rgb.y + 0.0593 * rgb.z;
	const double factor = std::pow(ys, gamma - 1.0);
	return rgb * factor;
}

inline double3 hlgOotfGrey(double v, double gamma)
{
	if (gamma == 0)
		return { v, v, v };
	const double ys = 0.2627 * v + 0.678 * v + 0.0593 * v;
	const double out = v * std::pow(ys, gamma - 1.0);
	return { out, out, out };
}

// Linear to sRGB-encoded (the continuous variant of the curve, constants as
// single-precision values); negative input counts as 0.
inline double srgbOetf(double v)
{
	if (v < 0)
		v = 0;
	if (v < 0.0030412825290113688)
		return 12.92 * v;
	return 1.0550106763839722 * std::pow(v, 0.4166666666666667) - 0.05501067638397217;
}

inline double3 srgbOetf(const double3& v)
{
	return { srgbOetf(v.x), srgbOetf(v.y), srgbOetf(v.z) };
}

// sRGB-encoded to linear; negative input counts as 0.
inline double srgbEotf(double v)
{
	if (v < 0)
		v = 0;
	if (v < 0.039293370274826885)
		return v / 12.920000076293945;
	return std::pow((v + 0.05501067638397217) / 1.0550106763839722, 2.4);
}

inline double3 srgbEotf(const double3& v)
{
	return { srgbEotf(v.x), srgbEotf(v.y), srgbEotf(v.z) };
}

// BT.709 / BT.2020 inverse OETF. Odd in e.
inline double bt2020InverseOetf(double e)
{
	if (e < 0)
		return -bt2020InverseOetf(-e);
	if (e < 0.08124285829863151)
		return e / 4.5;
	constexpr double alpha = 1.09929682680944;
	return std::pow((e + alpha - 1.0) / alpha, 2.2222222222222223);
}

inline double3 bt2020InverseOetf(const double3& e)
{
	return { bt2020InverseOetf(e.x), bt2020InverseOetf(e.y), bt2020InverseOetf(e.z) };
}

// ------------------------------------------------------- colour spaces

inline double3 bt2020ToBt709(const double3& rgb)
{
	return BT2020_TO_BT709 * rgb;
}

inline double3 srgbToXyz(const double3& rgb)
{
	return SRGB_TO_XYZ * rgb;
}

inline double3 xyzToSrgb(const double3& xyz)
{
	return XYZ_TO_SRGB * xyz;
}

// Chromaticity; black gives (0, 0).
double2 xyzToXy(const double3& xyz);

// CIE LCH(ab), D65 white, XYZ scaled to white Y = 100; hue in degrees (0, 360].
double3 xyzToLch(const double3& xyz);
// The reverse; any hue is accepted.
double3 lchToXyz(const double3& lch);

// Undoes the P010 tone curves on a normalised YUV triple in place; a null
// component is left out.
void inverseP010(double* y, double* u, double* v);

// "PQ", "HLG", "sRGB", "BT2020 with sRGB TRC", "PQ in SRGB", "P010", else "UNKNOWN".
QString gammaToString(int gamma);

// ---------------------------------------------------------- rounding

// Limits to lo..hi; NaN gives lo, infinities the nearer bound.
inline double clampNan(double v, double lo, double hi)
{
	return (v > lo) ? ((v < hi) ? v : hi) : lo;
}

// A value of 0..255 rounded half away from zero: its integer part, plus one
// when the rest (exact: the two are close) is a half or more. What
// std::round gives, without a call per component of every LUT entry.
inline uint8_t roundToByte(double v)
{
	const int whole = static_cast<int>(v);
	return static_cast<uint8_t>(whole + ((v - whole >= 0.5) ? 1 : 0));
}

// Each component clamped to 0..255 (NaN as 0), then rounded half away from zero.
inline byte3 toByte3(const double3& v)
{
	return { roundToByte(clampNan(v.x, 0.0, 255.0)), roundToByte(clampNan(v.y, 0.0, 255.0)),
		roundToByte(clampNan(v.z, 0.0, 255.0)) };
}

inline double3 toDouble3(const byte3& v)
{
	return { double(v.x), double(v.y), double(v.z) };
}

inline int3 toInt3(const byte3& v)
{
	return { v.x, v.y, v.z };
}

// Rounded half away from zero; a value beyond ±2^24 saturates there, NaN
// counts as +2^24 (so a broken colour scores as far off as possible).
int3 roundToInt3(const double3& v);

// Each component limited to 0..1 in place; NaN becomes 0.
inline void clamp01(double3& v)
{
	v.x = clampNan(v.x, 0.0, 1.0);
	v.y = clampNan(v.y, 0.0, 1.0);
	v.z = clampNan(v.z, 0.0, 1.0);
}

// ---------------------------------------------------------- text forms

// "[%1 %2 %3]", integers right-aligned in 3 characters.
QString toString(const byte3& v);
QString toString(const int3& v);
// "[%1 %2]" and "[%1 %2 %3]", fixed with 3 decimals, right-aligned in 7 characters.
QString toString(const double2& v);
QString toString(const double3& v);

// ------------------------------------------------------------ matrices

// Transposed cofactors over the determinant; a singular matrix yields
// infinities or NaNs.
double3x3 inverse(const double3x3& m);
// Adjugate over the determinant (expanded along the first column).
double4x4 inverse(const double4x4& m);

// Angle between two 2-D directions in radians.
double angleBetween(const double2& a, const double2& b);

} // namespace ColorSpaceMath
