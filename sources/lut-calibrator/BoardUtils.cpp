#include <lut-calibrator/BoardUtils.h>

#include <lut-calibrator/YuvConverter.h>

#include <algorithm>

namespace BoardUtils {

namespace {

constexpr int LEVELS = ColorSpaceMath::GRID_LEVELS;

} // namespace

CapturedColors::CapturedColors()
	: grid(LEVELS, std::vector<std::vector<BoardColorSample>>(LEVELS, std::vector<BoardColorSample>(LEVELS)))
{
}

bool CapturedColors::isCaptured(int board) const
{
	return board >= 0 && board < 32 && (_capturedBoards & (1u << board)) != 0;
}

void CapturedColors::setCaptured(int board)
{
	if (board >= 0 && board < 32)
		_capturedBoards |= (1u << board);
}

bool CapturedColors::areAllCaptured()
{
	for (int board = 0; board <= ColorSpaceMath::LAST_BOARD; ++board)
	{
		if (!isCaptured(board))
			return false;
	}
	finalize();
	return true;
}

void CapturedColors::finalize()
{
	if (_range == YuvConverter::LIMITED)
	{
		_yRange = 219.0 / 255.0;
		_yShift = 16.0 / 255.0;
	}
	else
	{
		_yRange = 1.0;
		_yShift = 0.0;
	}
	_downYLimit = grid[0][0][0].getAverageYuv().x;
	_upYLimit = grid[LEVELS - 1][LEVELS - 1][LEVELS - 1].getAverageYuv().x;

	for (int r = 0; r < LEVELS; ++r)
	{
		for (int g = 0; g < LEVELS; ++g)
		{
			for (int b = 0; b < LEVELS; ++b)
			{
				BoardColorSample& sample = grid[r][g][b];
				sample.setPosition(r, g, b);
				const byte3 yuv = sample.getFinalYuv();
				_yuvRange = { std::max(_yuvRange.x, yuv.x), std::max(_yuvRange.y, yuv.y), std::max(_yuvRange.z, yuv.z) };
			}
		}
	}
}

void CapturedColors::getSignalParams(double& yRange, double& upYLimit, double& downYLimit, double& yShift,
	byte3& yuvRange) const
{
	yRange = _yRange;
	upYLimit = _upYLimit;
	downYLimit = _downYLimit;
	yShift = _yShift;
	yuvRange = _yuvRange;
}

} // namespace BoardUtils
