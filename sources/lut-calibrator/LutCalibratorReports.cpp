// The plain-text reports of a calibration run, written to the log.

#include <lut-calibrator/LutCalibrator.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/Logger.h>

#include <QStringList>

#include <algorithm>
#include <array>
#include <vector>

using namespace ColorSpaceMath;

namespace {

// Characters of a report line in one record: with the prefix, and even in
// multi-byte characters, below the logger's limit of 1023 bytes.
constexpr qsizetype REPORT_PIECE = 250;
// This is a minimum width: arg pads shorter text with spaces on the left and leaves longer text
// whole, so a long value shifts its row but is never cut.
constexpr int FIELD = 12;
constexpr int LEVELS = GRID_LEVELS;
const QString LINE_END = QStringLiteral("\r\n");

struct NamedColor
{
	const char* name;
	int r;
	int g;
	int b;
};

// The numbers are grid indexes, not bytes: namedColorsReport uses them directly on the captured
// grid, so each must stay below GRID_LEVELS. Keep the array size equal to the number of rows,
// because a larger size would add entries with a null name.
constexpr std::array<NamedColor, 22> NAMED_COLORS{ {
	{ "White", 16, 16, 16 }, { "Red", 16, 0, 0 }, { "Green", 0, 16, 0 }, { "Blue", 0, 0, 16 },
	{ "UpperRed", 12, 0, 0 }, { "UpperGreen", 0, 12, 0 }, { "UpperBlue", 0, 0, 12 },
	{ "MiddleRed", 8, 0, 0 }, { "MiddleGreen", 0, 8, 0 }, { "MiddleBlue", 0, 0, 8 },
	{ "LowRed", 4, 0, 0 }, { "LowGreen", 0, 4, 0 }, { "LowBlue", 0, 0, 4 },
	{ "Yellow", 16, 16, 0 }, { "Magenta", 16, 0, 16 }, { "Cyan", 0, 16, 16 }, { "Orange", 16, 8, 0 },
	{ "LimeBlue", 0, 16, 8 }, { "Pink", 16, 0, 8 }, { "LimeRed", 8, 16, 0 }, { "Azure", 0, 8, 16 },
	{ "Violet", 8, 0, 16 },
} };

QString field(const QString& text)
{
	return QStringLiteral("%1").arg(text, FIELD);
}

QString rgbField(const int3& rgb)
{
	return field(toString(rgb));
}

QString rgbField(const byte3& rgb)
{
	return field(toString(rgb));
}

QString correctedItems(const BoardColorSample& sample)
{
	QStringList items;
	for (const byte3& rgb : sample.getCorrectedColors())
		items << rgbField(rgb);
	return items.join(QStringLiteral(", "));
}

QString dashes(int count)
{
	return QString(count, QLatin1Char('-'));
}

// An LCH colour back to RGB bytes.
byte3 lchToRgbBytes(const double3& lch)
{
	// LCH is taken from XYZ on a scale of 0 to 100, while xyzToSrgb gets 0 to 1, hence the
	// division before the bytes are scaled up.
	return toByte3(xyzToSrgb(lchToXyz(lch) / 100.0) * 255.0);
}

struct PrimaryEntry
{
	int3 referenceRgb;
	double3 referenceLch;
	// Zeros when the LUT creation did not reach the colour.
	double3 capturedLch;
	// Tells the zeros of a colour without data from a captured black, so that no delta or hue
	// shift is worked out from them.
	bool measured = false;
};

} // namespace

// Splits the report at LINE_END, so callers must join their lines with it. A line of 600
// characters becomes records of 250, 250 and 100.
void LutCalibrator::sendReport(Logger* log, const QString& report)
{
	// One record a line: the logger writes a record as one line (line breaks
	// in it would be escaped), so a report reads as a block of "<Report>"
	// lines. A line too long for one record goes on in the next.
	const QStringList lines = report.split(LINE_END);
	for (const QString& line : lines)
	{
		qsizetype from = 0;
		// The test comes after the first record so that an empty line still gives one; a line of
		// exactly 250 characters gives one as well.
		do
		{
			Debug(log, "<Report> %s", QSTRING_CSTR(line.mid(from, REPORT_PIECE)));
			from += REPORT_PIECE;
		} while (from < line.size());
	}
}

// Returns the text without logging it. With corrected set, a row shows the colours from
// getCorrectedColors; without it, the YUV values from getTopColors and their RGB. The named
// colours come first, then the grey diagonal of the grid.
QString LutCalibrator::namedColorsReport(bool corrected) const
{
	// An undetected range reads as full range.
	const auto range = (_capturedColors->getRange() == YuvConverter::LIMITED) ? YuvConverter::LIMITED : YuvConverter::FULL;
	const auto line = [&](const QString& name, const BoardColorSample& sample) {
		QStringList items;
		QString note;
		if (corrected)
		{
			const auto colors = sample.getCorrectedColors();
			for (const byte3& rgb : colors)
				items << rgbField(rgb);
			// An empty list also gets the plain note, so a row with nothing after the arrow means
			// that no corrected colour was stored.
			note = colors.size() <= 1 ? QStringLiteral("[corrected]") : QStringLiteral("[corrected, source noise detected]");
		}
		else
		{
			const auto top = sample.getTopColors();
			for (const auto& [yuv, count] : top)
			{
				// The matrices work on 0 to 1, so the bytes are scaled down and back up. The
				// coefficients are fixed to BT709 here, whatever set the search selects, so this
				// RGB is only a guide to the raw YUV beside it.
				const double3 rgb = _yuvConverter->toRgb(range, YuvConverter::BT709, toDouble3(yuv) / 255.0) * 255.0;
				items << QStringLiteral("%1 (YUV: %2)").arg(rgbField(toByte3(rgb)), field(toString(yuv)));
			}
			if (top.size() >= 2)
				note = QStringLiteral(" [source noise detected]");
		}
		return QStringLiteral("%1: %2 => %3 %4")
			.arg(field(name), rgbField(sample.getReferenceRgb()), items.join(QStringLiteral(", ")), note);
	};

	QStringList lines;
	for (const NamedColor& named : NAMED_COLORS)
		lines << line(QString::fromLatin1(named.name), _capturedColors->grid[named.r][named.g][named.b]);
	for (int i = 0; i < LEVELS; ++i)
		lines << line(QStringLiteral("WHITE_%1").arg(i), _capturedColors->grid[i][i][i]);
	return lines.join(LINE_END);
}

void LutCalibrator::detailedResultsReport()
{
	QStringList lines;
	lines << dashes(97) << QString(40, QLatin1Char(' ')) + QStringLiteral("Detailed results") << dashes(97);
	for (int r = 0; r < LEVELS; ++r)
	{
		for (int g = 0; g < LEVELS; ++g)
		{
			for (int b = 0; b < LEVELS; ++b)
			{
				// Outside debug mode a point is listed only if all three indexes are multiples of
				// 4: (4, 8, 0) is kept, (4, 8, 1) is skipped.
				if (!_debug && (r % 4 != 0 || g % 4 != 0 || b % 4 != 0))
					continue;
				const BoardColorSample& sample = _capturedColors->grid[r][g][b];
				const QString note =
					sample.getCorrectedColors().size() < 2 ? QString() : QStringLiteral("[source noise detected]");
				lines << QStringLiteral("%1 => %2 %3").arg(rgbField(sample.getReferenceRgb()), correctedItems(sample), note);
			}
		}
	}
	lines << dashes(97);
	sendReport(_log, lines.join(LINE_END));
}

// Compares reference and captured colours in LCH for the three colour classes that getReferenceLch
// numbers 1 to 3. It reads the corrected colours, so it has to run after the LUT creation has
// stored them.
void LutCalibrator::lchPrimariesReport(Logger* log, const BoardUtils::CapturedColors& captured)
{
	std::array<std::vector<PrimaryEntry>, 3> classes;
	for (int r = LEVELS - 1; r >= 0; --r)
	{
		for (int g = LEVELS - 1; g >= 0; --g)
		{
			for (int b = LEVELS - 1; b >= 0; --b)
			{
				const BoardColorSample& sample = captured.grid[r][g][b];
				const auto [referenceLch, colorClass] = sample.getReferenceLch();
				if (colorClass < 1 || colorClass > 3)
					continue;
				PrimaryEntry entry{ sample.getReferenceRgb(), referenceLch, {}, false };
				const auto corrected = sample.getCorrectedColors();
				if (!corrected.empty())
				{
					// Only the first corrected colour stands for the sample, even when noise gave
					// it several.
					entry.capturedLch = xyzToLch(srgbToXyz(toDouble3(corrected.front()) / 255.0) * 100.0);
					entry.measured = true;
				}
				classes[colorClass - 1].push_back(entry);
			}
		}
	}

	QStringList lines;
	lines << QStringLiteral("Primaries in LCH colorspace")
		  << QStringLiteral("RGB           | RGB primary in LCH        | captured primary in LCH   |   average LCH delta   "
							"    |  LCH to RGB way back ")
		  << dashes(152);
	for (int k = 2; k >= 0; --k)
	{
		std::vector<PrimaryEntry> list = classes[k];
		// Orders by captured hue, highest first. Colours without data share hue 0 and, the sort
		// being stable, keep the descending RGB order of the loops above.
		std::stable_sort(list.begin(), list.end(),
			[](const PrimaryEntry& a, const PrimaryEntry& b) { return a.capturedLch.z > b.capturedLch.z; });
		if (!list.empty())
		{
			// Closes the hue circle by repeating each end of the list on the other side, a full
			// turn away: hues 350, 200, 10 become 370, 350, 200, 10, -10. Both copies are taken
			// before the list grows, so front and back are still the real ends.
			PrimaryEntry wrappedFirst = list.front();
			wrappedFirst.referenceLch.z -= 360.0;
			if (wrappedFirst.measured)
				wrappedFirst.capturedLch.z -= 360.0;
			PrimaryEntry wrappedLast = list.back();
			wrappedLast.referenceLch.z += 360.0;
			if (wrappedLast.measured)
				wrappedLast.capturedLch.z += 360.0;
			list.push_back(wrappedFirst);
			list.insert(list.begin(), wrappedLast);
		}
		for (const PrimaryEntry& entry : list)
		{
			// Repeated rows have reference and captured hue moved by the same 360, so their delta
			// equals that of the original row.
			const double3 delta = entry.measured ? entry.referenceLch - entry.capturedLch : double3{};
			lines << QStringLiteral("%1 | %2 | %3 | %4 | %5 %6")
						 .arg(rgbField(entry.referenceRgb), toString(entry.referenceLch), toString(entry.capturedLch),
							 toString(delta), toString(lchToRgbBytes(entry.referenceLch)),
							 toString(entry.measured ? lchToRgbBytes(entry.capturedLch) : byte3{}));
		}
		lines << dashes(152);
	}
	sendReport(log, lines.join(LINE_END));
}
