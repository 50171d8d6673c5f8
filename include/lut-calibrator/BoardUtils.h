#pragma once

// The captured test grid and the reader of the test boards.
//
// The grid holds every one of the 17 × 17 × 17 test colours with its
// readings, which boards are complete, and the signal range found on them.
//
// A test board fills the frame with 48 × 30 equal cells. Its header row (row 0
// for even boards, row 29 for odd ones) starts with five bright cells at the
// even columns 0..8, followed by the board number as that many bright cells
// at columns 10, 12, ...; the 672 colours of the board sit on alternate cells
// of rows 1..28, every other cell is black. The frames come through a
// pass-through LUT, so a pixel's red, green and blue bytes are the signal's
// Y, U and V.

#include <lut-calibrator/BoardColorSample.h>
#include <lut-calibrator/ColorSpaceMath.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

class Logger;

namespace BoardUtils {

constexpr int BOARD_COLUMNS = 48;
constexpr int BOARD_ROWS = 30;

// A cell that cannot be read or a board that does not match the layout.
class BoardError : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

class CapturedColors
{
public:
	// No board, range not detected, 4913 empty samples.
	CapturedColors();

	bool isCaptured(int board) const;
	void setCaptured(int board);
	// False as soon as one of the boards 0..7 is missing; otherwise
	// finalizes and returns true.
	bool areAllCaptured();

	// Derives the signal parameters from the range and the grid, and gives
	// every sample its position and class. Running it again changes nothing.
	void finalize();

	void getSignalParams(double& yRange, double& upYLimit, double& downYLimit, double& yShift, byte3& yuvRange) const;

	// In the numbering of YuvConverter::COLOR_RANGE; 0 when not detected.
	int getRange() const { return _range; }
	void setRange(int range) { _range = range; }

	// Writes `header`, then every sample's top captured colours, to `path`
	// as a whole (a temporary file renamed over it), lines ended by CR LF.
	// False when the file cannot be written; the old file then stays.
	bool saveCapturedData(const QString& path, const QString& header) const;

	// [r][g][b], each 0..16.
	std::vector<std::vector<std::vector<BoardColorSample>>> grid;

private:
	uint32_t _capturedBoards = 0;
	int _range = 0;
	double _yRange = 0;
	double _yShift = 0;
	double _downYLimit = 0;
	double _upYLimit = 0;
	byte3 _yuvRange;
};

// The 3 × 3 pixels around the centre of cell (x, y), with the colour shown
// there as the sample's reference when given. Throws BoardError "Incorrect
// image size" when the block leaves the frame, "Too much noice while reading
// the color" when a channel spreads more than 16.
BoardColorSample readCell(const Image<ColorRgb>& frame, int x, int y, const byte3* expected = nullptr);

// The board number shown on the header row. Throws BoardError "Invalid CRC
// header" when one of the five header cells is darker than `bright` (by
// more than 1), and the errors of readCell.
int readBoardNumber(const Image<ColorRgb>& frame, int headerRow, const BoardColorSample& bright);

// Whether every cell that must be black is no brighter than `dark` (plus 1).
// Throws the errors of readCell.
bool verifyBlackPattern(const Image<ColorRgb>& frame, bool headerOnTop, const BoardColorSample& dark);

// Reads one frame into `captured`: sets boardIndex once the board number is
// read; true when the board is complete (or was already). Every failure is
// logged and gives false; readings merged before it stay. With multiFrame a
// board completes once a colour of it has been read in four frames.
bool parseBoard(Logger* log, const Image<ColorRgb>& frame, int& boardIndex, CapturedColors& captured, bool multiFrame);

} // namespace BoardUtils
