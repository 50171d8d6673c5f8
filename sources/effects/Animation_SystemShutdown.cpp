/*
 * Plays a shutdown sequence in which play blinks the whole picture while _blinkPhase is set and
 * then draws lines in _color from the bottom up, one per tick. Past the top it fills the picture
 * with _colorFinal if that is still pending, and asks to stop on the tick after.
 */
#include <effects/Animation_SystemShutdown.h>

#include <effects/Painter.h>

#include <cmath>

void Animation_SystemShutdown::init(Painter& painter, int /*basePeriod_ms*/)
{
	painter.resize(WIDTH, HEIGHT);
	setLatchTime(static_cast<int>(std::round(_speed * 1000)));
}

bool Animation_SystemShutdown::play(Painter& painter)
{
	if (_blinkPhase)
	{
		if (_blinkCounter < 6)
		{
			const int previous = _blinkCounter++;
			// Even counts paint black and odd ones _color.
			painter.fillRect(0, 0, WIDTH, HEIGHT, previous % 2 == 1 ? _color : ColorRgb::BLACK);
		}
		else
		{
			painter.fillRect(0, 0, WIDTH, HEIGHT, ColorRgb::BLACK);
			_blinkPhase = false;
		}
		return true;
	}

	// Row r - 1 from the bottom up; the line clamps rows 10 and -1 to the last row.
	const int row = _rowCounter;
	_rowCounter = row - 1;
	if (row >= 0)
	{
		painter.setColor(_color);
		painter.drawHorizontalLine(0, WIDTH - 1, row - 1);
	}
	else
	{
		_rowCounter = row - 2;
		if (_finalFillPending)
		{
			painter.fillRect(0, 0, WIDTH, HEIGHT, _colorFinal);
			setLatchTime(static_cast<int>(std::round(2000.0)));
			_finalFillPending = false;
		}
		else
		{
			setStop(true);
		}
	}
	return true;
}
