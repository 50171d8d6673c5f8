#pragma once

// Writes the LUT file "lut_lin_tables.3d" from a calibration result: three
// tables of 256³ RGB entries (RGB input; YUV input through the result; YUV
// input through the plain conversion), computed on a private thread pool
// and put in place through a temporary file. Also creates the default LUT
// from a built-in result when a component finds none.

#include <QString>

#include <atomic>

class Logger;
struct BestResult;

namespace BoardUtils {
class CapturedColors;
}

class LutCalibrator
{
public:
	// Computes the three tables of `result` and replaces the LUT file in
	// rootPath with them; blocks until done. With captured colours, every
	// sample also receives the table-1 colours of its top captured colours,
	// best score first. `threads` sizes the private pool (0: one thread per
	// core); a set `stop` ends the work at the next V value of a table.
	// Returns an empty text on success, else the error; on any failure the
	// previous LUT file stays and no temporary file is left.
	static QString CreateLutFile(Logger* log, const QString& rootPath, const BestResult* result,
		BoardUtils::CapturedColors* captured, int threads = 0, const std::atomic<bool>* stop = nullptr);

	// Starts writing the default LUT into rootPath on the global thread pool
	// and returns at once. Logs "The default LUT has been created: ..." when
	// done. A LUT file that another writer puts in place meanwhile is kept.
	static void CreateDefaultLut(const QString& rootPath);

	// The built-in result of the default LUT.
	static BestResult defaultLutResult();

	// For the end of the program: a running default creation stops at its
	// next V value and removes its temporary file, and later requests create
	// nothing. Does not wait.
	static void stopDefaultLutCreation();
	// Waits until no default creation runs or waits to run.
	static void waitForDefaultLutCreation();
};
