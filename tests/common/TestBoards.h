#pragma once

// Draws the calibration test boards as a capture source shows them through
// the pass-through table: each pixel's red, green and blue bytes are the
// signal's Y, U and V. Board n of the 17 × 17 × 17 grid (colour i = r·289 +
// g·17 + b, shown as min(255, 16·level) per channel), 672 colours a board,
// on a frame of 48 × 30 equal cells: the header row (0 for even boards, 29
// for odd ones) has five bright cells at columns 0, 2, 4, 6, 8 and the board
// number as that many bright cells from column 10 on, every second cell;
// colour k of the board sits in row 1 + k / 24, column 2·(k % 24) + ((n + row)
// % 2); every other cell is black.
//
// A signal is a transform from the shown RGB colour to Y, U, V bytes. The
// frames come as images (origin nv12) or as NV12 planes.

#include <common/StandardCurves.h>
#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/ColorSpaceMath.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>
#include <utils/Logger.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace testboards {

constexpr int COLUMNS = 48;
constexpr int ROWS = 30;
constexpr int LEVELS = 17;
constexpr int PER_BOARD = 672;
constexpr int GRID = LEVELS * LEVELS * LEVELS;

// Shown RGB (0..255) to the Y, U, V bytes of the signal.
using Signal = std::function<byte3(const byte3& rgb)>;

inline uint8_t levelValue(int level)
{
	return static_cast<uint8_t>(std::min(255, 16 * level));
}

inline byte3 shownColor(int index)
{
	return { levelValue(index / (LEVELS * LEVELS)), levelValue((index / LEVELS) % LEVELS), levelValue(index % LEVELS) };
}

inline uint8_t toByte(double v)
{
	return static_cast<uint8_t>(std::lround(std::clamp(v * 255.0, 0.0, 255.0)));
}

// SDR: the shown colour taken as BT.709 video of the given range.
inline Signal sdrBt709(YuvConverter::COLOR_RANGE range)
{
	return [range](const byte3& rgb) {
		static const YuvConverter converter;
		const double3 yuv = converter.toYuv(range, YuvConverter::BT709, ColorSpaceMath::toDouble3(rgb) / 255.0);
		return byte3{ toByte(yuv.x), toByte(yuv.y), toByte(yuv.z) };
	};
}

// HDR10: the shown sRGB colour in linear light, BT.2020 primaries, its white
// at `whiteNits` cd/m², PQ-encoded, BT.2020 coefficients, limited range.
inline Signal pqBt2020Limited(double whiteNits)
{
	return [whiteNits](const byte3& rgb) {
		static const YuvConverter converter;
		static const double3x3 bt709ToBt2020 = ColorSpaceMath::inverse(ColorSpaceMath::BT2020_TO_BT709);
		using standardcurves::pqEncode;
		using standardcurves::srgbDecode;
		const double3 linear{ srgbDecode(rgb.x / 255.0), srgbDecode(rgb.y / 255.0), srgbDecode(rgb.z / 255.0) };
		const double3 wide = bt709ToBt2020 * linear;
		const double scale = whiteNits / 10000.0;
		const double3 pq{ pqEncode(wide.x * scale), pqEncode(wide.y * scale), pqEncode(wide.z * scale) };
		const double3 yuv = converter.toYuv(YuvConverter::LIMITED, YuvConverter::BT2020, pq);
		return byte3{ toByte(yuv.x), toByte(yuv.y), toByte(yuv.z) };
	};
}

// Where colour `index` of `board` sits: column and row.
inline std::pair<int, int> cellOf(int board, int index)
{
	const int k = index % PER_BOARD;
	const int row = 1 + k / 24;
	return { 2 * (k % 24) + ((board + row) % 2), row };
}

// The first and last pixel (inclusive) of cell `c` of `count` cells over `size` pixels.
inline std::pair<int, int> cellSpan(int c, int count, int size)
{
	const int first = int(std::ceil(c * double(size) / count));
	const int last = int(std::ceil((c + 1) * double(size) / count)) - 1;
	return { first, last };
}

struct BoardOptions
{
	// Bright header cells counted as the board number: the number drawn.
	int shownNumber = -1;
	// Pixel noise of ± this many levels on Y, U and V (0: none).
	int noise = 0;
	unsigned seed = 1;
};

// The colours of every cell of board `n`: a 48 × 30 table (row-major) of Y, U, V.
inline std::vector<byte3> boardCells(int board, const Signal& signal, const BoardOptions& options = {})
{
	const byte3 black = signal({ 0, 0, 0 });
	const byte3 white = signal({ 255, 255, 255 });
	std::vector<byte3> cells(COLUMNS * ROWS, black);
	const int header = (board % 2 == 0) ? 0 : ROWS - 1;
	for (int x = 0; x < 10; x += 2)
		cells[header * COLUMNS + x] = white;
	const int number = options.shownNumber >= 0 ? options.shownNumber : board;
	for (int k = 0; k < number && 10 + 2 * k < COLUMNS; ++k)
		cells[header * COLUMNS + 10 + 2 * k] = white;
	for (int index = board * PER_BOARD; index < std::min(GRID, (board + 1) * PER_BOARD); ++index)
	{
		const auto [x, y] = cellOf(board, index);
		cells[y * COLUMNS + x] = signal(shownColor(index));
	}
	return cells;
}

// The pixels of a frame of that size whose cells have these colours.
inline Image<ColorRgb> drawCells(const std::vector<byte3>& cells, int width, int height, int noise = 0, unsigned seed = 1)
{
	Image<ColorRgb> frame(width, height);
	std::mt19937 random(seed);
	std::uniform_int_distribution<int> spread(-noise, noise);
	for (int y = 0; y < ROWS; ++y)
	{
		const auto [top, bottom] = cellSpan(y, ROWS, height);
		for (int x = 0; x < COLUMNS; ++x)
		{
			const auto [left, right] = cellSpan(x, COLUMNS, width);
			const byte3 c = cells[y * COLUMNS + x];
			for (int py = top; py <= bottom; ++py)
			{
				for (int px = left; px <= right; ++px)
				{
					ColorRgb& pixel = frame(unsigned(px), unsigned(py));
					if (noise == 0)
					{
						pixel = ColorRgb(c.x, c.y, c.z);
					}
					else
					{
						const auto noisy = [&](uint8_t v) { return uint8_t(std::clamp(v + spread(random), 0, 255)); };
						pixel = ColorRgb(noisy(c.x), noisy(c.y), noisy(c.z));
					}
				}
			}
		}
	}
	frame.setOriginFormat(nv12);
	return frame;
}

// Board `n` as the pass-through table delivers it (origin nv12).
inline Image<ColorRgb> board(int n, const Signal& signal, int width = 1920, int height = 1080,
	const BoardOptions& options = {})
{
	return drawCells(boardCells(n, signal, options), width, height, options.noise, options.seed);
}

// A frame as NV12 planes: Y per pixel, then U and V of each 2 × 2 block
// (its top-left pixel).
struct Nv12
{
	int width = 0;
	int height = 0;
	std::vector<uint8_t> luma;
	std::vector<uint8_t> chroma;
};

inline Nv12 toNv12(const Image<ColorRgb>& frame)
{
	Nv12 out;
	out.width = int(frame.width());
	out.height = int(frame.height());
	out.luma.resize(size_t(out.width) * out.height);
	out.chroma.resize(size_t(out.width) * out.height / 2);
	for (int y = 0; y < out.height; ++y)
	{
		for (int x = 0; x < out.width; ++x)
		{
			const ColorRgb& p = frame(unsigned(x), unsigned(y));
			out.luma[size_t(y) * out.width + x] = p.red;
			if (x % 2 == 0 && y % 2 == 0)
			{
				const size_t at = size_t(y / 2) * out.width + x;
				out.chroma[at] = p.green;
				out.chroma[at + 1] = p.blue;
			}
		}
	}
	return out;
}

// Every board of the signal read once into the grid, each marked complete,
// and the grid finalized: what the calibrator holds once capture is done.
// False when a board could not be read.
inline bool captureAll(BoardUtils::CapturedColors& captured, const Signal& signal, int width = 1280, int height = 720)
{
	for (int n = 0; n <= ColorSpaceMath::LAST_BOARD; ++n)
	{
		int index = -1;
		if (!BoardUtils::parseBoard(Logger::getInstance(QStringLiteral("TESTBOARDS")), board(n, signal, width, height), index,
				captured, false))
			return false;
		captured.setCaptured(n);
	}
	return captured.areAllCaptured();
}

} // namespace testboards
