/*
 * Converts between RGB and YUV on a scale of 0 to 1, using matrices prepared for each pair of
 * range and coefficient set. The constructor builds the RGB to YUV matrices and inverts them, so
 * the two directions match up to rounding. Later conversions only look up a matrix, and an unknown
 * range or set throws std::out_of_range.
 */
#include <lut-calibrator/YuvConverter.h>

#include <stdexcept>

namespace {

constexpr double NEUTRAL_CHROMA = 128.0 / 255.0;

} // namespace

// The pairs are Kr and Kb, indexed by the coefficient enum, so their order must follow it from FCC
// to BT2020.
YuvConverter::YuvConverter()
	: _coefficients{ { { 0.3, 0.11 }, { 0.299, 0.114 }, { 0.2126, 0.0722 }, { 0.2627, 0.0593 } } }
{
	for (int coef = FCC; coef <= BT2020; ++coef)
	{
		for (const COLOR_RANGE range : { FULL, LIMITED })
		{
			const double2& k = _coefficients[coef];
			const double4x4 rgbToYuv = createRgbToYuvMatrix(range, k.x, k.y);
			_rgbToYuv[range - 1][coef] = rgbToYuv;
			_yuvToRgb[range - 1][coef] = ColorSpaceMath::inverse(rgbToYuv);
		}
	}
}

int YuvConverter::rangeIndex(int range)
{
	if (range != FULL && range != LIMITED)
		throw std::out_of_range("YuvConverter: unknown range");
	return range - 1;
}

int YuvConverter::coefIndex(int coef)
{
	if (coef < FCC || coef > BT2020)
		throw std::out_of_range("YuvConverter: unknown coefficients");
	return coef;
}

const double4x4& YuvConverter::yuvToRgbMatrix(COLOR_RANGE range, YUV_COEFS coef) const
{
	return _yuvToRgb[rangeIndex(range)][coefIndex(coef)];
}

const double4x4& YuvConverter::rgbToYuvMatrix(COLOR_RANGE range, YUV_COEFS coef) const
{
	return _rgbToYuv[rangeIndex(range)][coefIndex(coef)];
}

double3 YuvConverter::toRgb(COLOR_RANGE range, YUV_COEFS coef, const double3& yuv) const
{
	return yuvToRgbMatrix(range, coef) * yuv;
}

double3 YuvConverter::toYuv(COLOR_RANGE range, YUV_COEFS coef, const double3& rgb) const
{
	return rgbToYuvMatrix(range, coef) * rgb;
}

double4x4 YuvConverter::createRgbToYuvMatrix(COLOR_RANGE range, double Kr, double Kb)
{
	const bool limited = (range == LIMITED);
	// In limited range, white gets Y = 219/255 + 16/255 = 235/255, and black 16/255.
	const double cY = limited ? 219.0 / 255.0 : 1.0;
	const double cC = limited ? 224.0 / 255.0 : 1.0;
	const double oY = limited ? 16.0 / 255.0 : 0.0;
	const double Kg = 1.0 - Kr - Kb;
	// These factors scale the colour differences so that pure blue reaches U = +0.5 and pure red V
	// = +0.5 before cC and the offset. For grey the chroma terms cancel out, which leaves
	// NEUTRAL_CHROMA.
	const double u = 0.5 / (1.0 - Kb);
	const double v = 0.5 / (1.0 - Kr);

	// Columns R, G, B and the offset; rows Y, U, V and the affine 1.
	return { { cY * Kr, -Kr * u * cC, (1.0 - Kr) * v * cC, 0 }, { cY * Kg, -Kg * u * cC, -Kg * v * cC, 0 },
		{ cY * Kb, (1.0 - Kb) * u * cC, -Kb * v * cC, 0 }, { oY, NEUTRAL_CHROMA, NEUTRAL_CHROMA, 1 } };
}

double4x4 YuvConverter::createYuvToRgbMatrix(COLOR_RANGE range, double Kr, double Kb) const
{
	return ColorSpaceMath::inverse(createRgbToYuvMatrix(range, Kr, Kb));
}

double2 YuvConverter::getCoefficients(YUV_COEFS coef) const
{
	return _coefficients[coefIndex(coef)];
}

QString YuvConverter::coefToString(int coef)
{
	switch (coef)
	{
		case FCC:
			return QStringLiteral("FCC");
		case BT601:
			return QStringLiteral("BT601");
		case BT709:
			return QStringLiteral("BT709");
		case BT2020:
			return QStringLiteral("BT2020");
		default:
			return QStringLiteral("?");
	}
}
