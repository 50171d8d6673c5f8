/*
 * Turns a captured YUV colour into sRGB under one set of calibration parameters, and prints such a
 * set as assignable code. The long convertYuvToRgb runs a fixed chain: signal stretch, luma and
 * chroma scaling, matrix, transfer function, primaries, gains, clamp. The short overload feeds it
 * from a BestResult and then lets LchLists::correct adjust lightness, chroma and hue. That
 * correction needs lists sorted by falling hue (w) which were fitted on the long conversion's
 * output, so the two steps cannot swap.
 */
#include <lut-calibrator/BestResult.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>

using namespace ColorSpaceMath;

namespace {

constexpr double LIMITED_BLACK = 16.0 / 255.0;
constexpr double LOW_LEVEL = 128.0 / 255.0;
constexpr double MID_LEVEL = 192.0 / 255.0;

// The correction one list gives for a hue: multipliers of L and C (0 when not
// measured on both neighbours) and the hue offset.
struct HueCorrection
{
	double l = 0;
	double c = 0;
	double h = 0;
};

// Walks neighbouring entries, whose w must fall along the list, until a pair encloses the hue,
// then interpolates between them. With entries at 40 and 20 and a hue of 35, above is 5 and span
// 20, so t is 0.75 and the entry at 40 gets three quarters of the weight. An empty or one-entry
// list, or a hue outside the list, yields zeros, which callers treat as no correction.
HueCorrection lookup(const std::list<double4>& list, double hue)
{
	for (auto current = list.begin(); current != list.end(); ++current)
	{
		const auto next = std::next(current);
		if (next == list.end())
			break;
		if (next->w <= hue && hue <= current->w)
		{
			const double above = current->w - hue;
			const double span = (hue - next->w) + above;
			// Neighbours of one hue: the hue is exactly the current entry's.
			const double t = (span == 0) ? 1.0 : 1.0 - above / span;
			HueCorrection found;
			// A multiplier of 0 marks an unmeasured neighbour; interpolating with it would pull
			// the colour towards black or grey, so the result stays 0.
			found.l = (current->x > 0 && next->x > 0) ? (1.0 - t) * next->x + t * current->x : 0.0;
			found.c = (current->y > 0 && next->y > 0) ? (1.0 - t) * next->y + t * current->y : 0.0;
			found.h = (1.0 - t) * next->z + t * current->z;
			return found;
		}
	}
	return {};
}

double3 applied(const double3& lch, const HueCorrection& k)
{
	return { (k.l > 0) ? lch.x * k.l : lch.x, (k.c > 0) ? lch.y * k.c : lch.y, lch.z + k.h };
}

double3 lchToSrgb(const double3& lch)
{
	return xyzToSrgb(lchToXyz(lch) / 100.0);
}

double largest(const double3& v)
{
	return std::max({ v.x, v.y, v.z });
}

// Blends the L and C multipliers of two lists with weight j on the second,
// where both are measured.
void blend(double3& lch, double& offset, const HueCorrection& a, const HueCorrection& b, double j)
{
	// A multiplier missing on either side leaves that component as it was, while the hue offset is
	// mixed regardless.
	if (a.l > 0 && b.l > 0)
		lch.x *= (1.0 - j) * a.l + j * b.l;
	if (a.c > 0 && b.c > 0)
		lch.y *= (1.0 - j) * a.c + j * b.c;
	offset = (1.0 - j) * a.h + j * b.h;
}

// A number as printf "%f" writes it.
std::string fixed(double value)
{
	char text[64];
	std::snprintf(text, sizeof(text), "%f", value);
	return text;
}

void writeList(std::ostream& out, const std::list<double4>& list)
{
	out << "\n\t\t\tstd::list<double4>{\n\t\t\t\t";
	for (const double4& entry : list)
		out << "double4" << entry << ", ";
	out << "\n\t\t\t},\n";
}

} // namespace

void BestResult::writeBlock(std::ostream& out) const
{
	// The stream belongs to the caller, so its precision is put back at the end.
	const std::streamsize precision = out.precision(12);
	out << "/*\n";
	out << "BestResult bestResult;\n";
	out << "bestResult.coef = YuvConverter::YUV_COEFS(" << int(coef) << ");\n";
	out << "bestResult.coefMatrix = double4x4" << coefMatrix << ";\n";
	out << "bestResult.coefDelta = double2" << coefDelta << ";\n";
	out << "bestResult.coloredAspectMode = " << coloredAspectMode << ";\n";
	out << "bestResult.colorAspect = std::pair<double3, double3>(double3" << colorAspect.first << ", double3"
		<< colorAspect.second << ");\n";
	out << "bestResult.aspect = double3" << aspect << ";\n";
	out << "bestResult.bt2020Range = " << bt2020Range << ";\n";
	out << "bestResult.altConvert = " << altConvert << ";\n";
	out << "bestResult.altPrimariesToSrgb = double3x3" << altPrimariesToSrgb << ";\n";
	out << "bestResult.gamma = ColorSpaceMath::HDR_GAMMA(" << int(gamma) << ");\n";
	out << "bestResult.gammaHLG = " << fixed(gammaHLG) << ";\n";
	out << "bestResult.lchEnabled = " << (lchEnabled ? 1 : 0) << ";\n";
	out << "bestResult.lchPrimaries = LchLists{";
	writeList(out, lchPrimaries.low);
	writeList(out, lchPrimaries.mid);
	writeList(out, lchPrimaries.high);
	out << "\t\t};\n";
	out << "bestResult.nits = " << fixed(nits) << ";\n";
	out << "bestResult.signal.range = YuvConverter::COLOR_RANGE(" << int(signal.range) << ");\n";
	out << "bestResult.signal.yRange = " << fixed(signal.yRange) << ";\n";
	out << "bestResult.signal.upYLimit = " << fixed(signal.upYLimit) << ";\n";
	out << "bestResult.signal.downYLimit = " << fixed(signal.downYLimit) << ";\n";
	out << "bestResult.signal.yShift = " << fixed(signal.yShift) << ";\n";
	out << "bestResult.signal.isSourceP010 = " << (signal.isSourceP010 ? 1 : 0) << ";\n";
	// Written on the scale of the worker's log, the score divided by 300: a minError of 450
	// becomes 45000 / 30000 = 1.5.
	out << "bestResult.minError = " << fixed(std::round(double(minError) * 100.0) / 30000.0) << ";\n";
	out << "bestResult.signal.yuvRange = byte3{ " << int(signal.yuvRange.x) << ", " << int(signal.yuvRange.y) << ", "
		<< int(signal.yuvRange.z) << "};\n";
	out << "*/\n";
	out.precision(precision);
}

void LchLists::correct(double3& rgb) const
{
	double3 lch = xyzToLch(srgbToXyz(rgb) * 100.0);
	// With almost no chroma the hue is just noise, and a correction picked by it could tint a
	// grey.
	if (lch.y < 0.1)
		return;

	// The three lookups share the measured hue; the offset is added after them, since the lists
	// are keyed by uncorrected hue.
	const double hue = lch.z;
	const HueCorrection lowK = lookup(low, hue);
	const HueCorrection midK = lookup(mid, hue);
	const HueCorrection highK = lookup(high, hue);

	// How bright the colour is once corrected, judged by its strongest channel.
	const double brightness = std::max(largest(lchToSrgb(applied(lch, highK))), largest(lchToSrgb(applied(lch, lowK))));

	// Up to 128/255 just the low list acts, then low fades into mid until 192/255, and mid into
	// high above that. At a brightness of 160/255 both distances are 32/255, so j is 0.5 and low
	// and mid count equally; near 128/255 j approaches 0, which joins up with the first branch.
	double offset = 0;
	if (brightness <= LOW_LEVEL)
	{
		if (lowK.l > 0)
			lch.x *= lowK.l;
		if (lowK.c > 0)
			lch.y *= lowK.c;
		offset = lowK.h;
	}
	else if (brightness <= MID_LEVEL)
	{
		const double j =
			1.0 - std::abs(MID_LEVEL - brightness) / (std::abs(LOW_LEVEL - brightness) + std::abs(MID_LEVEL - brightness));
		blend(lch, offset, lowK, midK, j);
	}
	else
	{
		const double j =
			1.0 - std::abs(1.0 - brightness) / (std::abs(MID_LEVEL - brightness) + std::abs(1.0 - brightness));
		blend(lch, offset, midK, highK, j);
	}

	lch.z += offset;
	rgb = lchToSrgb(lch);
}

double3 convertYuvToRgb(const YuvConverter& converter, double3 yuv, const std::pair<uint8_t, uint8_t>& chromaBytes,
	const double3& aspect, const double4x4& coefMatrix, HDR_GAMMA gamma, double gammaHLG, double nits, int altConvert,
	const double3x3& altPrimariesToSrgb, int bt2020Range, const SignalParams& signal, int coloredAspectMode,
	const std::pair<double3, double3>& colorAspect)
{
	// 1. Signal preparation.
	if (gamma == P010)
	{
		inverseP010(&yuv.x, &yuv.y, &yuv.z);
	}
	else if (gamma == sRGB || gamma == BT2020inSRGB)
	{
		// Captured black and white land on the range's nominal black and white.
		yuv.x = (yuv.x - signal.downYLimit) / (signal.upYLimit - signal.downYLimit) * signal.yRange + signal.yShift;
	}

	// 2. Luma scale.
	if (signal.range == YuvConverter::LIMITED)
		yuv.x = (yuv.x < LIMITED_BLACK) ? LIMITED_BLACK : LIMITED_BLACK + (yuv.x - LIMITED_BLACK) * aspect.x;
	else if (signal.range == YuvConverter::FULL)
		yuv.x = yuv.x * aspect.x;

	// 3. Chroma scale around 0.5, except for neutral colours.
	const bool neutral = chromaBytes.first == 128 && chromaBytes.second == 128;
	// Neutrality is judged by the bytes, since 128/255 lies about 0.002 above 0.5 and scaling that
	// remainder would tint greys.
	if (!neutral)
	{
		yuv.y = (yuv.y - 0.5) * aspect.y + 0.5;
		yuv.z = (yuv.z - 0.5) * aspect.z + 0.5;
	}

	// 4. Coefficients.
	double3 rgb = converter.toRgb(coefMatrix, yuv);

	// 5. Transfer function.
	switch (gamma)
	{
		case PQ:
		case P010:
			// PQ encodes up to 10000 cd/m², so nits enters as a ratio, 50 for nits = 200, and must
			// not be zero; the HLG branch multiplies by nits instead.
			rgb = pqEotf(10000.0 / nits, rgb);
			break;
		case HLG:
			rgb = hlgOotf(hlgInverseOetf(rgb), gammaHLG) * nits;
			break;
		case sRGB:
			break;
		case BT2020inSRGB:
			rgb = srgbEotf(rgb);
			break;
		case PQinSRGB:
			rgb = pqEotf(10000.0 / nits, srgbOetf(rgb));
			break;
		default:
			rgb = double3{};
			break;
	}

	// 6. Primaries and sRGB encoding; an sRGB signal is already both.
	double3 out = rgb;
	if (gamma != sRGB)
	{
		// The matrix needs linear light, so it comes before the sRGB encoding.
		out = (altConvert != 0) ? altPrimariesToSrgb * rgb : bt2020ToBt709(rgb);
		out = srgbOetf(out);
	}

	// 7. From the BT.709/BT.2020 curve into sRGB.
	if (bt2020Range != 0)
		out = srgbOetf(bt2020InverseOetf(out));

	// 8. Per-channel gains; neutral colours take their mean.
	if (coloredAspectMode != 0)
	{
		// Gains are picked by mode: 1 takes the first set, 2 the average of both, any other
		// non-zero value the second.
		const double3& first = colorAspect.first;
		const double3& second = colorAspect.second;
		double3 gain;
		if (coloredAspectMode == 1)
			gain = first;
		else if (coloredAspectMode == 2)
			gain = { (first.x + second.x) / 2.0, (first.y + second.y) / 2.0, (first.z + second.z) / 2.0 };
		else
			gain = second;

		if (neutral)
		{
			// One factor for the three channels keeps a grey grey.
			const double mean = (coloredAspectMode == 2)
				? (first.x + first.y + first.z + second.x + second.y + second.z) / 6.0
				: (gain.x + gain.y + gain.z) / 3.0;
			out = out * mean;
		}
		else
		{
			out = { out.x * gain.x, out.y * gain.y, out.z * gain.z };
		}
	}

	// 9.
	clamp01(out);
	return out;
}

double3 convertYuvToRgb(const YuvConverter& converter, const BestResult& result, const double3& yuv,
	const std::pair<uint8_t, uint8_t>& chromaBytes)
{
	double3 rgb = convertYuvToRgb(converter, yuv, chromaBytes, result.aspect, result.coefMatrix, result.gamma,
		result.gammaHLG, result.nits, result.altConvert, result.altPrimariesToSrgb, result.bt2020Range, result.signal,
		result.coloredAspectMode, result.colorAspect);
	if (result.lchEnabled)
		result.lchPrimaries.correct(rgb);
	return rgb;
}
