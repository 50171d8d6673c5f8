/*
 * Sweeps a bright red column back and forth across the canvas with a fading trail behind it. init
 * sets the canvas, speed and start position; each play call moves a fixed number of columns, and
 * at every single step it dims all columns before it draws the head at full colour.
 */
#include <effects/Animation_KnightRider.h>

#include <effects/Painter.h>

#include <algorithm>
#include <cmath>

void Animation_KnightRider::init(Painter& painter, int /*basePeriod_ms*/)
{
	painter.resize(COLUMNS, COLUMNS);
	_fadeFactor = 0.7;
	_color = ColorRgb(255, 0, 0);
	_columns[0] = _color;

	// A column every 1/25 s; at least 50 ms per tick, with as many columns per tick.
	double timePerColumn = 1.0 / COLUMNS;
	_columnsPerTick = 1;
	// Doubles at least once: 40 ms per column becomes 80 ms with two columns per tick.
	do
	{
		timePerColumn *= 2;
		_columnsPerTick *= 2;
	} while (timePerColumn < 0.05);
	setLatchTime(static_cast<int>(std::round(timePerColumn * 1000)));

	_position = 0;
	_direction = 1;
}

bool Animation_KnightRider::play(Painter& painter)
{
	auto fade = [this](uint8_t channel) {
		return static_cast<uint8_t>(std::clamp(static_cast<int>(channel * _fadeFactor), 0, 255));
	};

	for (int step = 0; step < _columnsPerTick; ++step)
	{
		_position += _direction;
		// Turning to 1 rather than 0 keeps the end column from being lit twice in a row.
		if (_position == -1)
		{
			_position = 1;
			_direction = 1;
		}
		else if (_position == COLUMNS)
		{
			_position = COLUMNS - 2;
			_direction = -1;
		}

		for (int j = 0; j < COLUMNS; ++j)
		{
			ColorRgb& column = _columns[static_cast<size_t>(j)];
			column = ColorRgb(fade(column.red), fade(column.green), fade(column.blue));
			painter.setColor(column);
			painter.drawVerticalLine(j, 0, COLUMNS - 1);
		}

		_columns[static_cast<size_t>(_position)] = _color;
		painter.setColor(_color);
		painter.drawVerticalLine(_position, 0, COLUMNS - 1);
	}
	return true;
}
