/*
 * Converts colours between XYZ, xy chromaticity and LCh, undoes the P010 curves, multiplies and
 * inverts matrices, and formats values for logs. The matrices are stored by column, so the 4x4
 * product and both inversions unpack them with toRows into arrays indexed [row][column], calculate
 * there, and pack the result with fromRows. xyzToLch and lchToXyz are a pair: they share the white
 * point and the two-branch curve of labF and labFInverse, so a change to one needs the same change
 * in the other. The code keeps no state of its own between calls.
 */
#include <lut-calibrator/ColorSpaceMath.h>

#include <utils/FrameDecoder.h>

#include <ostream>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double LAB_EPSILON = 0.008856;
constexpr double LAB_KAPPA = 7.787;
// Equals 16/116, so that labF(0) gives L = 116 * 16/116 - 16 = 0 for black.
constexpr double LAB_OFFSET = 0.13793103448275862;

// 2^24: far beyond any colour, small enough that its square sums fit 64 bits.
constexpr double INT3_LIMIT = 16777216.0;

using Rows3 = double[3][3];
using Rows4 = double[4][4];

// The struct holds columns and the array is indexed by row first, so column c of the struct fills
// a[0..2][c].
void toRows(const double3x3& m, Rows3& a)
{
	const double3* cols[3] = { &m.c0, &m.c1, &m.c2 };
	for (int c = 0; c < 3; ++c)
	{
		a[0][c] = cols[c]->x;
		a[1][c] = cols[c]->y;
		a[2][c] = cols[c]->z;
	}
}

double3x3 fromRows(const Rows3& a)
{
	return { { a[0][0], a[1][0], a[2][0] }, { a[0][1], a[1][1], a[2][1] }, { a[0][2], a[1][2], a[2][2] } };
}

void toRows(const double4x4& m, Rows4& a)
{
	const double4* cols[4] = { &m.c0, &m.c1, &m.c2, &m.c3 };
	for (int c = 0; c < 4; ++c)
	{
		a[0][c] = cols[c]->x;
		a[1][c] = cols[c]->y;
		a[2][c] = cols[c]->z;
		a[3][c] = cols[c]->w;
	}
}

double4x4 fromRows(const Rows4& a)
{
	return { { a[0][0], a[1][0], a[2][0], a[3][0] }, { a[0][1], a[1][1], a[2][1], a[3][1] },
		{ a[0][2], a[1][2], a[2][2], a[3][2] }, { a[0][3], a[1][3], a[2][3], a[3][3] } };
}

// Determinant of the 3×3 minor of `a` without row `skipRow` and column `skipCol`.
double minor4(const Rows4& a, int skipRow, int skipCol)
{
	double m[3][3];
	for (int r = 0, mr = 0; r < 4; ++r)
	{
		// mr and mc advance only for kept rows and columns, which packs the rest without a gap:
		// with skipRow 1, rows 0, 2 and 3 land in 0, 1 and 2.
		if (r == skipRow)
			continue;
		for (int c = 0, mc = 0; c < 4; ++c)
		{
			if (c == skipCol)
				continue;
			m[mr][mc++] = a[r][c];
		}
		++mr;
	}
	return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
		+ m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The linear branch takes over near zero, where the slope of the cube root grows without bound;
// negative input takes it too.
double labF(double t)
{
	return (t > LAB_EPSILON) ? std::cbrt(t) : LAB_KAPPA * t + LAB_OFFSET;
}

// The branch is chosen by the cube, because the threshold is on the scale of t and not of f: f =
// 0.5 gives 0.125 and is returned as it is, while f = 0.2 gives 0.008 and goes through the linear
// part to about 0.00797.
double labFInverse(double f)
{
	const double t = f * f * f;
	return (t > LAB_EPSILON) ? t : (f - LAB_OFFSET) / LAB_KAPPA;
}

// NaN has to be caught first, since clamp passes it through and converting it to int is undefined.
// It becomes the upper limit, so it counts as a very distant colour. Halves round away from zero:
// 2.5 gives 3 and -2.5 gives -3.
int roundSaturated(double v)
{
	if (std::isnan(v))
		return static_cast<int>(INT3_LIMIT);
	return static_cast<int>(std::round(std::clamp(v, -INT3_LIMIT, INT3_LIMIT)));
}

// Chroma is centred on 128/255, which maps to a = 0. The curve gets the magnitude only and the
// sign is put back afterwards, so both sides are treated alike. The result is scaled by 112
// instead of 128: a curve value of 1 ends at 240/255, the top of limited range chroma.
double chromaInverseP010(double x)
{
	const double a = (x * 255.0 - 128.0) / 128.0;
	double b = FrameDecoder::inverseP010ChromaCurve(std::abs(a));
	if (a < 0)
		b = -b;
	return (b * 112.0 + 128.0) / 255.0;
}

} // namespace

// Each column of the product is a applied to the same column of b, so b acts first on a vector.
double3x3 operator*(const double3x3& a, const double3x3& b)
{
	return { a * b.c0, a * b.c1, a * b.c2 };
}

double4x4 operator*(const double4x4& a, const double4x4& b)
{
	Rows4 x;
	Rows4 y;
	Rows4 p;
	toRows(a, x);
	toRows(b, y);
	for (int r = 0; r < 4; ++r)
	{
		for (int c = 0; c < 4; ++c)
			p[r][c] = x[r][0] * y[0][c] + x[r][1] * y[1][c] + x[r][2] * y[2][c] + x[r][3] * y[3][c];
	}
	return fromRows(p);
}

std::ostream& operator<<(std::ostream& out, const double2& v)
{
	return out << '{' << v.x << ", " << v.y << '}';
}

std::ostream& operator<<(std::ostream& out, const double3& v)
{
	return out << '{' << v.x << ", " << v.y << ", " << v.z << '}';
}

std::ostream& operator<<(std::ostream& out, const double4& v)
{
	return out << '{' << v.x << ", " << v.y << ", " << v.z << ", " << v.w << '}';
}

std::ostream& operator<<(std::ostream& out, const double3x3& m)
{
	return out << '{' << m.c0 << ", " << m.c1 << ", " << m.c2 << '}';
}

std::ostream& operator<<(std::ostream& out, const double4x4& m)
{
	return out << '{' << m.c0 << ", " << m.c1 << ", " << m.c2 << ", " << m.c3 << '}';
}

namespace ColorSpaceMath {

double2 xyzToXy(const double3& xyz)
{
	// The lower bound keeps black from dividing zero by zero: {0, 0, 0} gives {0, 0}.
	const double sum = std::max(xyz.x + xyz.y + xyz.z, 2.220446049250313e-16);
	return { xyz.x / sum, xyz.y / sum };
}

double3 xyzToLch(const double3& xyz)
{
	const double fx = labF(xyz.x / WHITE_X);
	const double fy = labF(xyz.y / WHITE_Y);
	const double fz = labF(xyz.z / WHITE_Z);
	const double l = 116.0 * fy - 16.0;
	const double a = 500.0 * (fx - fy);
	const double b = 200.0 * (fy - fz);
	const double c = std::sqrt(a * a + b * b);
	const double h = std::atan2(b, a) * 180.0 / PI;
	// atan2 returns -180 to 180 degrees, and negative angles are moved up by a full turn: -90
	// becomes 270. An angle of exactly 0, as for a neutral grey, is returned as 360.
	return { l, c, (h > 0) ? h : 360.0 - std::abs(h) };
}

double3 lchToXyz(const double3& lch)
{
	const double radians = lch.z * PI / 180.0;
	const double a = lch.y * std::cos(radians);
	const double b = lch.y * std::sin(radians);
	// Solves the L, a and b formulas of xyzToLch backwards: fy comes from L alone, and fx and fz
	// are then offsets from it.
	const double fy = (lch.x + 16.0) / 116.0;
	const double fx = fy + a / 500.0;
	const double fz = fy - b / 200.0;
	return { labFInverse(fx) * WHITE_X, labFInverse(fy) * WHITE_Y, labFInverse(fz) * WHITE_Z };
}

// Works in place on values scaled to 0..1; a null pointer skips that component.
void inverseP010(double* y, double* u, double* v)
{
	if (y != nullptr)
		*y = FrameDecoder::inverseP010LuminanceCurve(*y);
	if (u != nullptr)
		*u = chromaInverseP010(*u);
	if (v != nullptr)
		*v = chromaInverseP010(*v);
}

QString gammaToString(int gamma)
{
	switch (gamma)
	{
		case PQ:
			return QStringLiteral("PQ");
		case HLG:
			return QStringLiteral("HLG");
		case sRGB:
			return QStringLiteral("sRGB");
		case BT2020inSRGB:
			return QStringLiteral("BT2020 with sRGB TRC");
		case PQinSRGB:
			return QStringLiteral("PQ in SRGB");
		case P010:
			return QStringLiteral("P010");
		default:
			return QStringLiteral("UNKNOWN");
	}
}

int3 roundToInt3(const double3& v)
{
	return { roundSaturated(v.x), roundSaturated(v.y), roundSaturated(v.z) };
}

// Each number is padded to three characters, so 7 and 255 line up in a report.
QString toString(const byte3& v)
{
	return QStringLiteral("[%1 %2 %3]").arg(int(v.x), 3).arg(int(v.y), 3).arg(int(v.z), 3);
}

QString toString(const int3& v)
{
	return QStringLiteral("[%1 %2 %3]").arg(v.x, 3).arg(v.y, 3).arg(v.z, 3);
}

QString toString(const double2& v)
{
	return QStringLiteral("[%1 %2]").arg(v.x, 7, 'f', 3).arg(v.y, 7, 'f', 3);
}

QString toString(const double3& v)
{
	return QStringLiteral("[%1 %2 %3]").arg(v.x, 7, 'f', 3).arg(v.y, 7, 'f', 3).arg(v.z, 7, 'f', 3);
}

// Divides the transposed cofactors by the determinant, which must not be zero.
double3x3 inverse(const double3x3& m)
{
	Rows3 a;
	toRows(m, a);
	Rows3 cof;
	for (int r = 0; r < 3; ++r)
	{
		for (int c = 0; c < 3; ++c)
		{
			// For r = 0, c = 1 the indices are r1 = 1, r2 = 2, c1 = 2, c2 = 0, which gives a12 *
			// a20 - a10 * a22: the minor already negated.
			const int r1 = (r + 1) % 3;
			const int r2 = (r + 2) % 3;
			const int c1 = (c + 1) % 3;
			const int c2 = (c + 2) % 3;
			// Cyclic order carries the sign of the cofactor.
			cof[r][c] = a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1];
		}
	}
	const double det = a[0][0] * cof[0][0] + a[0][1] * cof[0][1] + a[0][2] * cof[0][2];
	Rows3 inv;
	for (int r = 0; r < 3; ++r)
	{
		// The swapped indices of cof do the transposition.
		for (int c = 0; c < 3; ++c)
			inv[r][c] = cof[c][r] / det;
	}
	return fromRows(inv);
}

double4x4 inverse(const double4x4& m)
{
	Rows4 a;
	toRows(m, a);
	Rows4 cof;
	for (int r = 0; r < 4; ++r)
	{
		// The signs alternate like a chessboard here, because minor4 keeps the rows and columns in
		// their natural order.
		for (int c = 0; c < 4; ++c)
			cof[r][c] = (((r + c) % 2 == 0) ? 1.0 : -1.0) * minor4(a, r, c);
	}
	const double det = a[0][0] * cof[0][0] + a[1][0] * cof[1][0] + a[2][0] * cof[2][0] + a[3][0] * cof[3][0];
	Rows4 inv;
	for (int r = 0; r < 4; ++r)
	{
		for (int c = 0; c < 4; ++c)
			inv[r][c] = cof[c][r] / det;
	}
	return fromRows(inv);
}

// Returns radians from 0 to pi. Rounding can push the cosine of parallel vectors just above 1,
// where acos would give NaN, so it is limited on both sides. A vector of length zero makes c NaN;
// std::max then keeps its first argument, -1, and the result is pi, so the argument order matters.
double angleBetween(const double2& a, const double2& b)
{
	const double lengthA = std::sqrt(a.x * a.x + a.y * a.y);
	const double lengthB = std::sqrt(b.x * b.x + b.y * b.y);
	const double c = (a.x / lengthA) * (b.x / lengthB) + (a.y / lengthA) * (b.y / lengthB);
	if (c > 1.0)
		return 0.0;
	return std::acos(std::max(-1.0, c));
}

} // namespace ColorSpaceMath
