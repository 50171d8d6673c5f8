#pragma once

// The captured test grid: every one of the 17 × 17 × 17 test colours with
// its readings, which boards are complete, and the signal range found on
// them.

#include <lut-calibrator/BoardColorSample.h>
#include <lut-calibrator/ColorSpaceMath.h>

#include <cstdint>
#include <vector>

namespace BoardUtils {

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

} // namespace BoardUtils
