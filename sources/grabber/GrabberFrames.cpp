// The frame paths of the grabber base: the gate between a decoded video
// frame and the hub, one desktop frame, and the placeholder frame.

#include <grabber/Grabber.h>
#include <grabber/PlaceholderBitmap.h>

#include <utils/FrameDecoder.h>
#include <utils/GlobalSignals.h>
#include <utils/UptimeClock.h>

#include <cmath>

namespace {

// Crops that leave this many pixels or fewer in either direction are ignored.
constexpr int64_t MIN_CROPPED_SIZE = 16;

constexpr int64_t PLACEHOLDER_PHASE_MS = 1200;

struct PlaceholderColors
{
	ColorRgb background;
	ColorRgb foreground;
};

// Two phases per colour pair: each pair stays 2.4 s, the cycle takes 9.6 s.
PlaceholderColors placeholderColors(int64_t nowMs)
{
	const ColorRgb white(255, 255, 255);
	const ColorRgb black(0, 0, 0);
	switch (((nowMs / PLACEHOLDER_PHASE_MS) % 8 + 8) % 8)
	{
		case 0:
		case 1:
			return { white, black };
		case 2:
		case 3:
			return { ColorRgb(255, 0, 0), black };
		case 4:
		case 5:
			return { ColorRgb(0, 255, 0), black };
		default:
			return { ColorRgb(0, 0, 255), white };
	}
}

} // namespace

void Grabber::handleNewFrame(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 frameBegin)
{
	handleNewFrame(workerIndex, std::move(image), sourceCount, frameBegin, UptimeClock::now());
}

void Grabber::handleNewFrame(unsigned /*workerIndex*/, Image<ColorRgb> image, quint64 /*sourceCount*/, qint64 frameBegin, int64_t nowMs)
{
	++_frameStatCount;
	_frameStatDecodeTime += UptimeClock::nowHighResolution() - frameBegin;

	// The decoding worker delivered this frame itself; only the statistics count it.
	if (image.width() <= 1 || image.height() <= 1)
	{
		_frameStatDirect = true;
		return;
	}

	if (_signalAutoDetectionEnabled || isCalibrating())
	{
		if (checkSignalDetectionAutomatic(image, nowMs))
			emit GlobalSignals::getInstance()->SignalNewVideoImage(_deviceName, image);
	}
	else if (_signalDetectionEnabled)
	{
		if (checkSignalDetectionManual(image))
			emit GlobalSignals::getInstance()->SignalNewVideoImage(_deviceName, image);
	}
}

void Grabber::processSystemFrame(const uint8_t* data, int stride, bool useLut)
{
	if (data == nullptr || _actualWidth <= 0 || _actualHeight <= 0)
		return;

	// The crop is used only when it leaves more than 16 pixels each way;
	// otherwise the whole frame is taken, from its top-left corner.
	int64_t width = int64_t(_actualWidth) - _cropRight - _cropLeft;
	int64_t height = int64_t(_actualHeight) - _cropBottom - _cropTop;
	int startX = _cropLeft;
	int startY = _cropTop;
	const bool cropUsable = _cropLeft >= 0 && _cropRight >= 0 && _cropTop >= 0 && _cropBottom >= 0
		&& width > MIN_CROPPED_SIZE && height > MIN_CROPPED_SIZE;
	if (!cropUsable)
	{
		width = _actualWidth;
		height = _actualHeight;
		startX = 0;
		startY = 0;
	}

	int targetWidth = 0;
	int targetHeight = 0;
	const int divisor = getTargetSystemFrameDimension(static_cast<int>(width), static_cast<int>(height), targetWidth, targetHeight);
	if (targetWidth <= 0 || targetHeight <= 0)
		return;

	Image<ColorRgb> image(targetWidth, targetHeight);
	const uint8_t* lut = (_hdrToneMappingEnabled != 0 && _lutBufferInit && useLut) ? _lut.data() : nullptr;
	FrameDecoder::processBgraImage(image, targetWidth, targetHeight, startX, startY, data, _actualWidth, _actualHeight,
		divisor, lut, stride);

	if (_signalDetectionEnabled && !checkSignalDetectionManual(image))
		return;

	emit SignalNewCapturedFrame(image);
}

void Grabber::sendPleaseWaitFrame(bool videoSource)
{
	sendPleaseWaitFrame(videoSource, UptimeClock::now());
}

void Grabber::sendPleaseWaitFrame(bool videoSource, int64_t nowMs)
{
	if (_actualWidth > 0 && _actualHeight > 0)
	{
		Image<ColorRgb> image(_actualWidth, _actualHeight);
		const PlaceholderColors colors = placeholderColors(nowMs);
		const ColorRgb& bg = colors.background;
		const ColorRgb& fg = colors.foreground;
		image.fillBox(0, 0, _actualWidth, _actualHeight, bg.red, bg.green, bg.blue);

		const double cellWidth = _actualWidth * 0.015625;
		const double cellHeight = _actualHeight * 0.03125;
		for (int row = 0; row < placeholder::ROWS; ++row)
		{
			for (int column = 0; column < placeholder::COLUMNS; ++column)
			{
				if (!placeholder::isDrawn(column, row))
					continue;
				const int x1 = static_cast<int>(std::trunc(column * cellWidth));
				const int y1 = static_cast<int>(std::trunc(row * cellHeight));
				const int x2 = static_cast<int>(std::trunc(x1 + cellWidth));
				const int y2 = static_cast<int>(std::trunc(y1 + cellHeight));
				image.fillBox(x1, y1, x2, y2, fg.red, fg.green, fg.blue);
			}
		}

		if (videoSource)
			emit GlobalSignals::getInstance()->SignalNewVideoImage(_deviceName, image);
		else
			emit GlobalSignals::getInstance()->SignalNewSystemImage(_deviceName, image);
	}

	emit GlobalSignals::getInstance()->SignalLutRequest();
}

void Grabber::resetFrameStatistics(int64_t now)
{
	_frameStatStart = now;
	_frameStatDecodeTime = 0;
	_frameStatErrors = 0;
	_frameStatCount = 0;
	_frameStatDirect = false;
}
