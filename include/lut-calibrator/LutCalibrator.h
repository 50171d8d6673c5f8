#pragma once

// One HDR calibration run, in a thread of its own. It switches the video
// sources to a pass-through table (a decoded YUV frame then carries Y, U and
// V in its red, green and blue bytes), reads the eight test boards from one
// source, and once all are read searches for the conversion that reproduces
// the known test colours best, writes the LUT file "lut_lin_tables.3d" and
// the captured data "calibration_captured_yuv.txt" into the user data
// directory, and logs its reports. Every step is told to the client through
// SignalLutCalibrationUpdated: objects with one of "message" (plus "start"),
// "error" or "finished".
//
// Whatever way a run ends (finished, an error, cancelled, or the object
// deleted), the sources are switched back once: HDR off and on, so that
// they load the LUT file again, and a paused video grabber or flatbuffers
// server is resumed.
//
// Also writes LUT files from a result: the tables on a private thread pool,
// put in place through a temporary file; and the default LUT from a
// built-in result when a component finds none.

#include <lut-calibrator/BestResult.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/MemoryBuffer.h>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class Logger;

namespace BoardUtils {
class CapturedColors;
}

class LutCalibrator : public QObject
{
	Q_OBJECT

public:
	// rootPath: the user data directory; source: the component whose frames
	// are read (the video grabber, the desktop grabber or the flatbuffers
	// server); debug: the detailed report lists every colour and the search
	// logs the captured primaries; lchCorrection: the second phase may fit a
	// hue-dependent correction.
	LutCalibrator(const QString& rootPath, orvexium::Components source, bool debug, bool lchCorrection);
	~LutCalibrator() override;

	// ------------------------------------------------------------- LUT files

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

	// ------------------------------------------------------------- reports

	// Logs a report at DEBUG, its lines gathered into messages below the
	// logger's 1024-byte limit.
	static void sendReport(Logger* log, const QString& report);
	// The named test colours with their captured values (or, corrected,
	// the LUT's outputs for them), one line each.
	QString namedColorsReport(bool corrected) const;
	// Sends the LUT's outputs of the grid colours (every fourth level, or all
	// with debug).
	void detailedResultsReport();
	// Sends the colours of the three rings in LCH, as shown and as the LUT
	// reproduces them.
	static void lchPrimariesReport(Logger* log, const BoardUtils::CapturedColors& captured);

	// ------------------------------------------------------------- search

	// The whole search on the captured colours: both phases, the captured
	// data and the LUT file, the reports, the control score, and the
	// sources switched back. False on an error (sent through `error`).
	bool calibration();
	// One phase of the search; blocks until its workers are done.
	void fineTune(bool secondPhase);
	// The conversion from the captured primaries to linear sRGB-referred RGB:
	// toXyz from BT.2020, fromXyz the inverse of the captured primaries'
	// RGB-to-XYZ matrix. Logs the primaries with debug.
	void capturedPrimariesCorrection(ColorSpaceMath::HDR_GAMMA gamma, double gammaHLG, double nits,
		YuvConverter::YUV_COEFS coef, double3x3& toXyz, double3x3& fromXyz, bool debug);

	// Candidates the search has scored so far, and how many of them it
	// abandoned part-way.
	struct SearchCounts
	{
		int64_t evaluated = 0;
		int64_t pruned = 0;
	};
	SearchCounts searchCounts() const { return _searchCounts; }

	// The grid of this run and the current result.
	std::shared_ptr<BoardUtils::CapturedColors> capturedColors() const { return _capturedColors; }
	std::shared_ptr<BestResult> bestResult() const { return _bestResult; }

signals:
	void SignalLutCalibrationUpdated(const QJsonObject& data);

public slots:
	// Begins a run (runs when the calibrator's thread starts).
	void startHandler();
	// Ends the capture: the frames are disconnected and the table freed;
	// after a cancellation the sources are switched back.
	void stopHandler();
	void setVideoImage(const QString& name, const Image<ColorRgb>& image);
	void setSystemImage(const QString& name, const Image<ColorRgb>& image);
	void signalSetGlobalImageHandler(int priority, const Image<ColorRgb>& image, int timeout_ms,
		orvexium::Components origin);
	// The processing once every board is read.
	void calibrate();
	// Callable from any thread: a running search stops at its next check.
	void cancelCalibrationSafe();
	void notifyCalibrationMessage(const QString& message, bool started = false);

private:
	void handleImage(const Image<ColorRgb>& image);
	// Stops the capture, logs the text and sends it as the error; the sources
	// are switched back.
	void error(const QString& message);
	// HDR off and on, and a paused source resumed; once a run.
	void restoreSources();
	void requestComponent(orvexium::Components component, bool enable);

	Logger* _log;
	std::shared_ptr<BoardUtils::CapturedColors> _capturedColors;
	std::shared_ptr<YuvConverter> _yuvConverter;
	std::shared_ptr<BestResult> _bestResult;
	// The pass-through table while capturing.
	MemoryBuffer<uint8_t> _lut;
	QString _rootPath;
	bool _debug;
	bool _lchCorrection;
	orvexium::Components _source;
	std::atomic<bool> _cancelled{ false };
	// The sources were switched (HDR, pass-through table) and are not back yet.
	bool _sourcesTouched = false;
	SearchCounts _searchCounts;
};
