/*
 * Decides that the signal is lost when a chosen rectangle of the image stays dark for a set number
 * of frames in a row. The settings arrive as JSON and are turned into frame fractions and byte
 * thresholds. Each frame is then tested by isDark(), and a counter of consecutive dark frames
 * gives the answer; one bright frame sets it back to zero.
 */
#include <grabber/DetectionManual.h>

#include <utils/Logger.h>

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace {

constexpr double DEFAULT_MIN_FRACTION = 0.25;
constexpr double DEFAULT_MAX_FRACTION = 0.75;

// A fraction of the frame kept inside 0 .. 1, so the rectangle never leaves it.
double sanitizedFraction(double value, double fallback)
{
	// Tested first because std::clamp would hand a NaN straight through.
	if (std::isnan(value))
		return fallback;
	return std::clamp(value, 0.0, 1.0);
}

// Scales 0 .. 1 to a byte, rounding down: 0.5 gives 127. Values outside the range are clamped and
// NaN becomes 0, as converting either directly could be undefined. At 255 a channel can no longer
// count as bright.
uint8_t thresholdByte(double fraction)
{
	if (std::isnan(fraction))
		return 0;
	return static_cast<uint8_t>(std::clamp(std::trunc(fraction * 255.0), 0.0, 255.0));
}

// The channel thresholds repeated over 48 bytes (16 pixels): a block of
// pixels is compared byte by byte against it, which the compiler turns into
// a few vector compares.
constexpr size_t PATTERN_BYTES = 48;

// True when any byte of the row segment exceeds the threshold of its channel.
bool exceeds(const uint8_t* row, size_t bytes, const uint8_t* pattern)
{
	// The segment must start on a pixel's first channel. As 48 is a multiple of 3, each block does
	// too, and the pattern stays in step with the channels.
	size_t i = 0;
	for (; i + PATTERN_BYTES <= bytes; i += PATTERN_BYTES)
	{
		uint8_t above = 0;
		for (size_t k = 0; k < PATTERN_BYTES; ++k)
			above |= static_cast<uint8_t>(row[i + k] > pattern[k]);
		if (above != 0)
			return true;
	}
	// The rest after the last full block: of 102 bytes, 96 are compared in two blocks and 6 here,
	// with byte 96 back at pattern index 0.
	for (; i < bytes; ++i)
		if (row[i] > pattern[i % PATTERN_BYTES])
			return true;
	return false;
}

} // namespace

DetectionManual::DetectionManual()
	: _logger(Logger::getInstance(QStringLiteral("SIGNAL_OLD"), Logger::INFO))
{
}

void DetectionManual::setSignalThreshold(double redThreshold, double greenThreshold, double blueThreshold, int noSignalCounterThreshold)
{
	// At least 1: with 0, even a bright frame, which leaves the counter at 0, would be reported as
	// lost.
	_noSignalThresholdFrames = std::max(noSignalCounterThreshold, 1);
	_noSignalThresholdColor[0] = thresholdByte(redThreshold);
	_noSignalThresholdColor[1] = thresholdByte(greenThreshold);
	_noSignalThresholdColor[2] = thresholdByte(blueThreshold);

	Debug(_logger, "Signal threshold set to: {%d, %d, %d} and frames: %d", _noSignalThresholdColor[0],
		_noSignalThresholdColor[1], _noSignalThresholdColor[2], _noSignalThresholdFrames);
}

void DetectionManual::setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax)
{
	_x_frac_min = sanitizedFraction(horizontalMin, DEFAULT_MIN_FRACTION);
	_y_frac_min = sanitizedFraction(verticalMin, DEFAULT_MIN_FRACTION);
	_x_frac_max = sanitizedFraction(horizontalMax, DEFAULT_MAX_FRACTION);
	_y_frac_max = sanitizedFraction(verticalMax, DEFAULT_MAX_FRACTION);

	Debug(_logger, "Signal detection area set to: %f,%f x %f,%f", _x_frac_min, _y_frac_min, _x_frac_max, _y_frac_max);
}

void DetectionManual::applySignalDetectionSettings(const QJsonObject& config)
{
	auto real = [&config](const char* key, double missing) { return config[QLatin1String(key)].toDouble(missing); };

	setSignalDetectionOffset(real("sDHOffsetMin", DEFAULT_MIN_FRACTION), real("sDVOffsetMin", DEFAULT_MIN_FRACTION),
		real("sDHOffsetMax", DEFAULT_MAX_FRACTION), real("sDVOffsetMax", DEFAULT_MAX_FRACTION));
	// Thresholds are configured in percent: 12 becomes 0.12 and then byte 30. A missing threshold
	// is 0, so any value above 0 in that channel is bright.
	setSignalThreshold(real("redSignalThreshold", 0) / 100.0, real("greenSignalThreshold", 0) / 100.0,
		real("blueSignalThreshold", 0) / 100.0, config[QLatin1String("noSignalCounterThreshold")].toInt(50));
}

// The right and bottom edges are exclusive: with the default fractions, a 1920 x 1080 frame is
// tested over x 480 to 1439 and y 270 to 809. An empty rectangle, as when a minimum is not below
// its maximum, counts as dark.
bool DetectionManual::isDark(const Image<ColorRgb>& image) const
{
	const unsigned width = image.width();
	const unsigned height = image.height();
	const int x0 = static_cast<int>(width * _x_frac_min);
	const int y0 = static_cast<int>(height * _y_frac_min);
	const int x1 = static_cast<int>(width * _x_frac_max);
	const int y1 = static_cast<int>(height * _y_frac_max);
	if (x1 <= x0 || y1 <= y0)
		return true;

	uint8_t pattern[PATTERN_BYTES];
	for (size_t k = 0; k < PATTERN_BYTES; ++k)
		pattern[k] = _noSignalThresholdColor[k % 3];

	// Row by row, so the rectangle is read in memory order; the answer does
	// not depend on the order because every pixel must be dark.
	const uint8_t* pixels = image.rawData();
	const size_t rowBytes = static_cast<size_t>(width) * 3;
	const size_t segmentBytes = static_cast<size_t>(x1 - x0) * 3;
	for (int y = y0; y < y1; ++y)
	{
		const uint8_t* row = pixels + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x0) * 3;
		if (exceeds(row, segmentBytes, pattern))
			return false;
	}
	return true;
}

// Returns true while the signal counts as present. With a threshold of 50, the first 49 dark
// frames still return true and the 50th returns false; the next bright frame returns true at once.
bool DetectionManual::checkSignalDetectionManual(const Image<ColorRgb>& image)
{
	if (isDark(image))
	{
		// Stops at INT_MAX, because overflowing a signed counter is undefined.
		if (_noSignalCounter < INT_MAX)
			++_noSignalCounter;
	}
	else
	{
		// Must look at the counter before it is cleared, since the old count tells whether a loss
		// is ending.
		if (_noSignalCounter >= _noSignalThresholdFrames)
		{
			Info(_logger, "Signal detected");
			_signalDetected = true;
		}
		_noSignalCounter = 0;
	}

	if (_noSignalCounter < _noSignalThresholdFrames)
		return true;

	// Equality holds at the frame that reaches the threshold, not at the dark ones that follow, so
	// the loss is not logged with each of them.
	if (_noSignalCounter == _noSignalThresholdFrames)
	{
		Info(_logger, "Signal lost");
		_signalDetected = false;
	}
	return false;
}

bool DetectionManual::isSignalLost() const
{
	return !_signalDetected;
}
