#pragma once

// The simple signal detection: a frame whose pixels inside a chosen rectangle
// are all at or below a per-channel threshold counts as dark. After a number
// of dark frames in a row the signal counts as lost and frames are withheld;
// the first frame with a brighter pixel in the rectangle is delivered again.
//
// A plain base class of the grabber; it serves the video and the desktop
// frames alike. The rectangle is given as fractions of the frame, so frames
// of any size need no new set-up.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <cstdint>

class Logger;
class QJsonObject;

class DetectionManual
{
public:
	DetectionManual();
	virtual ~DetectionManual() = default;

	// Channel thresholds as fractions 0 .. 1 (each kept as a byte, clamped to
	// 0 .. 255; NaN counts as 0) and the dark frames in a row after which the
	// signal counts as lost (at least 1).
	void setSignalThreshold(double redThreshold, double greenThreshold, double blueThreshold, int noSignalCounterThreshold);

	// The rectangle as fractions of the width (x) and height (y); the maxima
	// are exclusive. Each fraction is clamped to 0 .. 1 so the rectangle stays
	// inside the frame; NaN counts as the default (0.25 for a minimum, 0.75
	// for a maximum).
	void setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax);

	// The rectangle ("sDHOffsetMin", "sDVOffsetMin", "sDHOffsetMax",
	// "sDVOffsetMax") and the thresholds ("redSignalThreshold",
	// "greenSignalThreshold", "blueSignalThreshold" in percent,
	// "noSignalCounterThreshold") of a videoGrabber or systemGrabber section.
	void applySignalDetectionSettings(const QJsonObject& config);

	// True when the frame is to be delivered.
	bool checkSignalDetectionManual(const Image<ColorRgb>& image);

	// True from construction until the signal is first detected after a loss,
	// and again after each loss.
	bool isSignalLost() const;

private:
	// True when no pixel of the rectangle exceeds its channel thresholds.
	bool isDark(const Image<ColorRgb>& image) const;

	Logger* _logger;

	double _x_frac_min = 0.25;
	double _y_frac_min = 0.25;
	double _x_frac_max = 0.75;
	double _y_frac_max = 0.75;

	int _noSignalThresholdFrames = 40;
	uint8_t _noSignalThresholdColor[3] = { 0, 0, 0 };

	// Set when the signal came back after a loss, cleared when it is lost.
	bool _signalDetected = false;
	int _noSignalCounter = 0;
};
