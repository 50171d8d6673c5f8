#include <gtest/gtest.h>

#include "TestImages.h"

#include <pixmill/pixmill.h>

#include <utils/FrameBufferPool.h>

#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <random>
#include <string>

using namespace testimages;

namespace {

bool isFailure(const Image<ColorRgb>& image)
{
	return image.width() == 1 && image.height() == 1;
}

Image<ColorRgb> load(const Bytes& data)
{
	return pixmill::load2image(data.data(), data.size());
}

// Filtered scanlines of a grey picture whose row y holds the value y.
Bytes greyRows(uint32_t width, uint32_t height)
{
	Bytes rows;
	rows.reserve(size_t(width + 1) * height);
	for (uint32_t y = 0; y < height; ++y)
	{
		rows.push_back(0);
		rows.insert(rows.end(), width, uint8_t(y));
	}
	return rows;
}

// A tiny GIF: one pixel of palette colour 0 (red).
const Bytes GIF_ONE_RED_PIXEL{ 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
	0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B };

// ------------------------------------------------------------------ formats

TEST(LoadImage, DecodesTheCommonFormats)
{
	const Image<ColorRgb> picture = gradient(40, 30);
	const QImage qt = toQImage(picture);

	QImage sixteenBit = qt.convertToFormat(QImage::Format_RGBA64);
	QImage grey(40, 30, QImage::Format_Grayscale8);
	grey.fill(77);
	QImage indexed = qt.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);

	struct Case
	{
		const char* what;
		Bytes data;
		QImage expected;
		int tolerance;
	};
	const Case cases[] = {
		{ "PNG", encodeWithQt(qt, "PNG"), qt, 0 },
		{ "16-bit PNG", encodeWithQt(sixteenBit, "PNG"), qt, 0 },
		{ "grey PNG", encodeWithQt(grey, "PNG"), grey, 0 },
		{ "paletted PNG", encodeWithQt(indexed, "PNG"), indexed, 0 },
		{ "BMP", encodeWithQt(qt, "BMP"), qt, 0 },
		{ "JPEG", encodeWithQt(qt, "JPEG"), qt, 12 },
		{ "progressive JPEG", encodeWithQt(qt, "JPEG", true), qt, 12 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ASSERT_FALSE(c.data.empty());
		const Image<ColorRgb> image = load(c.data);
		ASSERT_EQ(image.width(), 40u);
		ASSERT_EQ(image.height(), 30u);
		int largest = 0;
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 40; ++x)
			{
				const QColor want = c.expected.pixelColor(x, y);
				const ColorRgb got = image(x, y);
				largest = std::max({ largest, std::abs(got.red - want.red()), std::abs(got.green - want.green()),
					std::abs(got.blue - want.blue()) });
			}
		EXPECT_LE(largest, c.tolerance);
	}

	const Image<ColorRgb> gif = load(GIF_ONE_RED_PIXEL);
	ASSERT_EQ(gif.width(), 1u);
	EXPECT_EQ(gif(0, 0), ColorRgb(255, 0, 0));
}

TEST(LoadImage, UndecodableInputGivesOnePixel)
{
	const Bytes png = encodeWithQt(toQImage(gradient(8, 8)), "PNG");
	// Formats the decoder knows but that are not accepted from outside, and
	// a truncated Radiance file that would keep the decoder looping.
	const Bytes tga{ 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 10, 20, 30 };
	const std::string pnm = "P6\n1 1\n255\n\x0a\x14\x1e";
	const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n\x02\x02\x00\x08\x01";

	struct Case
	{
		const char* what;
		Bytes data;
	};
	const Case cases[] = {
		{ "empty", {} },
		{ "text", toBytes("no picture at all") },
		{ "PNG signature only", Bytes(png.begin(), png.begin() + 8) },
		{ "PNG cut in half", Bytes(png.begin(), png.begin() + png.size() / 2) },
		{ "TGA", tga },
		{ "PNM", Bytes(pnm.begin(), pnm.end()) },
		{ "truncated HDR", Bytes(hdr.begin(), hdr.end()) },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		EXPECT_TRUE(isFailure(load(c.data)));
	}
	EXPECT_TRUE(isFailure(pixmill::load2image(nullptr, 100)));
}

TEST(LoadImage, FromFile)
{
	QTemporaryDir dir;
	const QString path = dir.filePath("picture.png");
	{
		QFile file(path);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
		const Bytes png = encodeWithQt(toQImage(gradient(12, 9)), "PNG");
		file.write(reinterpret_cast<const char*>(png.data()), qint64(png.size()));
	}
	EXPECT_EQ(pixmill::load2image(path.toStdString()).width(), 12u);
	EXPECT_TRUE(isFailure(pixmill::load2image(dir.filePath("missing.png").toStdString())));
	EXPECT_TRUE(isFailure(pixmill::load2image(dir.path().toStdString())));
}

// ------------------------------------------------------------------- limits

TEST(LoadImage, RefusesPicturesOverTheSizeLimits)
{
	struct Case
	{
		uint32_t width, height;
		bool decoded;
	};
	const Case cases[] = {
		{ pixmill::MAX_IMAGE_SIDE, 1, true },
		{ pixmill::MAX_IMAGE_SIDE + 1, 1, false },
		{ 1, pixmill::MAX_IMAGE_SIDE + 1, false },
		// Both sides allowed, but more pixels than allowed (the decoder
		// would otherwise build a 100 MB picture).
		{ pixmill::MAX_IMAGE_SIDE, uint32_t(pixmill::MAX_IMAGE_PIXELS / pixmill::MAX_IMAGE_SIDE + 1), false },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
		const Image<ColorRgb> image = load(handmadePng(c.width, c.height, 8, 0, greyRows(c.width, c.height)));
		if (c.decoded)
		{
			EXPECT_EQ(image.width(), c.width);
			EXPECT_EQ(image.height(), c.height);
		}
		else
		{
			EXPECT_TRUE(isFailure(image));
		}
	}
}

TEST(LoadImage, RefusesInputOverTheByteLimit)
{
	// Bytes after the end of a PNG are ignored by the decoder; only the limit refuses them.
	Bytes data = handmadePng(6, 4, 8, 0, greyRows(6, 4));
	data.resize(pixmill::MAX_INPUT_BYTES, 0);
	EXPECT_EQ(load(data).width(), 6u);
	data.push_back(0);
	EXPECT_TRUE(isFailure(load(data)));
}

TEST(LoadImage, RefusesPngDataThatInflatesPastThePicture)
{
	// 16 x 16 grey needs 272 bytes of scanlines; a little extra is tolerated
	// as the decoder does, megabytes behind them are a decompression bomb.
	Bytes exact = greyRows(16, 16);
	Bytes extra = exact;
	extra.resize(exact.size() + 1000, 0);
	Bytes bomb = exact;
	bomb.resize(exact.size() + 20 * 1024 * 1024, 0);

	EXPECT_EQ(load(handmadePng(16, 16, 8, 0, exact)).width(), 16u);
	EXPECT_EQ(load(handmadePng(16, 16, 8, 0, extra)).width(), 16u);
	EXPECT_TRUE(isFailure(load(handmadePng(16, 16, 8, 0, bomb))));
}

TEST(LoadImage, RefusesJpegWithTooManyScans)
{
	// A progressive JPEG with its first (DC) scan repeated: each repeat is
	// one more pass of the decoder over the whole picture.
	const Bytes jpeg = encodeWithQt(toQImage(gradient(32, 32)), "JPEG", true);
	size_t first = 0;
	while (first + 3 < jpeg.size() && !(jpeg[first] == 0xFF && jpeg[first + 1] == 0xDA))
		++first;
	ASSERT_LT(first + 3, jpeg.size());
	// The scan runs to the next marker that is neither a stuffed byte nor a restart.
	size_t end = first + 2 + ((size_t(jpeg[first + 2]) << 8) | jpeg[first + 3]);
	while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xF8) != 0xD0))
		++end;
	const Bytes scan(jpeg.begin() + first, jpeg.begin() + end);

	auto withRepeats = [&](int repeats)
	{
		Bytes data(jpeg.begin(), jpeg.end() - 2);
		for (int i = 0; i < repeats; ++i)
			data.insert(data.end(), scan.begin(), scan.end());
		data.insert(data.end(), { 0xFF, 0xD9 });
		return data;
	};
	EXPECT_EQ(load(withRepeats(400)).width(), 32u);
	EXPECT_TRUE(isFailure(load(withRepeats(600))));
}

// --------------------------------------------------------------- bad input

TEST(LoadImage, RandomTruncatedAndDamagedInputNeverCrashes)
{
	const QImage qt = toQImage(gradient(24, 16));
	const std::vector<Bytes> seeds = {
		encodeWithQt(qt, "PNG"),
		encodeWithQt(qt.convertToFormat(QImage::Format_RGBA64), "PNG"),
		encodeWithQt(qt, "JPEG"),
		encodeWithQt(qt, "JPEG", true),
		encodeWithQt(qt, "BMP"),
		GIF_ONE_RED_PIXEL,
	};

	auto check = [](const Bytes& data)
	{
		const Image<ColorRgb> image = load(data);
		ASSERT_NE(image.rawData(), nullptr);
		ASSERT_LE(uint64_t(image.width()) * image.height(), pixmill::MAX_IMAGE_PIXELS);
	};

	std::mt19937 random(1234567);
	for (const Bytes& seed : seeds)
	{
		// Every prefix (or an even spread of them for larger files).
		const size_t step = std::max<size_t>(1, seed.size() / 400);
		for (size_t cut = 0; cut < seed.size(); cut += step)
			check(Bytes(seed.begin(), seed.begin() + cut));

		// Damaged copies: a few bytes changed, or a stretch overwritten.
		for (int round = 0; round < 300; ++round)
		{
			Bytes data = seed;
			if (round % 3 == 2)
			{
				const size_t start = random() % data.size();
				const size_t length = std::min<size_t>(1 + random() % 64, data.size() - start);
				for (size_t i = start; i < start + length; ++i)
					data[i] = uint8_t(random());
			}
			else
			{
				for (int flips = 1 + int(random() % 8); flips > 0; --flips)
					data[random() % data.size()] = uint8_t(random());
			}
			check(data);
		}

		// The seed's signature followed by noise.
		for (int round = 0; round < 100; ++round)
		{
			Bytes data(seed.begin(), seed.begin() + std::min<size_t>(8, seed.size()));
			const size_t length = random() % 2048;
			for (size_t i = 0; i < length; ++i)
				data.push_back(uint8_t(random()));
			check(data);
		}
	}

	for (int round = 0; round < 300; ++round)
	{
		Bytes data(random() % 4096);
		for (uint8_t& byte : data)
			byte = uint8_t(random());
		check(data);
	}
}

// --------------------------------------------------------- pixmill's own pool

TEST(LoadImage, PicturesUseTheLibrarysOwnPool)
{
	// The program's pool is told to cache buffers of exactly this picture's
	// size. A picture made by the program comes back to it; one made inside
	// pixmill goes back to pixmill's pool instead, wherever it is released.
	const Bytes png = encodeWithQt(toQImage(gradient(41, 29)), "PNG");
	FrameBufferPool& programPool = FrameBufferPool::instance();
	programPool.setFrameSize(0);
	programPool.setFrameSize(ImageData<ColorRgb>::bufferBytes(41, 29));
	ASSERT_EQ(programPool.cachedCount(), 0u);

	{
		Image<ColorRgb> fromLibrary = load(png);
		ASSERT_EQ(fromLibrary.width(), 41u);
		Image<ColorRgb> copy = fromLibrary;
	}
	EXPECT_EQ(programPool.cachedCount(), 0u);

	{
		Image<ColorRgb> fromProgram(41, 29);
	}
	EXPECT_EQ(programPool.cachedCount(), 1u);
	programPool.setFrameSize(0);

	// The library exports its functions, not its copy of the pool.
	void* library = dlopen("libpixmill.so", RTLD_LAZY | RTLD_NOLOAD);
	ASSERT_NE(library, nullptr);
	EXPECT_NE(dlsym(library, "_ZN7pixmill18colorRgbfromStringERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);
	EXPECT_EQ(dlsym(library, "_ZN15FrameBufferPool8instanceEv"), nullptr);
	dlclose(library);
}

} // namespace
