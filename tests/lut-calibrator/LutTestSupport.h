#pragma once

// Shared pieces of the LUT tests: the standards' transfer curves, a result whose conversion has no transfer
// function (quick to write as a whole file), reading the written file, and an
// old LUT of marker bytes.

#include <gtest/gtest.h>

#include <common/StandardCurves.h>

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/LutFileWriter.h>
#include <lut-calibrator/YuvConverter.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>

namespace luttest {

constexpr qint64 TABLE_SIZE = 50331648;
constexpr qint64 FILE_SIZE = 3 * TABLE_SIZE;

// The standards' own curves, written out to check the conversions against.
using standardcurves::bt709Decode;
using standardcurves::bt709Encode;
using standardcurves::hlgEncode;
using standardcurves::pqEncode;
using standardcurves::srgbDecode;
using standardcurves::srgbEncode;

// Captured black and white on the range's nominal levels, plain BT.709
// conversion, no gains: a table entry is the matrix output of its input.
inline BestResult plainResult(YuvConverter::COLOR_RANGE range)
{
	const YuvConverter converter;
	const bool limited = range == YuvConverter::LIMITED;
	BestResult result;
	result.coef = YuvConverter::BT709;
	result.coefMatrix = converter.yuvToRgbMatrix(range, YuvConverter::BT709);
	result.aspect = double3{ 1, 1, 1 };
	result.gamma = ColorSpaceMath::sRGB;
	result.signal.range = range;
	result.signal.yRange = limited ? 219.0 / 255.0 : 1.0;
	result.signal.yShift = limited ? 16.0 / 255.0 : 0.0;
	result.signal.downYLimit = result.signal.yShift;
	result.signal.upYLimit = limited ? 235.0 / 255.0 : 1.0;
	return result;
}

inline QString lutPath(const QString& dir)
{
	return LutFileWriter::targetPath(dir);
}

inline QString tmpPath(const QString& dir)
{
	return LutFileWriter::temporaryPath(dir);
}

inline QByteArray readAll(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline size_t hashOf(const QByteArray& bytes)
{
	return std::hash<std::string_view>{}(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// The entry of table `table` for the input bytes (c0, c1, c2) in a whole file.
inline byte3 entryOf(const QByteArray& file, int table, int c0, int c1, int c2)
{
	const qint64 at = table * TABLE_SIZE + ((qint64(c2) * 256 + c1) * 256 + c0) * 3;
	const auto* p = reinterpret_cast<const uint8_t*>(file.constData() + at);
	return { p[0], p[1], p[2] };
}

// A small file of recognisable bytes where an old LUT would be.
inline QByteArray writeMarkerLut(const QString& dir)
{
	const QByteArray marker = QByteArray("old LUT, must survive ").repeated(100);
	QFile file(lutPath(dir));
	EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(marker) == marker.size());
	return marker;
}

} // namespace luttest

// Readable failures for the triples.
inline void PrintTo(const byte3& v, std::ostream* out)
{
	*out << "[" << int(v.x) << " " << int(v.y) << " " << int(v.z) << "]";
}

inline void PrintTo(const int3& v, std::ostream* out)
{
	*out << "[" << v.x << " " << v.y << " " << v.z << "]";
}

inline void PrintTo(const QString& text, std::ostream* out)
{
	*out << '"' << text.toStdString() << '"';
}
