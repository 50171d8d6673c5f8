#pragma once

// The standards' own transfer curves, written out as the documents give
// them, to make test signals and to check the program's conversions against.

#include <algorithm>
#include <cmath>

namespace standardcurves {

// SMPTE ST 2084: linear light (1.0 = 10000 cd/m²) to the PQ signal.
inline double pqEncode(double linear)
{
	const double m1 = 2610.0 / 16384.0;
	const double m2 = 2523.0 / 4096.0 * 128.0;
	const double c1 = 3424.0 / 4096.0;
	const double c2 = 2413.0 / 4096.0 * 32.0;
	const double c3 = 2392.0 / 4096.0 * 32.0;
	const double y = std::pow(std::max(linear, 0.0), m1);
	return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// ARIB STD-B67 OETF.
inline double hlgEncode(double linear)
{
	const double a = 0.17883277;
	const double b = 1.0 - 4.0 * a;
	const double c = 0.5 - a * std::log(4.0 * a);
	return (linear <= 1.0 / 12.0) ? std::sqrt(3.0 * linear) : a * std::log(12.0 * linear - b) + c;
}

// BT.709 / BT.2020 OETF and its inverse.
inline double bt709Encode(double linear)
{
	const double alpha = 1.09929682680944;
	const double beta = 0.018053968510807;
	return (linear < beta) ? 4.5 * linear : alpha * std::pow(linear, 0.45) - (alpha - 1.0);
}

inline double bt709Decode(double encoded)
{
	const double alpha = 1.09929682680944;
	return (encoded < 0.081242858) ? encoded / 4.5 : std::pow((encoded + alpha - 1.0) / alpha, 1.0 / 0.45);
}

// The textbook sRGB curves (IEC 61966-2-1).
inline double srgbEncode(double linear)
{
	return (linear <= 0.0031308) ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

inline double srgbDecode(double encoded)
{
	return (encoded <= 0.04045) ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

} // namespace standardcurves
