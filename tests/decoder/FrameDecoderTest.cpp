#include "DecoderTestSupport.h"

#include <utils/MemoryBuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

using namespace decodertest;

namespace {

class FrameDecoderTest : public LutFixture
{
};

const char* nameOf(VideoPixelFormat format)
{
	static const char* const names[] = { "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg", "p010" };
	return names[format];
}

// Compares every pixel of `image` with expected(x, y); reports the first few mismatches.
template <typename Expected>
void expectPixels(const Image<ColorRgb>& image, int width, int height, Expected&& expected, const std::string& what)
{
	ASSERT_EQ(image.width(), unsigned(width)) << what;
	ASSERT_EQ(image.height(), unsigned(height)) << what;
	int failures = 0;
	for (int y = 0; y < height && failures < 5; ++y)
		for (int x = 0; x < width && failures < 5; ++x)
		{
			const ColorRgb want = expected(x, y);
			if (image(x, y) != want)
			{
				ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << image(x, y) << ", expected " << want;
				++failures;
			}
		}
}

struct FullCase
{
	VideoPixelFormat format;
	int width, height;
	int cropLeft, cropRight, cropTop, cropBottom;
	bool withLut;
};

} // namespace

// Every format, full size, with and without crops (odd horizontal crops act
// as the even number below), against the picture the frame was made from.
TEST_F(FrameDecoderTest, FullFrameOfEveryFormatMatchesThePicture)
{
	const FullCase cases[] = {
		{ yuyv, 10, 6, 0, 0, 0, 0, true },
		{ yuyv, 10, 6, 3, 5, 1, 2, true },
		{ yuyv, 7, 3, 0, 0, 0, 0, true },
		{ uyvy, 10, 6, 2, 2, 2, 1, true },
		{ uyvy, 9, 4, 0, 2, 0, 0, true },
		{ i420, 10, 6, 0, 0, 0, 0, true },
		{ i420, 10, 6, 3, 3, 1, 1, true },
		{ i420, 7, 6, 2, 0, 1, 0, true },
		{ nv12, 10, 6, 0, 0, 0, 0, true },
		{ nv12, 10, 6, 2, 4, 3, 0, true },
		{ nv12, 9, 5, 0, 0, 0, 0, true },
		{ mjpeg, 10, 6, 0, 0, 0, 0, true },
		{ mjpeg, 10, 6, 4, 2, 0, 3, true },
		{ p010, 10, 6, 0, 0, 0, 0, true },
		{ p010, 10, 6, 2, 2, 1, 1, true },
		{ rgb24, 10, 6, 0, 0, 0, 0, false },
		{ rgb24, 10, 6, 3, 2, 1, 2, false },
		{ rgb24, 10, 6, 2, 0, 0, 1, true },
		{ xrgb, 10, 6, 0, 0, 0, 0, false },
		{ xrgb, 10, 6, 1, 4, 2, 1, true },
		// Rows long enough for the vector kernels, with a tail after them.
		{ yuyv, 50, 3, 0, 0, 0, 0, true },
		{ yuyv, 50, 3, 2, 1, 1, 0, true },
		{ uyvy, 41, 2, 0, 0, 0, 0, true },
		{ i420, 52, 4, 4, 0, 0, 1, true },
		{ nv12, 53, 4, 0, 0, 0, 0, true },
		{ nv12, 50, 4, 2, 0, 1, 1, true },
		{ mjpeg, 66, 2, 0, 0, 0, 0, true },
	};

	for (const FullCase& c : cases)
	{
		// Planar chroma rows are half a line long, so those lines stay even.
		const Frame frame = makeFrame(c.format, c.width, c.height, (rowBytes(c.format, c.width) + 7) & ~1);
		const int left = c.cropLeft & ~1;
		const int right = c.cropRight & ~1;
		const int outWidth = c.width - left - right;
		const int outHeight = c.height - c.cropTop - c.cropBottom;
		const std::string what = std::string(nameOf(c.format)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height)
			+ " crop " + std::to_string(c.cropLeft) + "/" + std::to_string(c.cropRight) + "/" + std::to_string(c.cropTop) + "/"
			+ std::to_string(c.cropBottom);

		Image<ColorRgb> image;
		FrameDecoder::processImage(c.cropLeft, c.cropRight, c.cropTop, c.cropBottom, frame.bytes.data(), nullptr, frame.width,
			frame.height, frame.stride, c.format, c.withLut ? lut() : nullptr, image, false, frame.bytes.size());

		expectPixels(image, outWidth, outHeight,
			[&](int x, int y) { return expectedPixel(c.format, x + left, y + c.cropTop, c.withLut); }, what);
		EXPECT_EQ(image.getOriginFormat(), c.format) << what;
	}
}

// The small cases the layout is defined by, computed by hand.
TEST_F(FrameDecoderTest, HandComputedPixels)
{
	// yuyv 4 × 2: pixel 1 is the entry of (Y1, U, V) of the first group.
	const uint8_t packed[16] = { 10, 20, 30, 40, 50, 60, 70, 80, 11, 21, 31, 41, 51, 61, 71, 81 };
	Image<ColorRgb> image;
	FrameDecoder::processImage(0, 0, 0, 0, packed, nullptr, 4, 2, 8, yuyv, lut(), image, false);
	ASSERT_EQ(image.width(), 4u);
	ASSERT_EQ(image.height(), 2u);
	EXPECT_EQ(image(0, 0), ColorRgb(10, 20, 255 - 40));
	EXPECT_EQ(image(1, 0), ColorRgb(30, 20, 255 - 40));
	EXPECT_EQ(image(3, 1), ColorRgb(71, 61, 255 - 81));

	// nv12 4 × 2 with the chroma in a second plane.
	const uint8_t luma[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	const uint8_t chroma[4] = { 100, 200, 110, 210 };
	FrameDecoder::processImage(0, 0, 0, 0, luma, chroma, 4, 2, 4, nv12, lut(), image, false, sizeof(luma), sizeof(chroma));
	EXPECT_EQ(image(0, 1), ColorRgb(5, 100, 255 - 200));
	EXPECT_EQ(image(3, 1), ColorRgb(8, 110, 255 - 210));

	// rgb24 2 × 2 without a LUT: flipped vertically, bytes reordered to R, G, B.
	const uint8_t bgr[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	FrameDecoder::processImage(0, 0, 0, 0, bgr, nullptr, 2, 2, 6, rgb24, nullptr, image, false);
	EXPECT_EQ(image(0, 0), ColorRgb(9, 8, 7));
	EXPECT_EQ(image(1, 1), ColorRgb(6, 5, 4));
	EXPECT_EQ(image.getOriginFormat(), rgb24);
}

// Quarter frames: the top-left pixel of each 2 × 2 block with its chroma;
// RGB rows are bottom-up. The origin format is left alone.
TEST_F(FrameDecoderTest, QuarterFrameOfEveryFormatTakesTopLeftOfEachBlock)
{
	const VideoPixelFormat formats[] = { yuyv, uyvy, rgb24, xrgb, i420, nv12, p010 };
	const int sizes[][2] = { { 12, 8 }, { 10, 7 } };
	for (VideoPixelFormat format : formats)
		for (const auto& size : sizes)
		{
			const int width = size[0], height = size[1];
			// An odd height has no place for the last i420 chroma row (the V plane follows a quarter plane).
			if (format == i420 && (height & 1))
				continue;
			const Frame frame = makeFrame(format, width, height, rowBytes(format, width) + 4);
			const bool rgb = format == rgb24 || format == xrgb;
			const std::string what = std::string(nameOf(format)) + " " + std::to_string(width) + "x" + std::to_string(height);

			Image<ColorRgb> image;
			image.setOriginFormat(NO_CHANGE);
			FrameDecoder::processQImage(frame.bytes.data(), nullptr, width, height, frame.stride, format, lut(), image, false,
				nullptr, frame.bytes.size());

			// RGB output row R comes from source row 2 × ((height >> 1) − 1 − R), which is picture row height − 1 − that.
			expectPixels(image, width / 2, height / 2,
				[&](int x, int y) {
					const int pictureRow = rgb ? height - 1 - 2 * ((height >> 1) - 1 - y) : 2 * y;
					return expectedPixel(format, 2 * x, pictureRow, true);
				},
				what);
			EXPECT_EQ(image.getOriginFormat(), NO_CHANGE) << what;
		}
}

// P010: without tone mapping the top 8 bits of each sample; with it, the
// luminance and chroma curves (values worked out from their formulas).
TEST_F(FrameDecoderTest, P010ToneCurves)
{
	struct Sample
	{
		uint16_t y, u, v;      // 10-bit values
		uint8_t outY, outU, outV; // through the curves
	};
	const Sample samples[] = {
		{ 1023, 512, 512, 255, 128, 128 },
		{ 0, 64, 960, 0, 0, 255 },
		{ 512, 600, 0, 166, 166, 0 },   // x = 512/1023 → 1.3x; d = 88/448 → 1.5d
		{ 800, 1023, 20, 242, 255, 0 }, // x = 0.782: 0.91 + 0.09·sin((x − 0.7)/0.3·π/2) = 0.947
		{ 100, 300, 700, 32, 37, 209 }, // d = 212/448 → 1.5d = 0.7098 → 128 − 90.9; d = 188/448 → 128 + 80.6
	};
	const int count = int(std::size(samples));
	// One sample per pixel pair: a (2 × count) × 2 frame whose chroma row 0 holds the samples.
	const int width = 2 * count, height = 2, stride = width * 2;
	std::vector<uint8_t> frame(size_t(stride) * height * 3 / 2, 0);
	auto put = [&](size_t at, uint16_t tenBits) {
		const uint16_t word = uint16_t(tenBits << 6);
		frame[at] = uint8_t(word);
		frame[at + 1] = uint8_t(word >> 8);
	};
	for (int k = 0; k < count; ++k)
	{
		for (int row = 0; row < 2; ++row)
		{
			put(size_t(row) * stride + size_t(4 * k), samples[k].y);
			put(size_t(row) * stride + size_t(4 * k + 2), samples[k].y);
		}
		put(size_t(height) * stride + size_t(4 * k), samples[k].u);
		put(size_t(height) * stride + size_t(4 * k + 2), samples[k].v);
	}

	Image<ColorRgb> curved, plain;
	FrameDecoder::processImage(0, 0, 0, 0, frame.data(), nullptr, width, height, stride, p010, lut(), curved, true, frame.size());
	FrameDecoder::processImage(0, 0, 0, 0, frame.data(), nullptr, width, height, stride, p010, lut(), plain, false, frame.size());
	for (int k = 0; k < count; ++k)
	{
		const Sample& s = samples[k];
		EXPECT_EQ(curved(2 * k + 1, 1), lutColor(s.outY, s.outU, s.outV)) << "sample " << k;
		EXPECT_EQ(plain(2 * k, 0), lutColor(s.y >> 2, s.u >> 2, s.v >> 2)) << "sample " << k;
	}

	// The inverse curves undo the forward ones on their own ranges.
	for (double x : { 0.0, 0.35, 0.7, 0.8, 0.95, 1.0 })
	{
		const double luminance = x <= 0.7 ? 1.3 * x : 0.91 + 0.09 * std::sin((x - 0.7) / 0.3 * std::numbers::pi / 2);
		EXPECT_NEAR(FrameDecoder::inverseP010LuminanceCurve(luminance), x, 1e-6) << x;
		const double chroma = x <= 0.5 ? 1.5 * x : 0.75 + 0.25 * std::sin((x - 0.5) * std::numbers::pi);
		EXPECT_NEAR(FrameDecoder::inverseP010ChromaCurve(chroma), x, 1e-6) << x;
	}
	EXPECT_EQ(FrameDecoder::inverseP010LuminanceCurve(-0.5), 0.0);
	EXPECT_EQ(FrameDecoder::inverseP010LuminanceCurve(1.5), 1.0);
	EXPECT_EQ(FrameDecoder::inverseP010ChromaCurve(-0.1), 0.0);
	EXPECT_EQ(FrameDecoder::inverseP010ChromaCurve(1.1), 1.0);
}

TEST_F(FrameDecoderTest, ApplyLutModes)
{
	const int size = 100;
	Image<ColorRgb> original(size, size);
	for (int y = 0; y < size; ++y)
		for (int x = 0; x < size; ++x)
			original(x, y) = ColorRgb(uint8_t(x), uint8_t(y), uint8_t(x + y));

	for (int mode : { 0, 1, 2, 7 })
	{
		Image<ColorRgb> image = original.clone();
		FrameDecoder::applyLUT(image.rawData(), size, size, lut(), mode);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				// Border mode keeps columns 10..89 of rows 25..75.
				const bool kept = mode == 0 || (mode == 2 && y >= 25 && y <= 75 && x >= 10 && x <= 89);
				const ColorRgb o = original(x, y);
				const ColorRgb want = kept ? o : lutColor(o.red, o.green, o.blue);
				ASSERT_EQ(image(x, y), want) << "mode " << mode << " at " << x << ", " << y;
			}
	}

	Image<ColorRgb> image = original.clone();
	FrameDecoder::applyLUT(image.rawData(), size, size, nullptr, 1);
	EXPECT_EQ(std::memcmp(image.rawData(), original.rawData(), original.size()), 0);
}

TEST_F(FrameDecoderTest, BgraFrameWithOffsetStepAndRowClamp)
{
	const int width = 8, height = 6, stride = width * 4 + 8;
	std::vector<uint8_t> frame(size_t(stride) * height, 0xEE);
	auto pixel = [](int x, int y) { return ColorRgb(uint8_t(x + 3 * y + 1), uint8_t(20 * y), uint8_t(10 * x)); };
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			uint8_t* p = &frame[size_t(y) * stride + size_t(x) * 4];
			const ColorRgb c = pixel(x, y);
			p[0] = c.blue;
			p[1] = c.green;
			p[2] = c.red;
			p[3] = 0x77;
		}

	for (bool withLut : { false, true })
	{
		Image<ColorRgb> image;
		FrameDecoder::processBgraImage(image, 4, 3, 1, 2, frame.data(), width, height, 2, withLut ? lut() : nullptr, stride);
		// Rows 2, 4 and 6 (clamped to 5); columns 1, 3, 5, 7.
		expectPixels(image, 4, 3,
			[&](int x, int y) {
				const ColorRgb c = pixel(1 + 2 * x, std::min(2 + 2 * y, height - 1));
				return withLut ? lutColor(c.red, c.green, c.blue) : c;
			},
			withLut ? "bgra with LUT" : "bgra");
	}

	// A column beyond the row, a negative start, a short line and step 0 are refused.
	struct BadCall
	{
		int targetWidth, targetHeight, startX, startY, step, lineLength;
	};
	LogSpy spy(QStringLiteral("FrameDecoder"));
	for (const BadCall& bad : { BadCall{ 5, 3, 1, 0, 2, stride }, BadCall{ 2, 2, -1, 0, 1, stride },
			 BadCall{ 2, 2, 0, 0, 1, width * 4 - 1 }, BadCall{ 2, 2, 0, 0, 0, stride } })
	{
		Image<ColorRgb> image = markedImage();
		FrameDecoder::processBgraImage(image, bad.targetWidth, bad.targetHeight, bad.startX, bad.startY, frame.data(), width,
			height, bad.step, nullptr, bad.lineLength);
		EXPECT_TRUE(isMarkedImage(image)) << bad.targetWidth << " " << bad.startX << " " << bad.step << " " << bad.lineLength;
	}
	EXPECT_TRUE(spy.contains(QStringLiteral("Invalid BGRA frame")));
}

// Rows of every length up to a whole frame row, at several steps and both
// column parities: long rows go through the vector kernel, and every tail
// length after it is met. The frame is allocated to its exact size, so a read
// past its last pixel is caught by the address sanitizer of the test build.
TEST_F(FrameDecoderTest, BgraRowsOfEveryLengthAndStep)
{
	const int width = 67, height = 9;
	std::vector<uint8_t> frame(size_t(width) * 4 * height);
	auto pixel = [](int x, int y) { return ColorRgb(uint8_t(7 * x + y), uint8_t(255 - x - 3 * y), uint8_t(x ^ (y << 4))); };
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			uint8_t* p = &frame[(size_t(y) * width + size_t(x)) * 4];
			const ColorRgb c = pixel(x, y);
			p[0] = c.blue;
			p[1] = c.green;
			p[2] = c.red;
			p[3] = uint8_t(0x80 + x);
		}

	for (int step : { 1, 2, 3, 4, 9 })
		for (int startX : { 0, 1 })
		{
			// one row more than the frame holds: the last one repeats the frame's last row
			const int targetHeight = (height - 1) / step + 2;
			for (int targetWidth = 1; startX + (targetWidth - 1) * step < width; ++targetWidth)
			{
				Image<ColorRgb> image;
				FrameDecoder::processBgraImage(image, targetWidth, targetHeight, startX, 0, frame.data(), width, height, step,
					nullptr);
				expectPixels(image, targetWidth, targetHeight,
					[&](int x, int y) { return pixel(startX + step * x, std::min(step * y, height - 1)); },
					"step " + std::to_string(step) + ", start " + std::to_string(startX) + ", width "
						+ std::to_string(targetWidth));
				if (HasFailure())
					return;
			}
		}
}

// Refusals leave the image as it was and say why.
TEST_F(FrameDecoderTest, RefusedInputLeavesTheImageAlone)
{
	const Frame frame = makeFrame(nv12, 8, 4, 8);
	const size_t size = frame.bytes.size();
	const uint8_t* data = frame.bytes.data();

	struct Refusal
	{
		const char* name;
		std::function<void(Image<ColorRgb>&)> call;
		const char* message;
	};
	const Refusal refusals[] = {
		{ "missing LUT", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, nullptr, 8, 4, 8, nv12, nullptr, im, false, size); },
			"Missing LUT table for YUV colorspace" },
		{ "missing LUT, quarter", [&](auto& im) { FrameDecoder::processQImage(data, nullptr, 8, 4, 8, i420, nullptr, im, false, nullptr, size); },
			"Missing LUT table for YUV colorspace" },
		{ "format 8", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, nullptr, 8, 4, 8, NO_CHANGE, lut(), im, false, size); },
			"Invalid pixel format given" },
		{ "mjpeg quarter", [&](auto& im) { FrameDecoder::processQImage(data, nullptr, 8, 4, 8, mjpeg, lut(), im, false, nullptr, size); },
			"Invalid pixel format given" },
		{ "one byte short", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, nullptr, 8, 4, 8, nv12, lut(), im, false, size - 1); },
			"Frame data too short" },
		{ "short second plane", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, data + 32, 8, 4, 8, nv12, lut(), im, false, 32, 15); },
			"Chroma plane too short" },
		{ "quarter, one byte short", [&](auto& im) { FrameDecoder::processQImage(data, nullptr, 8, 4, 8, nv12, lut(), im, false, nullptr, size - 1); },
			"Frame data too short" },
		{ "line shorter than the pixels", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, nullptr, 8, 4, 6, yuyv, lut(), im, false, size); },
			"Invalid frame" },
		{ "zero height", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, data, nullptr, 8, 0, 8, nv12, lut(), im, false, size); },
			"Invalid frame" },
		{ "no data", [&](auto& im) { FrameDecoder::processImage(0, 0, 0, 0, nullptr, nullptr, 8, 4, 8, nv12, lut(), im, false, 0); },
			"Invalid frame" },
		{ "crop beyond the frame", [&](auto& im) { FrameDecoder::processImage(4, 4, 0, 0, data, nullptr, 8, 4, 8, nv12, lut(), im, false, size); },
			"Invalid crop values" },
		{ "crop leaving one pixel", [&](auto& im) { FrameDecoder::processImage(6, 0, 3, 0, data, nullptr, 7, 4, 8, nv12, lut(), im, false, size); },
			"Invalid crop values" },
		{ "negative crop", [&](auto& im) { FrameDecoder::processImage(0, 0, -2, 0, data, nullptr, 8, 4, 8, nv12, lut(), im, false, size); },
			"Invalid crop values" },
	};

	for (const Refusal& r : refusals)
	{
		LogSpy spy(QStringLiteral("FrameDecoder"));
		Image<ColorRgb> image = markedImage();
		image.setOriginFormat(xrgb);
		r.call(image);
		EXPECT_TRUE(isMarkedImage(image)) << r.name;
		EXPECT_EQ(image.getOriginFormat(), xrgb) << r.name;
		EXPECT_TRUE(spy.contains(QString::fromUtf8(r.message))) << r.name << ": " << spy.lines().join(" | ").toStdString();
	}
}

// Sizes the decoder asks of the common capture frames.
TEST_F(FrameDecoderTest, FrameSizes)
{
	EXPECT_EQ(FrameDecoder::frameSize(nv12, 1920, 1080, 1920), 3110400u);
	EXPECT_EQ(FrameDecoder::frameSize(i420, 1920, 1080, 1920), 3110400u);
	EXPECT_EQ(FrameDecoder::frameSize(yuyv, 1920, 1080, 3840), 4147200u);
	EXPECT_EQ(FrameDecoder::frameSize(mjpeg, 1920, 1080, 1920), 4147200u);
	EXPECT_EQ(FrameDecoder::frameSize(p010, 1920, 1080, 3840), 6220800u);
	EXPECT_EQ(FrameDecoder::frameSize(rgb24, 1920, 1080, 5760), 6220800u);
	EXPECT_EQ(FrameDecoder::frameSize(xrgb, 1920, 1080, 7680), 8294400u);
	// The padding after the last row is not read.
	EXPECT_EQ(FrameDecoder::frameSize(yuyv, 4, 2, 12), 20u);
	EXPECT_EQ(FrameDecoder::frameSize(nv12, 1920, 1080, 1000), 0u);
	EXPECT_EQ(FrameDecoder::frameSize(NO_CHANGE, 4, 4, 16), 0u);
}

// Decoding into an image of the right size takes no new buffer.
TEST_F(FrameDecoderTest, ReusedImageTakesNoNewBuffer)
{
	const Frame frame = makeFrame(nv12, 64, 32, 64);
	Image<ColorRgb> image;
	FrameDecoder::processImage(0, 0, 0, 0, frame.bytes.data(), nullptr, 64, 32, 64, nv12, lut(), image, false);
	const uint64_t before = MemoryBuffer<uint8_t>::allocationCount();
	for (int i = 0; i < 3; ++i)
		FrameDecoder::processImage(0, 0, 0, 0, frame.bytes.data(), nullptr, 64, 32, 64, nv12, lut(), image, false);
	EXPECT_EQ(MemoryBuffer<uint8_t>::allocationCount(), before);
}

// Random geometry, crops, sizes and contents (fixed seed): every call either
// decodes within the buffers it was given or refuses; the sanitizers watch
// every read and write.
TEST_F(FrameDecoderTest, RandomAndTruncatedFramesNeverReadOutside)
{
	std::mt19937 random(20240611);
	auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

	int decoded = 0;
	for (int round = 0; round < 3000; ++round)
	{
		const VideoPixelFormat format = static_cast<VideoPixelFormat>(pick(0, 8));
		const int width = pick(-2, 24);
		const int height = pick(-2, 12);
		const int stride = pick(-4, 110);
		const size_t needed = FrameDecoder::frameSize(format, width, height, stride);
		// Mostly around the needed size: exact, truncated or random.
		size_t size = size_t(pick(0, 3000));
		if (needed > 0 && pick(0, 2) != 0)
			size = size_t(std::max<int64_t>(0, int64_t(needed) - pick(0, 3)));
		std::vector<uint8_t> data(size);
		for (auto& b : data)
			b = uint8_t(random());
		const uint8_t* source = data.empty() ? nullptr : data.data();

		std::vector<uint8_t> plane(size_t(pick(0, 600)));
		const bool withPlane = (format == nv12 || format == p010) && pick(0, 1) == 1;
		const uint8_t* second = withPlane && !plane.empty() ? plane.data() : nullptr;

		Image<ColorRgb> image = markedImage();
		const bool tone = pick(0, 1) == 1;
		if (pick(0, 1) == 0)
		{
			FrameDecoder::processImage(pick(-1, 12), pick(-1, 12), pick(-1, 6), pick(-1, 6), source, second, width, height,
				stride, format, lut(), image, tone, data.size(), plane.size());
		}
		else
		{
			AutomaticToneMapping* noMeasure = nullptr;
			FrameDecoder::processQImage(source, second, width, height, stride, format, lut(), image, tone, noMeasure,
				data.size(), plane.size());
		}
		if (!isMarkedImage(image))
			++decoded;
	}
	// The run exercised the decoding paths, not only the refusals.
	EXPECT_GT(decoded, 300);
}

// A frame copied for a decode that follows the copy: every byte arrives,
// whatever the format, the padding, an odd height or bytes beyond the rows,
// and nothing beyond `size` is written; the count ends at ALL_ROWS.
TEST_F(FrameDecoderTest, CopyForDecodingCopiesTheWholeFrame)
{
	struct Case
	{
		VideoPixelFormat format;
		int width, height, stride;
		int extra; // bytes beyond the frame (negative: the last padding is missing)
	};
	const Case cases[] = {
		{ yuyv, 10, 40, 20, 0 },
		{ yuyv, 7, 35, 18, 5 },
		{ uyvy, 8, 17, 16, 0 },
		{ nv12, 10, 40, 10, 0 },
		{ nv12, 9, 37, 12, 3 },
		{ nv12, 10, 33, 16, -5 },
		{ p010, 6, 34, 12, 0 },
		{ i420, 10, 36, 10, 0 },
		{ rgb24, 5, 20, 16, 2 },
		{ mjpeg, 8, 18, 8, 0 },
	};
	std::mt19937 random(7);
	for (const Case& c : cases)
	{
		const std::string what = std::string(nameOf(c.format)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
		const size_t size = size_t(int64_t(makeFrame(c.format, c.width, c.height, c.stride).bytes.size()) + c.extra);
		std::vector<uint8_t> source(size);
		for (uint8_t& b : source)
			b = uint8_t(random());
		std::vector<uint8_t> target(size + 16, 0xEE);
		std::atomic<int> rows{ 0 };

		FrameDecoder::copyForDecoding(target.data(), source.data(), size, c.format, c.height, c.stride, rows);

		EXPECT_TRUE(std::equal(source.begin(), source.end(), target.begin())) << what;
		EXPECT_TRUE(std::all_of(target.begin() + std::ptrdiff_t(size), target.end(), [](uint8_t b) { return b == 0xEE; })) << what;
		EXPECT_EQ(rows.load(), FrameDecoder::ALL_ROWS) << what;
	}
}

// A decode that follows a copy reads no row the copy has not yet counted:
// every page of the frame stays inaccessible until the copy reaches it, so
// an early read ends the test with a fault. Row r counts once it is there
// with its chroma row r / 2; formats decoded in another order (bottom-up
// rows, separate chroma planes) must wait for the whole frame, which comes
// last. The picture then equals the decode of the complete frame.
TEST_F(FrameDecoderTest, DecodeFollowingACopyReadsOnlyCopiedRows)
{
	const int page = int(::sysconf(_SC_PAGESIZE));
	struct Case
	{
		VideoPixelFormat format;
		int width;
		int height;
		int cropTop, cropBottom;
	};
	// One line per page.
	const Case cases[] = {
		{ yuyv, page / 2, 9, 0, 0 },
		{ uyvy, page / 2, 8, 2, 1 },
		{ nv12, page, 11, 0, 0 },
		{ nv12, page, 10, 3, 2 },
		{ p010, page / 2, 7, 0, 0 },
		{ i420, page, 8, 0, 0 },
		{ rgb24, page / 4, 6, 1, 0 },
		{ xrgb, page / 4, 5, 0, 0 },
	};
	for (const Case& c : cases)
	{
		const std::string what = std::string(nameOf(c.format)) + " " + std::to_string(c.height) + " rows";
		const Frame frame = makeFrame(c.format, c.width, c.height, page);
		const bool semiPlanar = c.format == nv12 || c.format == p010;
		const size_t pages = (frame.bytes.size() + size_t(page) - 1) / size_t(page);
		const uint8_t* table = (c.format == rgb24 || c.format == xrgb) ? nullptr : lut();

		void* mapped = ::mmap(nullptr, pages * size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(mapped, MAP_FAILED) << what;
		uint8_t* target = static_cast<uint8_t*>(mapped);
		std::vector<bool> there(pages, false);
		auto copyPage = [&](size_t index) {
			if (there[index])
				return;
			there[index] = true;
			ASSERT_EQ(::mprotect(target + index * size_t(page), size_t(page), PROT_READ | PROT_WRITE), 0);
			const size_t begin = index * size_t(page);
			std::memcpy(target + begin, frame.bytes.data() + begin, std::min(size_t(page), frame.bytes.size() - begin));
		};

		std::atomic<int> rows{ 0 };
		std::atomic<bool> decoding{ false };
		Image<ColorRgb> followed;
		std::thread decoder([&]() {
			decoding = true;
			FrameDecoder::processImage(0, 0, c.cropTop, c.cropBottom, target, nullptr, c.width, c.height, page, c.format, table,
				followed, false, frame.bytes.size(), FrameDecoder::SIZE_UNCHECKED, &rows);
		});
		// The decode gets ahead of the copy at every row (a wrong one faults).
		while (!decoding.load())
			std::this_thread::yield();
		for (int r = 0; r < c.height; ++r)
		{
			for (int i = 0; i < 200; ++i)
				std::this_thread::yield();
			copyPage(size_t(r));
			if (semiPlanar && r % 2 == 0)
				copyPage(size_t(c.height + r / 2));
			rows.store(r + 1);
			rows.notify_all();
		}
		for (int i = 0; i < 200; ++i)
			std::this_thread::yield();
		for (size_t index = 0; index < pages; ++index)
			copyPage(index);
		rows.store(FrameDecoder::ALL_ROWS);
		rows.notify_all();
		decoder.join();

		Image<ColorRgb> whole;
		FrameDecoder::processImage(0, 0, c.cropTop, c.cropBottom, frame.bytes.data(), nullptr, c.width, c.height, page, c.format,
			table, whole, false, frame.bytes.size());
		ASSERT_EQ(followed.width(), whole.width()) << what;
		ASSERT_EQ(followed.height(), whole.height()) << what;
		EXPECT_EQ(std::memcmp(followed.rawData(), whole.rawData(), size_t(whole.size())), 0) << what;
		::munmap(mapped, pages * size_t(page));
	}
}

// The other half of that promise: whenever the copy's count says r rows,
// rows 0 to r − 1 and the chroma rows they need are in place. A second
// thread checks each count it sees while the copy runs.
TEST_F(FrameDecoderTest, CopyForDecodingCountsOnlyCompleteRows)
{
	const VideoPixelFormat formats[] = { yuyv, nv12, p010 };
	for (VideoPixelFormat format : formats)
	{
		const int width = 64;
		const int height = 3001;
		const int stride = rowBytes(format, width) + 6;
		const Frame frame = makeFrame(format, width, height, stride);
		const bool semiPlanar = format == nv12 || format == p010;
		std::vector<uint8_t> target(frame.bytes.size(), 0);
		auto sameLines = [&](size_t offset, int first, int last) {
			const size_t begin = offset + size_t(first) * size_t(stride);
			const size_t end = std::min(frame.bytes.size(), offset + size_t(last) * size_t(stride));
			return begin >= end || std::memcmp(target.data() + begin, frame.bytes.data() + begin, end - begin) == 0;
		};

		std::atomic<int> rows{ 0 };
		std::atomic<bool> complete{ true };
		std::thread checker([&]() {
			int checked = 0;
			for (;;)
			{
				const int seen = rows.load();
				const int upTo = std::min(seen, height);
				if (upTo > checked)
				{
					if (!sameLines(0, checked, upTo)
						|| (semiPlanar && !sameLines(size_t(height) * size_t(stride), checked / 2, (upTo + 1) / 2)))
						complete = false;
					checked = upTo;
				}
				if (seen == FrameDecoder::ALL_ROWS)
					return;
				std::this_thread::yield();
			}
		});
		FrameDecoder::copyForDecoding(target.data(), frame.bytes.data(), frame.bytes.size(), format, height, stride, rows);
		checker.join();

		EXPECT_TRUE(complete.load()) << nameOf(format);
		EXPECT_EQ(target, frame.bytes) << nameOf(format);
	}
}
