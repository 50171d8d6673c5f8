/*
 * Checks pixmill's colour names and its JPEG, PNG and SVG output by reading the results back.
 * Pictures come from generated gradients, and the encoded bytes are examined through small header
 * readers, through pixmill's own loader or through Qt as a second decoder. Output buffers are
 * often filled with a few marker bytes first, because the functions differ on failure: encodeJpeg
 * empties the buffer, while svg2png leaves it as it was.
 */
#include <gtest/gtest.h>

#include "TestImages.h"

#include <pixmill/pixmill.h>

#include <QColor>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

using namespace testimages;

namespace {

// ------------------------------------------------------------ colour names

TEST(ColorNames, KnownNamesAndEverythingElseWhite)
{
	struct Case
	{
		// A std::string and not a char pointer, so that one case can hold a zero byte: "red"
		// followed by more bytes must not be taken for red.
		std::string name;
		ColorRgb color;
	};
	const Case cases[] = {
		{ "white", { 255, 255, 255 } }, { "red", { 255, 0, 0 } }, { "green", { 0, 255, 0 } },
		{ "blue", { 0, 0, 255 } }, { "yellow", { 255, 255, 0 } }, { "magenta", { 255, 0, 255 } },
		{ "cyan", { 0, 255, 255 } },
		// Exact bytes only: case, spaces, prefixes and longer names are no match.
		{ "Cyan", { 255, 255, 255 } }, { "RED", { 255, 255, 255 } }, { "", { 255, 255, 255 } },
		{ "red ", { 255, 255, 255 } }, { "blu", { 255, 255, 255 } }, { "greenish", { 255, 255, 255 } },
		{ std::string("red\0x", 5), { 255, 255, 255 } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(pixmill::colorRgbfromString(c.name), c.color);
	}
}

// -------------------------------------------------------------------- JPEG

struct JpegFrame
{
	// All fields stay zero when no baseline frame header is found, which matches none of the
	// expected sizes.
	int width = 0;
	int height = 0;
	int lumaSampling = 0; // horizontal << 4 | vertical
};

// The size and luma sampling factors from a baseline JPEG's frame header.
JpegFrame jpegFrame(const Bytes& jpeg)
{
	// Skips the two-byte start marker; segments follow from there.
	size_t pos = 2;
	// Four bytes must be left for the marker and its length. A byte other than 0xFF means the walk
	// is out of step, and it ends.
	while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF)
	{
		const uint8_t marker = jpeg[pos + 1];
		const size_t length = (size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
		// Only baseline frames count; a progressive one has another marker and is stepped over.
		// The furthest byte read below is at pos + 11, so the size check covers it.
		if (marker == 0xC0 && pos + 13 <= jpeg.size())
		{
			// Points past marker and length: byte 0 is the sample precision, 1 and 2 the height, 3
			// and 4 the width, and 7 the sampling factors of the first component, each number with
			// its high byte first.
			const uint8_t* sof = jpeg.data() + pos + 4;
			return JpegFrame{ (sof[3] << 8) | sof[4], (sof[1] << 8) | sof[2], sof[7] };
		}
		// The stored length counts its own two bytes but not the marker, so a segment of length 16
		// takes up 18 bytes.
		pos += 2 + length;
	}
	return {};
}

// Gives the largest difference in a single channel over all pixels of a. Row y of a is compared
// with row y * rowStepOfB of b, so b must be at least as wide and have that many rows; callers
// check the sizes first.
int largestDifference(const Image<ColorRgb>& a, const Image<ColorRgb>& b, unsigned rowStepOfB = 1)
{
	int largest = 0;
	for (unsigned y = 0; y < a.height(); ++y)
		for (unsigned x = 0; x < a.width(); ++x)
		{
			const ColorRgb p = a(x, y);
			const ColorRgb q = b(x, y * rowStepOfB);
			largest = std::max({ largest, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue) });
		}
	return largest;
}

TEST(EncodeJpeg, SizeAndSubsampling)
{
	struct Case
	{
		int width, height;
		bool scaleDown;
		int jpegHeight;
		int lumaSampling;
	};
	// Scaling down halves the height, rounded down, and keeps the width: 5 rows become 2. The
	// width is thinned only in the colour channels, which is what factor 0x21 says: two luma
	// samples across, one down.
	const Case cases[] = {
		{ 64, 48, false, 48, 0x11 },     // 4:4:4
		{ 64, 5, false, 5, 0x11 },
		{ 1920, 1080, true, 540, 0x21 }, // every second row, 4:2:2
		{ 64, 5, true, 2, 0x21 },        // odd height: rows 0 and 2
		{ 33, 2, true, 1, 0x21 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.scaleDown ? " scaled" : ""));
		Image<ColorRgb> image = gradient(c.width, c.height);
		// The old bytes must be replaced. If the JPEG were appended, the header walk would meet a
		// 3 at position 2 and return zeros.
		std::vector<uint8_t> out{ 1, 2, 3 };
		pixmill::encodeJpeg(out, image, c.scaleDown);

		const JpegFrame frame = jpegFrame(out);
		EXPECT_EQ(frame.width, c.width);
		EXPECT_EQ(frame.height, c.jpegHeight);
		EXPECT_EQ(frame.lumaSampling, c.lumaSampling);
	}
}

TEST(EncodeJpeg, RoundTripKeepsThePicture)
{
	Image<ColorRgb> image = gradient(96, 64);
	std::vector<uint8_t> out;

	pixmill::encodeJpeg(out, image, false);
	const Image<ColorRgb> full = pixmill::load2image(out.data(), out.size());
	ASSERT_EQ(full.width(), 96u);
	ASSERT_EQ(full.height(), 64u);
	// JPEG is lossy, so a channel may be off by up to 12; the PNG test below demands 0.
	EXPECT_LE(largestDifference(full, image), 12);

	// Scaled down, row y of the JPEG is row 2y of the picture.
	pixmill::encodeJpeg(out, image, true);
	const Image<ColorRgb> half = pixmill::load2image(out.data(), out.size());
	ASSERT_EQ(half.width(), 96u);
	ASSERT_EQ(half.height(), 32u);
	EXPECT_LE(largestDifference(half, image, 2), 12);
}

TEST(EncodeJpeg, NothingToEncodeEmptiesOut)
{
	// One row halves to 0 rows, so it is empty only when scaled down.
	Image<ColorRgb> oneRow = gradient(16, 1);
	Image<ColorRgb> moved = gradient(16, 16);
	// Exists only to take the pixels away from moved, which is then used on purpose in its emptied
	// state.
	Image<ColorRgb> taken = std::move(moved);

	for (Image<ColorRgb>* image : { &oneRow, &moved })
	{
		std::vector<uint8_t> out{ 1, 2, 3 };
		pixmill::encodeJpeg(out, *image, true);
		EXPECT_TRUE(out.empty());
	}
	std::vector<uint8_t> out{ 1, 2, 3 };
	pixmill::encodeJpeg(out, moved, false);
	EXPECT_TRUE(out.empty());
}

// --------------------------------------------------------------------- PNG

TEST(SavePng, RoundTripIsExact)
{
	QTemporaryDir dir;
	const std::string path = dir.filePath("picture.png").toStdString();
	// An odd width gives rows of 111 bytes, not a multiple of four, so a wrong assumption about
	// row padding would shift the picture.
	const Image<ColorRgb> image = gradient(37, 21);

	ASSERT_TRUE(pixmill::savePng(path, image));

	const Image<ColorRgb> loaded = pixmill::load2image(path);
	ASSERT_EQ(loaded.width(), 37u);
	ASSERT_EQ(loaded.height(), 21u);
	EXPECT_EQ(largestDifference(loaded, image), 0);

	// An independent decoder reads the same RGB picture.
	QImage qt(QString::fromStdString(path));
	ASSERT_FALSE(qt.isNull());
	EXPECT_FALSE(qt.hasAlphaChannel());
	// The last pixel of the last row, where an error in row length has added up the most.
	EXPECT_EQ(qt.pixelColor(36, 20), QColor(image(36, 20).red, image(36, 20).green, image(36, 20).blue));

	// Saving again replaces the file.
	ASSERT_TRUE(pixmill::savePng(path, gradient(5, 4)));
	EXPECT_EQ(pixmill::load2image(path).width(), 5u);
}

TEST(SavePng, FailuresReturnFalse)
{
	QTemporaryDir dir;
	Image<ColorRgb> moved = gradient(4, 4);
	Image<ColorRgb> taken = std::move(moved);

	// The picture is good here, so only the path, whose directory does not exist, can cause the
	// failure.
	EXPECT_FALSE(pixmill::savePng(dir.filePath("missing/picture.png").toStdString(), taken));
	EXPECT_FALSE(pixmill::savePng(dir.filePath("empty.png").toStdString(), moved));
	// An empty picture must not leave an empty file behind.
	EXPECT_FALSE(QFile::exists(dir.filePath("empty.png")));
	// A directory where the file should be.
	EXPECT_FALSE(pixmill::savePng(dir.path().toStdString(), taken));
}

// --------------------------------------------------------------------- SVG

std::string svgDocument(const std::string& size, const std::string& content)
{
	return "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
		   "xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" " +
		size + ">" + content + "</svg>";
}

// Naming the format makes Qt accept PNG data only, with no guessing from the content.
QImage decodePng(const std::vector<uint8_t>& png)
{
	return QImage::fromData(reinterpret_cast<const uchar*>(png.data()), int(png.size()), "PNG");
}

TEST(Svg2Png, OutputSizes)
{
	struct Case
	{
		std::string size;
		// A requested 0 means not given: that side follows from the document's proportions, so
		// width 64 of a 32 x 16 document gives 64 * 16 / 32 = 32. With both at 0 the document's
		// own size is used.
		int width, height;
		uint32_t pngWidth, pngHeight;
	};
	const Case cases[] = {
		{ "width=\"32\" height=\"32\" viewBox=\"0 0 32 32\"", 22, 22, 22, 22 },
		{ "width=\"32\" height=\"16\"", 64, 0, 64, 32 },
		{ "width=\"32\" height=\"16\"", 0, 8, 16, 8 },
		{ "width=\"32\" height=\"16\"", 0, 0, 32, 16 },
		{ "width=\"32\" height=\"16\"", 10, 40, 10, 40 }, // both given: each axis on its own
		{ "width=\"30\" height=\"20\"", 0, 7, 11, 7 },    // 10.5 rounded up
		{ "width=\"30\" height=\"20\"", 5, 0, 5, 4 },     // 3.33 rounded up
		{ "viewBox=\"0 0 40 10\"", 0, 3, 12, 3 },         // size from the view box
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.size + " at " + std::to_string(c.width) + "x" + std::to_string(c.height));
		std::vector<uint8_t> out;
		pixmill::svg2png(svgDocument(c.size, "<rect width=\"5\" height=\"5\" fill=\"red\"/>"), c.width, c.height, out);
		const PngHeader header = pngHeader(out);
		EXPECT_EQ(header.width, c.pngWidth);
		EXPECT_EQ(header.height, c.pngHeight);
		EXPECT_EQ(header.colorType, 6); // RGBA
		EXPECT_EQ(header.depth, 8);
	}
}

TEST(Svg2Png, TransparentBackgroundStraightAlphaAndStretchedAxes)
{
	// Left half opaque red, right half blue at half opacity, over nothing.
	const std::string svg = svgDocument("width=\"32\" height=\"16\" viewBox=\"0 0 32 16\"",
		"<rect x=\"0\" y=\"0\" width=\"16\" height=\"8\" fill=\"red\"/>"
		"<rect x=\"16\" y=\"0\" width=\"16\" height=\"8\" fill=\"blue\" fill-opacity=\"0.5\"/>");
	std::vector<uint8_t> out;
	// Width stays at scale 1 and height doubles, so each rect of 8 rows becomes 16 rows high. Row
	// 12 is inside them, rows 20 and 28 are below.
	pixmill::svg2png(svg, 32, 32, out);

	const QImage png = decodePng(out);
	ASSERT_EQ(png.size(), QSize(32, 32));
	// Stretched vertically: the rects now cover rows 0..15.
	EXPECT_EQ(png.pixelColor(4, 12), QColor(255, 0, 0, 255));
	const QColor halfBlue = png.pixelColor(20, 12);
	EXPECT_EQ(halfBlue.blue(), 255); // straight alpha: the colour is not scaled by it
	// Half of 255 is 127.5, so either rounding is accepted.
	EXPECT_NEAR(halfBlue.alpha(), 128, 1);
	EXPECT_EQ(png.pixelColor(4, 20).alpha(), 0);
	EXPECT_EQ(png.pixelColor(28, 28).alpha(), 0);
}

TEST(Svg2Png, TrayIconDocumentRenders)
{
	const std::string svg = svgDocument("width=\"32\" height=\"32\" viewBox=\"0 0 32 32\"",
		"<rect width=\"26\" height=\"26\" x=\"3\" y=\"3\" fill=\"magenta\" stroke=\"gray\" stroke-width=\"2\"/>");
	std::vector<uint8_t> out;
	// The scale is 22 / 32, which puts the outer edge of the stroke at 2 * 0.6875 = 1.4 pixels;
	// pixel (0, 0) is untouched and the centre is plain fill.
	pixmill::svg2png(svg, 22, 22, out);

	const QImage png = decodePng(out);
	ASSERT_EQ(png.size(), QSize(22, 22));
	EXPECT_EQ(png.pixelColor(11, 11), QColor(255, 0, 255));
	EXPECT_EQ(png.pixelColor(0, 0).alpha(), 0);
}

TEST(Svg2Png, TextRendersWithTheGuiApplication)
{
	std::vector<uint8_t> out;
	pixmill::svg2png(svgDocument("width=\"64\" height=\"16\"", "<text x=\"2\" y=\"12\" font-size=\"12\">Orvexium</text>"), 0, 0, out);
	// Only the size is checked, so the result does not depend on the fonts installed.
	EXPECT_EQ(pngHeader(out).width, 64u);
}

TEST(Svg2Png, FailuresLeaveOutUnchanged)
{
	// A document that would render, so in the last two cases only the negative size can be the
	// reason for failing.
	const std::string valid = svgDocument("width=\"32\" height=\"32\"", "<rect width=\"5\" height=\"5\"/>");
	struct Case
	{
		const char* what;
		std::string svg;
		int width, height;
	};
	const Case cases[] = {
		{ "not SVG", "this is no SVG document", 22, 22 },
		{ "empty text", "", 22, 22 },
		{ "broken XML", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\"", 22, 22 },
		{ "document of size 0", svgDocument("width=\"0\" height=\"0\"", ""), 22, 22 },
		{ "negative width", valid, -1, 22 },
		{ "negative height", valid, 22, -5 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The marker bytes show that a failed call neither clears the buffer nor writes part of a
		// picture into it.
		std::vector<uint8_t> out{ 7, 8, 9 };
		pixmill::svg2png(c.svg, c.width, c.height, out);
		EXPECT_EQ(out, (std::vector<uint8_t>{ 7, 8, 9 }));
	}
}

} // namespace
