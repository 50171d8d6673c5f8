#pragma once

// Calibrates the HDR look-up table from captured test boards and writes the
// LUT file. Only the default-table entry point is present so far.

#include <QString>

class LutCalibrator
{
public:
	// Starts writing the default LUT "lut_lin_tables.3d" into rootPath on a
	// worker of the global thread pool and returns at once. Not available yet:
	// it writes nothing, so the capture side keeps running without a LUT.
	static void CreateDefaultLut(const QString& rootPath);
};
