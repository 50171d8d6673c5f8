#pragma once

// Normalised YUV to RGB and back for the four luma coefficient sets and the
// two signal ranges, from matrices built once by the constructor, plus
// matrices for any luma coefficients. Immutable after construction, so any
// number of threads may use one converter.

#include <lut-calibrator/ColorSpaceMath.h>

#include <QString>

#include <array>

class YuvConverter
{
public:
	// Luma coefficient sets (Kr, Kb).
	enum YUV_COEFS : int
	{
		FCC = 0,
		BT601 = 1,
		BT709 = 2,
		BT2020 = 3
	};

	enum COLOR_RANGE : int
	{
		FULL = 1,
		LIMITED = 2
	};

	YuvConverter();

	// The matrix of (range, coef) times (v, 1), not clamped. A range other
	// than 1..2 or a set other than 0..3 throws std::out_of_range.
	double3 toRgb(COLOR_RANGE range, YUV_COEFS coef, const double3& yuv) const;
	double3 toYuv(COLOR_RANGE range, YUV_COEFS coef, const double3& rgb) const;
	// Any YUV-to-RGB matrix times (yuv, 1).
	double3 toRgb(const double4x4& matrix, const double3& yuv) const { return matrix * yuv; }

	// The stored matrices (same checks as above), for loops that convert
	// many colours of one kind.
	const double4x4& yuvToRgbMatrix(COLOR_RANGE range, YUV_COEFS coef) const;
	const double4x4& rgbToYuvMatrix(COLOR_RANGE range, YUV_COEFS coef) const;

	// The inverse of the RGB-to-YUV matrix of these coefficients; Kr or Kb
	// of 1 divides by zero.
	double4x4 createYuvToRgbMatrix(COLOR_RANGE range, double Kr, double Kb) const;

	double2 getCoefficients(YUV_COEFS coef) const;
	// "FCC", "BT601", "BT709", "BT2020", anything else "?".
	static QString coefToString(int coef);

private:
	static double4x4 createRgbToYuvMatrix(COLOR_RANGE range, double Kr, double Kb);
	static int rangeIndex(int range);
	static int coefIndex(int coef);

	std::array<double2, 4> _coefficients;
	// [range - 1][coef]
	std::array<std::array<double4x4, 4>, 2> _yuvToRgb;
	std::array<std::array<double4x4, 4>, 2> _rgbToYuv;
};
