// The desktop grabber's running half: the grab-timer tick, the capture of one
// monitor or of all monitors side by side, the cache of the last frame,
// start, stop and the recovery after a lost display.

#include <grabber/DxGrabber.h>

#include <utils/FrameDecoder.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <algorithm>
#include <exception>

namespace {

constexpr int RETRY_LOST_MS = 1000;
constexpr int64_t MONITOR_CHECK_INTERVAL_MS = 1000;

// A part of the multi-monitor picture: its column and its picture.
struct Part
{
	int x;
	Image<ColorRgb> image;
};

} // namespace

void DxGrabber::grabFrame()
{
	if (_displays.empty())
		return;

	if (monitorsChanged())
		accessLost();
	else if (!_multiMonitor)
		captureFrame(*_displays.front());
	else
		grabMultiMonitor();

	// Released only here, after the tick: the capture above walks the list.
	if (_captureRestartNeeded)
		uninit();
}

bool DxGrabber::monitorsChanged()
{
	const int64_t now = UptimeClock::now();
	if (now - _lastMonitorCheck < MONITOR_CHECK_INTERVAL_MS)
		return false;
	_lastMonitorCheck = now;

	// Setting or deleting a monitor sends no event: the list is compared.
	QList<ScreenCaptureBackend::Monitor> monitors;
	if (!_backend->monitors(monitors))
		return true;

	const QString screen = _backend->screenName();
	for (const std::unique_ptr<DisplayHandle>& display : _displays)
	{
		const bool present = std::any_of(monitors.cbegin(), monitors.cend(), [&](const ScreenCaptureBackend::Monitor& m) {
			return m.name + QLatin1Char('|') + screen == display->name && m.geometry == display->geometry;
		});
		if (!present)
			return true;
	}
	return false;
}

void DxGrabber::accessLost()
{
	// The start of an outage; the tries to reach the display again stay quiet.
	Error(_log, "Lost DirectX capture context. Stopping.");
	_outageReported = true;
	_captureRestartNeeded = true;
}

ScreenCaptureBackend::CaptureResult DxGrabber::readDisplay(DisplayHandle& display, ScreenCaptureBackend::Frame& frame)
{
	int errorCode = 0;
	const ScreenCaptureBackend::CaptureResult result = _backend->capture(display.area, frame, errorCode);
	switch (result)
	{
		case ScreenCaptureBackend::CaptureResult::Unchanged:
			if (display.warningBudget > 0)
				Debug(_log, "AcquireNextFrame didn't return the frame. Just warning: the screen has not changed?");
			break;

		case ScreenCaptureBackend::CaptureResult::Lost:
			accessLost();
			break;

		case ScreenCaptureBackend::CaptureResult::Failed:
			if (display.spendWarning())
				Error(_log, "AcquireNextFrame failed. Reason: %i", errorCode);
			break;

		case ScreenCaptureBackend::CaptureResult::NewFrame:
			if (frame.width != display.width || frame.height != display.height)
			{
				if (display.spendWarning())
					Error(_log, "AcquireNextFrame returned %dx%d instead of %dx%d", frame.width, frame.height, display.width,
						display.height);
				return ScreenCaptureBackend::CaptureResult::Failed;
			}
			break;
	}
	return result;
}

void DxGrabber::captureFrame(DisplayHandle& display)
{
	ScreenCaptureBackend::Frame frame;
	const ScreenCaptureBackend::CaptureResult result = readDisplay(display, frame);
	if (result == ScreenCaptureBackend::CaptureResult::Unchanged)
	{
		// A still screen keeps its LEDs: the last frame again, without reading.
		if (_cachedImage.width() > 1)
			emit SignalNewCapturedFrame(_cachedImage);
		return;
	}
	if (result != ScreenCaptureBackend::CaptureResult::NewFrame)
		return;

	// Desktop pictures are never wide gamut here, so the LUT may always apply.
	const bool useLut = !(_hardware && display.wideGamut);
	if (_hdrToneMappingEnabled == 0 || !useLut)
		processSystemFrame(frame.data, frame.stride, false);
	else if (_lutBufferInit)
		processSystemFrame(frame.data, frame.stride, true);
	else
	{
		loadLutFile(rgb24, true);
		sendPleaseWaitFrame(false);
	}
}

int DxGrabber::captureFrame(DisplayHandle& display, Image<ColorRgb>& image)
{
	ScreenCaptureBackend::Frame frame;
	const ScreenCaptureBackend::CaptureResult result = readDisplay(display, frame);
	if (result == ScreenCaptureBackend::CaptureResult::Unchanged)
		return (_cachedImage.width() >= 2) ? 0 : -1;
	if (result != ScreenCaptureBackend::CaptureResult::NewFrame)
		return -1;

	const uint8_t* lut = nullptr;
	const bool useLut = !(_hardware && display.wideGamut);
	if (_hdrToneMappingEnabled != 0 && useLut)
	{
		if (!_lutBufferInit)
		{
			// The placeholder stays: no picture of the monitors this tick.
			loadLutFile(rgb24, true);
			sendPleaseWaitFrame(false);
			return -1;
		}
		lut = _lut.data();
	}

	int targetWidth = 0;
	int targetHeight = 0;
	const int divisor = getTargetSystemFrameDimension(display.width, display.height, targetWidth, targetHeight);
	FrameDecoder::processBgraImage(image, targetWidth, targetHeight, 0, 0, frame.data, display.width, display.height,
		divisor, lut, frame.stride);
	return 1;
}

void DxGrabber::grabMultiMonitor()
{
	std::vector<Part> parts;
	bool cachedContentNeeded = false;
	int totalWidth = 0;
	int totalHeight = 0;

	for (const std::unique_ptr<DisplayHandle>& display : _displays)
	{
		int targetWidth = 0;
		int targetHeight = 0;
		getTargetSystemFrameDimension(display->width, display->height, targetWidth, targetHeight);

		Image<ColorRgb> image;
		const int code = captureFrame(*display, image);
		if (code < 0)
			return;
		if (code == 1)
			parts.push_back({ totalWidth, image });
		else
		{
			cachedContentNeeded = true;
			// Keeps the monitor's place when the order is changed below.
			if (_reorderDisplays > 0)
				parts.push_back({ totalWidth, Image<ColorRgb>(targetWidth, 1) });
		}
		totalWidth += targetWidth;
		totalHeight = std::max(totalHeight, targetHeight);
	}

	if (cachedContentNeeded
		&& (int(_cachedImage.width()) != totalWidth || int(_cachedImage.height()) != totalHeight))
	{
		// Repeats with every tick until all monitors change at once: said once.
		const QSize cached(int(_cachedImage.width()), int(_cachedImage.height()));
		if (cached != _cacheMismatchReported)
		{
			_cacheMismatchReported = cached;
			Warning(_log, "Invalid cached image size. Cached: %i x %i vs new: %i x %i", cached.width(),
				cached.height(), totalWidth, totalHeight);
		}
		return;
	}
	_cacheMismatchReported = QSize();

	// The cached frame has been handed on: it is copied, never drawn into.
	Image<ColorRgb> composite;
	if (cachedContentNeeded)
		composite = _cachedImage.clone();
	else
	{
		composite = Image<ColorRgb>(totalWidth, totalHeight);
		composite.clear();
	}

	if (_reorderDisplays > 0)
	{
		// The k-th permutation of the monitors' order; after the last one the
		// order is ascending again.
		auto byColumn = [](const Part& a, const Part& b) { return a.x < b.x; };
		for (int step = 0; step < _reorderDisplays; ++step)
			if (!std::next_permutation(parts.begin(), parts.end(), byColumn))
				break;
		int x = 0;
		for (Part& part : parts)
		{
			const int width = int(part.image.width());
			part.x = x;
			x += width;
		}
	}

	for (const Part& part : parts)
		if (part.image.height() > 1)
			composite.insertHorizontal(part.x, part.image);

	if (_signalDetectionEnabled && !checkSignalDetectionManual(composite))
		return;
	emit SignalNewCapturedFrame(composite);
}

void DxGrabber::cacheHandler(const Image<ColorRgb>& image)
{
	_cachedImage = image;
}

bool DxGrabber::start()
{
	try
	{
		if (init())
		{
			// At least one frame a second, also before the first settings.
			_grabTimer->setInterval(1000 / std::max(1, _fps));
			_grabTimer->start();
			Info(_log, "Started");
			return true;
		}
	}
	catch (const std::exception& e)
	{
		Error(_log, "start failed (%s)", e.what());
	}
	return false;
}

void DxGrabber::stop()
{
	if (_initialized)
	{
		_grabTimer->stop();
		Info(_log, "Stopped");
	}
	_retryTimer->stop();
}

void DxGrabber::restart()
{
	if (!_initialized)
		start();
}

void DxGrabber::uninit()
{
	if (_initialized)
	{
		disconnect(this, &Grabber::SignalNewCapturedFrame, this, &DxGrabber::cacheHandler);
		_cachedImage = Image<ColorRgb>(1, 1);
		stop();
		Debug(_log, "Uninit grabber: %s", QSTRING_CSTR(_deviceName));
	}

	_displays.clear();
	_backend->disconnect();
	_initialized = false;

	if (_captureRestartNeeded)
	{
		_captureRestartNeeded = false;
		_retryTimer->start(RETRY_LOST_MS);
	}
}

void DxGrabber::newWorkerFrameHandler(unsigned, Image<ColorRgb>, quint64, qint64)
{
}

void DxGrabber::newWorkerFrameErrorHandler(unsigned, QString, quint64)
{
}
