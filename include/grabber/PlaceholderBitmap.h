#pragma once

// The picture of the placeholder frame that a grabber shows while the LUT
// its input needs is being prepared: "PLEASE WAIT..." on 64 × 32 cells.
//
// 256 bytes, 8 per cell row, the most significant bit first; the rows are
// stored bottom row first. A cell whose bit is 0 is drawn in the foreground
// colour, a cell whose bit is 1 stays background.

#include <cstdint>

namespace placeholder {

constexpr int COLUMNS = 64;
constexpr int ROWS = 32;
constexpr int BYTES_PER_ROW = COLUMNS / 8;

extern const uint8_t BITMAP[ROWS * BYTES_PER_ROW];

// True when the cell (column, row; row 0 at the top) is drawn.
inline bool isDrawn(int column, int row)
{
	const uint8_t byte = BITMAP[(ROWS - 1 - row) * BYTES_PER_ROW + column / 8];
	return ((byte >> (7 - column % 8)) & 1) == 0;
}

} // namespace placeholder
