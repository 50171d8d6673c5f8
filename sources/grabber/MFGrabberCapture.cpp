// The running half of the USB video grabber: frames from the capture thread
// to the decoding workers and their results back, start and stop, the switch
// of the tone mapping with its table, and the once-a-minute report.

#include <grabber/MFGrabber.h>

#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PerformanceReport.h>
#include <utils/UptimeClock.h>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

namespace {

// A statistics window is reported when it lasted about a minute.
constexpr int64_t REPORT_WINDOW_MIN_MS = 59000;
constexpr int64_t REPORT_WINDOW_MAX_MS = 65000;

} // namespace

// ---------------------------------------------------------------------------
// The settings the capture thread reads

void MFGrabber::refreshFrameSettings()
{
	std::lock_guard<std::mutex> lock(_dispatchLock);
	refreshFrameSettingsLocked();
}

void MFGrabber::refreshFrameSettingsLocked()
{
	FrameSettings& s = _frameSettings;
	s.decimation = std::max(1, _fpsSoftwareDecimation);
	s.cropLeft = _cropLeft;
	s.cropRight = _cropRight;
	s.cropTop = _cropTop;
	s.cropBottom = _cropBottom;
	s.quarterFrame = _qframe;
	s.direct = !_signalDetectionEnabled && !_signalAutoDetectionEnabled && !isCalibrating();
	s.toneMapping = _hdrToneMappingEnabled;
	s.lut = _lutBufferInit ? _lut.data() : nullptr;
	s.deviceName = _deviceName;
}

void MFGrabber::withDecodingStopped(const std::function<void()>& change)
{
	std::lock_guard<std::mutex> lock(_dispatchLock);
	const bool active = _workerManager.isActive();
	if (active)
		_workerManager.stop();
	change();
	if (active)
		_workerManager.start(false);
	refreshFrameSettingsLocked();
}

void MFGrabber::pauseDecoding()
{
	_pauseLock = std::unique_lock<std::mutex>(_dispatchLock);
	_pausedPool = _workerManager.isActive();
	if (_pausedPool)
		_workerManager.stop();
}

void MFGrabber::resumeDecoding()
{
	if (_pausedPool)
		_workerManager.start(false);
	_pausedPool = false;
	refreshFrameSettingsLocked();
	_pauseLock.unlock();
}

void MFGrabber::setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom)
{
	Grabber::setCropping(cropLeft, cropRight, cropTop, cropBottom);
	refreshFrameSettings();
}

void MFGrabber::setFpsSoftwareDecimation(int decimation)
{
	Grabber::setFpsSoftwareDecimation(decimation);
	refreshFrameSettings();
}

// ---------------------------------------------------------------------------
// Capture thread

void MFGrabber::receive_image(const uint8_t* data, size_t size, const QString& text)
{
	// A worker claimed for a frame whose buffer never went back is not run.
	_claimedWorker = nullptr;

	if (data != nullptr && size != 0)
	{
		_emptyFrameReported.clear();
		if (!text.isEmpty())
			Debug(_log, "Received image frame: %s", QSTRING_CSTR(text));
		process_image(data, size);
	}
	else if (text != _emptyFrameReported)
	{
		// A device that sends nothing sends it with every frame: said once.
		_emptyFrameReported = text;
		Warning(_log, "Received empty image frame: %s", QSTRING_CSTR(text));
	}
}

void MFGrabber::effectiveCrop(const FrameSettings& settings, int& left, int& right, int& top, int& bottom)
{
	left = settings.cropLeft;
	right = settings.cropRight;
	top = settings.cropTop;
	bottom = settings.cropBottom;
	if ((left | right | top | bottom) == 0)
		return;

	// The JPEG library decodes a quarter frame at half scale; the crop applies there.
	int width = _actualWidth;
	int height = _actualHeight;
	if (_actualVideoFormat == mjpeg && settings.quarterFrame)
	{
		width = (width + 1) / 2;
		height = (height + 1) / 2;
	}

	// As the decoder takes them: horizontal crops rounded down to even.
	const int64_t outWidth = int64_t(width) - (left & ~1) - (right & ~1);
	const int64_t outHeight = int64_t(height) - top - bottom;
	if (left >= 0 && right >= 0 && top >= 0 && bottom >= 0 && outWidth >= 1 && outHeight >= 1 && outWidth * outHeight >= 2)
		return;

	// A crop made for another size (the automatic size accepts any) would
	// fail every frame: the frame is taken whole, and this is said once.
	const QString key = QStringLiteral("%1 %2 %3 %4 %5x%6").arg(left).arg(right).arg(top).arg(bottom).arg(width).arg(height);
	if (_cropRejectedFor != key)
	{
		_cropRejectedFor = key;
		Error(_log, "Rejecting invalid crop values: left: %d, right: %d, top: %d, bottom: %d, higher than height/width %d/%d",
			left, right, top, bottom, height, width);
	}
	left = right = top = bottom = 0;
}

bool MFGrabber::process_image(const uint8_t* data, size_t size)
{
	const quint64 frameNumber = static_cast<uint32_t>(_currentFrame.fetch_add(1));

	std::unique_lock<std::mutex> lock(_dispatchLock);
	const FrameSettings& settings = _frameSettings;

	if (settings.decimation > 1 && frameNumber % quint64(settings.decimation) != 0)
		return false;

	if (_actualVideoFormat != mjpeg && size < static_cast<size_t>(std::max(0, _frameByteSize)))
	{
		if (size != _shortFrameReported)
		{
			_shortFrameReported = size;
			Error(_log, "Frame too small: %d != %d", static_cast<int>(size), _frameByteSize);
		}
		return false;
	}
	_shortFrameReported = 0;

	if (!_workerManager.isActive() || !_workerManager.workersExist())
		return false;

	for (int i = 0; i < _workerManager.workerCount() && _workerManager.isActive(); ++i)
	{
		MFWorker* worker = _workerManager.worker(i);
		if (!worker->tryClaim())
			continue;

		const VideoPixelFormat format = _actualVideoFormat;
		const bool yuvNeedsTable = format == yuyv || format == i420 || format == nv12 || format == p010;
		if (settings.lut == nullptr && (yuvNeedsTable || settings.toneMapping != 0))
		{
			// The table is loaded (or asked for) in the grabber's thread,
			// where it may be written; the frame is not decoded.
			worker->release();
			if (!_missingLutQueued.exchange(true))
				QMetaObject::invokeMethod(this, [this]() { handleMissingLut(); }, Qt::QueuedConnection);
			return false;
		}

		MFWorker::Job job;
		job.pixelFormat = format;
		job.width = _actualWidth;
		job.height = _actualHeight;
		job.lineLength = _lineLength;
		effectiveCrop(settings, job.cropLeft, job.cropRight, job.cropTop, job.cropBottom);
		job.frameNumber = frameNumber;
		job.frameBegin = UptimeClock::nowHighResolution();
		job.toneMapping = settings.toneMapping != 0;
		job.lut = settings.lut;
		job.quarterFrame = settings.quarterFrame;
		job.direct = settings.direct;
		job.deviceName = settings.deviceName;
		job.automaticToneMapping = _automaticToneMapping.prepare();
		job.reverseRows = format == rgb24 || format == xrgb;

		// The copy of the frame (megabytes) keeps neither the grabber's thread
		// nor a table change waiting: the claimed worker is this thread's
		// until it is run, and its job cannot run while the pool is stopped.
		lock.unlock();

		// A worker of its own decodes right behind the copy; the buffer goes
		// back to the device once the copy ends.
		if (_workerManager.workerCount() > 1 && !job.quarterFrame && !job.reverseRows
			&& FrameDecoder::decodesWhileCopied(format))
		{
			worker->dispatchWhileCopying(job, data, size);
			return true;
		}

		worker->setup(job, data, size);
		// Decoding begins once the buffer is back with the device.
		_claimedWorker = worker;
		return true;
	}

	// Every worker is busy: the frame is dropped, there is no queue.
	return false;
}

void MFGrabber::runClaimedJob()
{
	MFWorker* worker = std::exchange(_claimedWorker, nullptr);
	if (worker == nullptr)
		return;
	if (_workerManager.workerCount() < 2)
		worker->runJob();
	else
		worker->dispatch();
}

void MFGrabber::start_capturing()
{
	_claimedWorker = nullptr;
	_emptyFrameReported.clear();
	_shortFrameReported = 0;
	_decoderErrorReported.clear();
	const bool started = _capture.startCapture(
		[this](const uint8_t* data, size_t size, const QString& text) { receive_image(data, size, text); },
		[this]() { runClaimedJob(); });
	if (!started)
		Error(_log, "ReadSample (%i)", errno);
}

// ---------------------------------------------------------------------------
// Grabber's thread

void MFGrabber::handleMissingLut()
{
	withDecodingStopped([this]() {
		if (!_lutBufferInit)
			loadLutFile(lutFamily(_actualVideoFormat), true);
	});
	if (!_lutBufferInit)
		sendPleaseWaitFrame(true);
	_missingLutQueued.store(false);
}

bool MFGrabber::start()
{
	try
	{
		resetFrameStatistics(UptimeClock::now());

		if (!_workerManager.workersExist())
		{
			_workerManager.initWorkers();
			Debug(_log, "Worker's thread count  = %d", _workerManager.workerCount());
			for (int i = 0; i < _workerManager.workerCount(); ++i)
			{
				MFWorker* worker = _workerManager.worker(i);
				connect(worker, &MFWorker::SignalNewFrameError, this, &MFGrabber::newWorkerFrameErrorHandler);
				connect(worker, &MFWorker::SignalNewFrame, this, &MFGrabber::newWorkerFrameHandler);
			}
		}
		{
			// After a stop no job runs: whatever a worker still holds is void.
			std::lock_guard<std::mutex> lock(_dispatchLock);
			_workerManager.start(!_initialized);
		}

		const int count = _workerManager.workerCount();
		if (count > 1)
			Info(_log, "Multithreading for MEDIA_FOUNDATION is enabled. Available thread's count %d", count);
		else
			Info(_log, "Multithreading for MEDIA_FOUNDATION is disabled. Available thread's count %d", count);

		if (init())
		{
			refreshFrameSettings();
			start_capturing();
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

void MFGrabber::closeDevice()
{
	// The capture thread ends first: no frame reaches the pool any more.
	_capture.close();
	std::lock_guard<std::mutex> lock(_dispatchLock);
	_workerManager.stop();
}

void MFGrabber::stop()
{
	if (!_initialized)
		return;

	closeDevice();
	_initialized = false;
	Info(_log, "Stopped");
}

void MFGrabber::uninit()
{
	if (!_initialized)
		return;

	Debug(_log, "Uninit grabber: %s", QSTRING_CSTR(_deviceName));
	stop();
}

void MFGrabber::setHdrToneMappingEnabled(int mode)
{
	if (mode == _hdrToneMappingEnabled && _lut.data() != nullptr)
	{
		Debug(_log, "setHdrToneMappingMode nothing changed: %s", toneMappingModeText(mode));
		return;
	}

	_hdrToneMappingEnabled = mode;
	if (_lut.data() != nullptr && mode != 0)
		Debug(_log, "setHdrToneMappingMode to: %s", toneMappingModeText(mode));
	else if (mode != 0)
		Warning(_log, "setHdrToneMappingMode to: enable, but the LUT file is currently unloaded");
	else
		Debug(_log, "setHdrToneMappingMode to: %s", toneMappingModeText(0));

	if (_workerManager.isActive())
	{
		Debug(_log, "setHdrToneMappingMode replacing LUT and restarting");
		withDecodingStopped([this]() { loadLutFile(lutFamily(_actualVideoFormat), false); });
	}
	else
	{
		refreshFrameSettings();
	}

	emit SignalSetNewComponentStateToAllInstances(orvexium::HDR, mode != 0);
}

void MFGrabber::updateStatistics()
{
	const int64_t now = UptimeClock::now();
	if (_perfToken < 1 || now < _frameStatStart)
	{
		_perfToken = PerformanceReport::currentToken();
		resetFrameStatistics(now);
		return;
	}

	const int64_t token = PerformanceReport::currentToken();
	if (token == _perfToken)
		return;
	_perfToken = token;

	const int64_t window = now - _frameStatStart;
	if (window >= REPORT_WINDOW_MIN_MS && window <= REPORT_WINDOW_MAX_MS)
	{
		const QString name = _frameStatDirect ? _actualDeviceName + QStringLiteral(" (direct)") : _actualDeviceName;
		const double seconds = static_cast<double>(std::max<int64_t>(1, window / 1000));
		const int64_t averageDecode = (_frameStatCount > 0) ? _frameStatDecodeTime / _frameStatCount : 0;
		emit GlobalSignals::getInstance()->SignalPerformanceNewReport(PerformanceReport(orvexium::VIDEO_GRABBER, token, name,
			(_frameStatCount + _frameStatErrors) / seconds, averageDecode, _frameStatCount, _frameStatErrors, -1));
	}
	resetFrameStatistics(now);

	const std::string report = Image<ColorRgb>::cleanupBufferCache();
	if (!report.empty())
		Info(_log, "%s", report.c_str());
}

void MFGrabber::releaseWorker(unsigned workerIndex, quint64 sourceCount)
{
	if (_workerManager.workersExist())
		_workerManager.worker(static_cast<int>(workerIndex))->releaseJob(sourceCount);
}

void MFGrabber::newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 _frameBegin)
{
	if (workerIndex >= static_cast<unsigned>(_workerManager.workerCount()))
	{
		Error(_log, "Frame index = %d, index out of range", static_cast<int>(sourceCount));
		return;
	}

	// The statistics live in this thread; the window is checked as results arrive.
	updateStatistics();
	handleNewFrame(workerIndex, image, sourceCount, _frameBegin);
	releaseWorker(workerIndex, sourceCount);
	refreshFrameSettings();
}

void MFGrabber::newWorkerFrameErrorHandler(unsigned workerIndex, QString error, quint64 sourceCount)
{
	updateStatistics();
	++_frameStatErrors;
	if (error.startsWith(QLatin1String("UNSUPPORTED YUV DECODER")) && error != _decoderErrorReported)
	{
		// Every frame of such a stream fails alike: said once per kind of failure.
		_decoderErrorReported = error;
		Error(_log, "Unsupported MJPEG/YUV format. Please contact Orvexium developers! (info: %s)", QSTRING_CSTR(error));
	}

	if (workerIndex >= static_cast<unsigned>(_workerManager.workerCount()))
	{
		Error(_log, "Frame index = %d, index out of range", static_cast<int>(sourceCount));
		return;
	}
	releaseWorker(workerIndex, sourceCount);
	refreshFrameSettings();
}
