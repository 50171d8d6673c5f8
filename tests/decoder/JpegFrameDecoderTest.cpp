/*
 * Builds small JPEGs in memory with TurboJPEG from formula pictures and checks what
 * JpegFrameDecoder makes of them. Expected colours are computed from the same formulas, so no
 * reference image is needed. An empty string from decode() means success and any other text is the
 * refusal, in which case the output image should be left alone. The tests cover the YUV path
 * through the LUT, the plain RGB path, cropping, refused input and randomly damaged data.
 */
#include "DecoderTestSupport.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <random>
#include <string>

using namespace decodertest;

namespace {

// A smooth picture (no channel wraps up to 66 × 50): JPEG keeps it within a
// few steps at quality 100.
uint8_t smoothY(int x, int y) { return uint8_t(20 + x + 2 * y); }
// Takes chroma plane coordinates, not pixel ones. The last 4:2:2 sample of a 66 × 50 picture, (32,
// 49), gives 90 + 64 + 49 = 203, still below 255.
uint8_t smoothU(int cx, int cy) { return uint8_t(90 + 2 * cx + cy); }
// Falls where the U plane rises, so swapped planes show up. At (32, 49) it is 170 - 32 - 98 = 40,
// so it stays above zero.
uint8_t smoothV(int cx, int cy) { return uint8_t(170 - cx - 2 * cy); }

// Allowed difference per channel. It has to absorb both the JPEG loss and the rounded block
// averages that the half scale tests expect.
constexpr int TOLERANCE = 6;

// Takes ownership of a buffer that TurboJPEG allocated: the bytes are copied out first, then the
// buffer goes back through tjFree, the library's own release function.
std::vector<uint8_t> takeJpeg(unsigned char* jpeg, unsigned long size)
{
	std::vector<uint8_t> bytes(jpeg, jpeg + size);
	tjFree(jpeg);
	return bytes;
}

// A JPEG made from YUV planes of the smooth picture.
std::vector<uint8_t> yuvJpeg(int width, int height, int subsampling)
{
	// The library gives the plane sizes, so the buffers match what the compressor reads. For 66 ×
	// 50 the chroma planes are 33 × 50 in 4:2:2 and 33 × 25 in 4:2:0.
	const int cw = tjPlaneWidth(1, width, subsampling);
	const int ch = tjPlaneHeight(1, height, subsampling);
	const int yw = tjPlaneWidth(0, width, subsampling);
	const int yh = tjPlaneHeight(0, height, subsampling);
	std::vector<uint8_t> y(size_t(yw) * yh), u(size_t(cw) * ch), v(size_t(cw) * ch);
	for (int row = 0; row < yh; ++row)
		for (int col = 0; col < yw; ++col)
			y[size_t(row) * yw + col] = smoothY(col, row);
	for (int row = 0; row < ch; ++row)
		for (int col = 0; col < cw; ++col)
		{
			u[size_t(row) * cw + col] = smoothU(col, row);
			v[size_t(row) * cw + col] = smoothV(col, row);
		}

	tjhandle handle = tjInitCompress();
	const unsigned char* planes[3] = { y.data(), u.data(), v.data() };
	const int strides[3] = { yw, cw, cw };
	// A null pointer, with no flag against reallocation, lets the library allocate the output
	// buffer itself.
	unsigned char* jpeg = nullptr;
	unsigned long size = 0;
	const int result = tjCompressFromYUVPlanes(handle, planes, width, strides, height, subsampling, &jpeg, &size, 100, 0);
	// The handle is released before the result is checked; the JPEG buffer does not belong to it
	// and stays valid for takeJpeg().
	tjDestroy(handle);
	EXPECT_EQ(result, 0);
	return takeJpeg(jpeg, size);
}

// Stays within a byte for the 40 × 24 picture: at (39, 23) it gives 157, 154, 162.
ColorRgb smoothRgb(int x, int y) { return ColorRgb(uint8_t(40 + 3 * x), uint8_t(200 - 2 * y), uint8_t(100 + x + y)); }

// A JPEG of an RGB picture.
std::vector<uint8_t> rgbJpeg(int width, int height, int subsampling)
{
	std::vector<uint8_t> rgb(size_t(width) * height * 3);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const ColorRgb c = smoothRgb(x, y);
			uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
			p[0] = c.red;
			p[1] = c.green;
			p[2] = c.blue;
		}
	tjhandle handle = tjInitCompress();
	unsigned char* jpeg = nullptr;
	unsigned long size = 0;
	// The pitch of 0 means tightly packed rows of width * 3 bytes, which is how the vector above
	// is laid out.
	const int result = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 100, 0);
	tjDestroy(handle);
	EXPECT_EQ(result, 0);
	return takeJpeg(jpeg, size);
}

bool near(const ColorRgb& a, const ColorRgb& b)
{
	return std::abs(a.red - b.red) <= TOLERANCE && std::abs(a.green - b.green) <= TOLERANCE
		&& std::abs(a.blue - b.blue) <= TOLERANCE;
}

// The size is asserted first so that no pixel outside the image is read. A failed assertion leaves
// only this function, and the calling test goes on. Reporting stops after five wrong pixels.
template <typename Expected>
void expectNear(const Image<ColorRgb>& image, int width, int height, Expected&& expected, const std::string& what)
{
	ASSERT_EQ(image.width(), unsigned(width)) << what;
	ASSERT_EQ(image.height(), unsigned(height)) << what;
	int failures = 0;
	for (int y = 0; y < height && failures < 5; ++y)
		for (int x = 0; x < width && failures < 5; ++x)
			if (!near(image(x, y), expected(x, y)))
			{
				ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << image(x, y) << ", expected about "
							  << expected(x, y);
				++failures;
			}
}

class JpegFrameDecoderTest : public LutFixture
{
};

} // namespace

// Tone mapping: the library's YUV goes through the LUT, 4:2:2 and 4:2:0, full
// and at half scale (odd sizes included).
TEST_F(JpegFrameDecoderTest, YuvPathLooksColoursUpInTheLut)
{
	JpegFrameDecoder decoder;
	for (int subsampling : { TJSAMP_422, TJSAMP_420 })
	{
		// 4:2:2 halves the chroma only across, 4:2:0 in both directions. Pixel (10, 6) therefore
		// uses chroma sample (5, 6) or (5, 3).
		const int chromaShift = subsampling == TJSAMP_420 ? 1 : 0;
		const std::string kind = subsampling == TJSAMP_420 ? "4:2:0" : "4:2:2";

		const std::vector<uint8_t> full = yuvJpeg(48, 32, subsampling);
		Image<ColorRgb> image;
		EXPECT_EQ(decoder.decode(full.data(), full.size(), 0, 0, 0, 0, false, true, lut(), image), QString());
		expectNear(image, 48, 32,
			[&](int x, int y) { return lutColor(smoothY(x, y), smoothU(x / 2, y >> chromaShift), smoothV(x / 2, y >> chromaShift)); },
			kind + " full");
		EXPECT_EQ(image.getOriginFormat(), subsampling == TJSAMP_420 ? i420 : mjpeg);

		// Half scale of 66 × 50 is 33 × 25; each pixel is about its 2 × 2 block's centre.
		const std::vector<uint8_t> odd = yuvJpeg(66, 50, subsampling);
		EXPECT_EQ(decoder.decode(odd.data(), odd.size(), 0, 0, 0, 0, true, true, lut(), image), QString());
		expectNear(image, 33, 25,
			[&](int x, int y) {
				// Output pixel (3, 2) covers luma 34, 35, 36 and 37 from (6, 4) on; their mean is
				// 35.5 and the expected value 34 + 1 = 35. The chroma column is x itself, because
				// chroma is already halved across.
				const int sy = 2 * y, sx = 2 * x;
				return lutColor(smoothY(sx, sy) + 1, smoothU(x, sy >> chromaShift), smoothV(x, sy >> chromaShift));
			},
			kind + " quarter");
	}
}

// Without tone mapping the library converts to RGB, full and at half scale.
TEST_F(JpegFrameDecoderTest, RgbPathIsTheLibrarysConversion)
{
	JpegFrameDecoder decoder;
	const std::vector<uint8_t> jpeg = rgbJpeg(40, 24, TJSAMP_444);
	Image<ColorRgb> image;
	EXPECT_EQ(decoder.decode(jpeg.data(), jpeg.size(), 0, 0, 0, 0, false, false, nullptr, image), QString());
	expectNear(image, 40, 24, smoothRgb, "rgb full");

	EXPECT_EQ(decoder.decode(jpeg.data(), jpeg.size(), 0, 0, 0, 0, true, false, nullptr, image), QString());
	// The top left pixel stands for its 2 × 2 block; the block's mean is at most 1.5 away in a
	// channel, well inside the tolerance.
	expectNear(image, 20, 12, [](int x, int y) { return smoothRgb(2 * x, 2 * y); }, "rgb quarter");
}

// A cropped decode is the window of the uncropped one (odd horizontal crops
// act as the even number below), on both paths.
TEST_F(JpegFrameDecoderTest, CropIsTheWindowOfTheFullFrame)
{
	JpegFrameDecoder decoder;
	const std::vector<uint8_t> jpeg = yuvJpeg(48, 32, TJSAMP_420);
	for (bool toneMapping : { false, true })
	{
		Image<ColorRgb> full, cropped;
		ASSERT_EQ(decoder.decode(jpeg.data(), jpeg.size(), 0, 0, 0, 0, false, toneMapping, lut(), full), QString());
		// The crops are passed as left, right, top, bottom. Left 3 acts as 2 and right 5 as 4,
		// while top 1 and bottom 2 count as given, so 42 × 29 pixels remain, starting at (2, 1).
		ASSERT_EQ(decoder.decode(jpeg.data(), jpeg.size(), 3, 5, 1, 2, false, toneMapping, lut(), cropped), QString());
		ASSERT_EQ(cropped.width(), 48u - 2 - 4);
		ASSERT_EQ(cropped.height(), 32u - 1 - 2);
		// Compared exactly, without tolerance: both pictures come from the same JPEG data, so
		// cropping must not change a single pixel.
		for (unsigned y = 0; y < cropped.height(); ++y)
			for (unsigned x = 0; x < cropped.width(); ++x)
				ASSERT_EQ(cropped(x, y), full(x + 2, y + 1)) << "tone mapping " << toneMapping << " at " << x << ", " << y;
	}
}

TEST_F(JpegFrameDecoderTest, RefusedFrames)
{
	JpegFrameDecoder decoder;
	const std::vector<uint8_t> full444 = rgbJpeg(16, 16, TJSAMP_444);
	const std::vector<uint8_t> gray = rgbJpeg(16, 16, TJSAMP_GRAY);
	const std::vector<uint8_t> good = yuvJpeg(16, 16, TJSAMP_422);

	// Only 4:2:2 and 4:2:0 have a YUV path; without tone mapping they decode.
	Image<ColorRgb> image = markedImage();
	// The number in the text is the TurboJPEG subsampling value: 0 is TJSAMP_444, 3 is
	// TJSAMP_GRAY.
	EXPECT_EQ(decoder.decode(full444.data(), full444.size(), 0, 0, 0, 0, false, true, lut(), image), "UNSUPPORTED YUV DECODER: 0");
	EXPECT_TRUE(isMarkedImage(image));
	EXPECT_EQ(decoder.decode(gray.data(), gray.size(), 0, 0, 0, 0, false, true, lut(), image), "UNSUPPORTED YUV DECODER: 3");
	EXPECT_EQ(decoder.decode(full444.data(), full444.size(), 0, 0, 0, 0, false, false, nullptr, image), QString());
	EXPECT_EQ(image.width(), 16u);

	// The successful decode above replaced the picture, so it is marked again before the next
	// refusals.
	image = markedImage();
	EXPECT_EQ(decoder.decode(good.data(), good.size(), 0, 0, 0, 0, false, true, nullptr, image), "Missing LUT table for YUV colorspace");
	// Crops of 8 and 8 use up the whole width of 16 and leave nothing to decode.
	EXPECT_FALSE(decoder.decode(good.data(), good.size(), 8, 8, 0, 0, false, false, nullptr, image).isEmpty());
	EXPECT_FALSE(decoder.decode(good.data(), good.size(), 0, 0, -1, 0, false, true, lut(), image).isEmpty());
	EXPECT_FALSE(decoder.decode(nullptr, 0, 0, 0, 0, 0, false, false, nullptr, image).isEmpty());
	// One check covers the four refusals above, since a write by any of them would have removed
	// the mark.
	EXPECT_TRUE(isMarkedImage(image));

	// A header that claims a huge picture is refused before anything is allocated.
	std::vector<uint8_t> huge = good;
	// The bound keeps i + 8, the last byte patched below, inside the data.
	for (size_t i = 0; i + 8 < huge.size(); ++i)
		if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC1))
		{
			// SOF: length (2), precision (1), height (2), width (2)
			huge[i + 5] = 0xEA;
			// 0xEA60 is 60000, so the header now claims 60000 × 60000 pixels, over 10 GB as RGB.
			huge[i + 6] = 0x60;
			huge[i + 7] = 0xEA;
			huge[i + 8] = 0x60;
			break;
		}
	EXPECT_TRUE(decoder.decode(huge.data(), huge.size(), 0, 0, 0, 0, false, false, nullptr, image).startsWith("Invalid JPEG frame size"));
	EXPECT_TRUE(isMarkedImage(image));
}

// Garbage, truncated and damaged JPEG data (fixed seed): an error text or a
// picture of the announced size, never a crash.
TEST_F(JpegFrameDecoderTest, DamagedDataNeverCrashes)
{
	JpegFrameDecoder decoder;
	const std::vector<uint8_t> original = yuvJpeg(48, 32, TJSAMP_420);

	// Cut inside the picture data: the library warns and fills in the rest.
	{
		Image<ColorRgb> image;
		EXPECT_EQ(decoder.decode(original.data(), original.size() * 7 / 10, 0, 0, 0, 0, false, false, nullptr, image), QString());
		EXPECT_EQ(image.width(), 48u);
	}

	// The fixed seed repeats the same damage on each run with the same standard library, so a
	// failing round can be reproduced.
	std::mt19937 random(8675309);
	auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
	int errors = 0;
	for (int round = 0; round < 400; ++round)
	{
		std::vector<uint8_t> data = original;
		switch (pick(0, 2))
		{
			case 0:
				// Both ends are included: the data may become empty or stay whole, so a round can
				// also succeed.
				data.resize(size_t(pick(0, int(original.size()))));
				break;
			case 1:
				for (int n = pick(1, 8); n > 0; --n)
					data[size_t(pick(0, int(data.size()) - 1))] = uint8_t(random());
				break;
			default:
				data.resize(size_t(pick(0, 2000)));
				for (auto& b : data)
					b = uint8_t(random());
				break;
		}
		const bool quarter = pick(0, 1) == 1;
		const bool toneMapping = pick(0, 1) == 1;
		const int crop = pick(0, 1) * 2;
		Image<ColorRgb> image;
		// Empty data is passed as a null pointer, which makes that case part of the rounds too.
		const QString error = decoder.decode(data.empty() ? nullptr : data.data(), data.size(), crop, crop, crop, 0, quarter,
			toneMapping, lut(), image);
		if (!error.isEmpty())
			++errors;
		else
			EXPECT_GT(image.width() * image.height(), 0u);
	}
	// Guards the test itself: with too few errors the damage would hardly reach the decoder's
	// failure paths.
	EXPECT_GT(errors, 50);
}
