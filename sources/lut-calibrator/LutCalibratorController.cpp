// The calibration controller: the sources switched to the pass-through table,
// the frames of the test boards read, and the processing once all are in.

#include <lut-calibrator/LutCalibrator.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace {

constexpr unsigned long HDR_SWITCH_PAUSE_MS = 1500;
constexpr unsigned long TABLE_PAUSE_MS = 500;
constexpr int CALIBRATION_DELAY_MS = 200;
// 50331648 bytes; starting with size_t keeps the whole product in that type.
constexpr size_t PASS_THROUGH_SIZE = size_t(256) * 256 * 256 * 3;

} // namespace

LutCalibrator::LutCalibrator(const QString& rootPath, orvexium::Components source, bool debug, bool lchCorrection)
	: _log(Logger::getInstance(QStringLiteral("CALIBRATOR"), Logger::INFO))
	, _capturedColors(std::make_shared<BoardUtils::CapturedColors>())
	, _yuvConverter(std::make_shared<YuvConverter>())
	, _bestResult(std::make_shared<BestResult>())
	, _rootPath(rootPath)
	, _debug(debug)
	, _lchCorrection(lchCorrection)
	, _source(source)
{
}

LutCalibrator::~LutCalibrator()
{
	Info(_log, "The calibration object is deleted");
	// The last chance to hand the sources their LUT file back.
	restoreSources();
	_lut.resize(0);
	_rootPath.clear();
	_bestResult.reset();
	_yuvConverter.reset();
	_capturedColors.reset();
}

void LutCalibrator::requestComponent(orvexium::Components component, bool enable)
{
	emit GlobalSignals::getInstance()->SignalRequestComponent(component, -1, enable);
}

// Can be called repeatedly: the flag is cleared before the signals go out, so error, a
// cancellation and the destructor together switch the sources back only once.
void LutCalibrator::restoreSources()
{
	if (!_sourcesTouched)
		return;
	_sourcesTouched = false;

	// Off and on again makes the sources reload their LUT file in place of the pass-through table.
	// The two sources named below are the ones calibrate pauses, so they are enabled again as
	// well.
	requestComponent(orvexium::HDR, false);
	requestComponent(orvexium::HDR, true);
	if (_source == orvexium::VIDEOGRABBER || _source == orvexium::FLATBUFSERVER)
		requestComponent(_source, true);
}

void LutCalibrator::startHandler()
{
	// Disconnects an earlier run first, then the boards and the result are replaced, so that
	// nothing captured before counts for this run.
	stopHandler();

	_capturedColors = std::make_shared<BoardUtils::CapturedColors>();
	_bestResult = std::make_shared<BestResult>();

	// The global HDR switch makes the sources load their LUT again.
	_sourcesTouched = true;
	// The touched flag is already set here, so a failure or cancellation from this point on hands
	// the sources back.
	requestComponent(orvexium::HDR, false);
	QThread::msleep(HDR_SWITCH_PAUSE_MS);
	requestComponent(orvexium::HDR, true);
	QThread::msleep(HDR_SWITCH_PAUSE_MS);
	// A cancellation meanwhile has its stop handler queued behind this.
	if (_cancelled.load())
		return;

	_lut.resize(PASS_THROUGH_SIZE);
	if (_lut.data() == nullptr)
	{
		error(QStringLiteral("Could not allocated memory (~50MB) for internal temporary buffer. Stopped."));
		return;
	}

	// Each entry holds its own index, so a source applying this table passes its values on
	// unchanged: {16, 128, 200} stays {16, 128, 200}. The order, c0 fastest, is the one
	// CreateLutWorker uses.
	uint8_t* entry = _lut.data();
	for (int c2 = 0; c2 < 256; ++c2)
	{
		for (int c1 = 0; c1 < 256; ++c1)
		{
			for (int c0 = 0; c0 < 256; ++c0, entry += 3)
			{
				entry[0] = static_cast<uint8_t>(c0);
				entry[1] = static_cast<uint8_t>(c1);
				entry[2] = static_cast<uint8_t>(c2);
			}
		}
	}

	// Every receiver has copied the table when the emit returns.
	emit GlobalSignals::getInstance()->SignalSetLut(&_lut);
	// The frame signals are connected only further down, so images sent during this pause do not
	// reach the board detection.
	QThread::msleep(TABLE_PAUSE_MS);

	QString source;
	switch (_source)
	{
		case orvexium::VIDEOGRABBER:
			source = QStringLiteral("video grabber");
			break;
		case orvexium::SYSTEMGRABBER:
			source = QStringLiteral("system grabber");
			break;
		case orvexium::FLATBUFSERVER:
			source = QStringLiteral("flatbuffers/protobuffers");
			break;
		default:
			error(QStringLiteral("Cannot use '%1' as a video source for calibration")
					  .arg(orvexium::componentToString(_source)));
			return;
	}
	const QString message =
		QStringLiteral("Using %1 as a source<br/>Waiting for first captured test board..").arg(source);
	notifyCalibrationMessage(message);
	Debug(_log, "%s", QSTRING_CSTR(message));

	// Frames arrive queued in this thread, each one once.
	GlobalSignals* hub = GlobalSignals::getInstance();
	// UniqueConnection makes a repeated connect do nothing; it works with member function pointers
	// but not with lambdas.
	const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
	if (_source == orvexium::VIDEOGRABBER)
		connect(hub, &GlobalSignals::SignalNewVideoImage, this, &LutCalibrator::setVideoImage, unique);
	else if (_source == orvexium::SYSTEMGRABBER)
		connect(hub, &GlobalSignals::SignalNewSystemImage, this, &LutCalibrator::setSystemImage, unique);
	else
		connect(hub, &GlobalSignals::SignalSetGlobalImage, this, &LutCalibrator::signalSetGlobalImageHandler, unique);
}

// Ends the capture and frees the table; harmless when nothing is connected. The sources are handed
// back here only after a cancellation, because handleImage also calls this when all boards are in
// and the calibration still lies ahead.
void LutCalibrator::stopHandler()
{
	GlobalSignals* hub = GlobalSignals::getInstance();
	disconnect(hub, &GlobalSignals::SignalNewSystemImage, this, &LutCalibrator::setSystemImage);
	disconnect(hub, &GlobalSignals::SignalNewVideoImage, this, &LutCalibrator::setVideoImage);
	disconnect(hub, &GlobalSignals::SignalSetGlobalImage, this, &LutCalibrator::signalSetGlobalImageHandler);

	_lut.resize(0);

	if (_cancelled.load())
		restoreSources();
}

void LutCalibrator::setVideoImage(const QString& /*name*/, const Image<ColorRgb>& image)
{
	handleImage(image);
}

void LutCalibrator::setSystemImage(const QString& /*name*/, const Image<ColorRgb>& image)
{
	handleImage(image);
}

void LutCalibrator::signalSetGlobalImageHandler(int /*priority*/, const Image<ColorRgb>& image, int /*timeout_ms*/,
	orvexium::Components /*origin*/)
{
	handleImage(image);
}

// Checks each frame, then looks for a test board in it. A wrong size or format ends the run
// through error, while a frame without a usable board is simply passed over.
void LutCalibrator::handleImage(const Image<ColorRgb>& image)
{
	const int width = static_cast<int>(image.width());
	const int height = static_cast<int>(image.height());
	if (width < 1280 || height < 720)
	{
		error(QStringLiteral("Too low resolution: 1280/720 is the minimum. Received video frame: %1x%2. Stopped.")
				  .arg(width)
				  .arg(height));
		return;
	}
	// Multiplying crosswise compares the ratios exactly, without division: 1280x720 gives 1382400
	// on both sides, 1920x1200 gives 2304000 against 2073600 and is refused.
	if (int64_t(height) * 1920 != int64_t(width) * 1080)
	{
		error(QStringLiteral("Invalid resolution width/height ratio. Expected aspect: 1920/1080 (or the same 1280/720 "
							 "etc). Stopped."));
		return;
	}

	switch (image.getOriginFormat())
	{
		case yuyv:
		case nv12:
		case mjpeg:
			break;
		case p010:
			// Kept in the result because the LUT workers later choose the matrix range of the
			// plain table by it.
			_bestResult->signal.isSourceP010 = true;
			break;
		default:
			error(QStringLiteral("Only NV12/MJPEG/YUYV/P010 video format for the USB grabber and NV12 for the "
								 "flatbuffers source are supported for the LUT calibration."));
			return;
	}

	int board = -1;
	if (!BoardUtils::parseBoard(_log, image, board, *_capturedColors, true))
		return;
	// A board stays on screen for many frames; only the first one that is recognised counts.
	if (_capturedColors->isCaptured(board))
		return;

	_capturedColors->setCaptured(board);
	notifyCalibrationMessage(QStringLiteral("Captured test board: %1<br/>Waiting for the next one...").arg(board));

	if (_capturedColors->areAllCaptured())
	{
		Info(_log, "All boards are captured. Starting calibration...");
		// Disconnecting before the timer starts keeps new frames from being taken while the
		// calibration is pending.
		stopHandler();
		notifyCalibrationMessage(
			QStringLiteral("All boards are captured<br/>Processing...<br/>This will take a lot of time"), true);
		// The timer returns control to the event loop first, so a queued cancellation can still
		// run before the long calculation.
		QTimer::singleShot(CALIBRATION_DELAY_MS, this, &LutCalibrator::calibrate);
	}
}

// Runs in the thread of this object and blocks it. The cancel flag is read at the start and again
// after the search, since a cancellation from another thread can only queue its stop handler
// meanwhile.
void LutCalibrator::calibrate()
{
	// Cancelled in the moment before: the sources are back already.
	if (_cancelled.load())
		return;

	// The search keeps the thread busy for a long time: the paused source
	// does not pile up frames meanwhile (the desktop grabber is never paused).
	if (_source == orvexium::VIDEOGRABBER || _source == orvexium::FLATBUFSERVER)
		requestComponent(_source, false);

	_capturedColors->finalize();
	sendReport(_log, QStringLiteral("Captured colors:\r\n") + namedColorsReport(false));

	const bool calibrated = calibration();
	// After a cancellation neither reports nor the finished signal are sent; the pending stop
	// handler restores the sources.
	if (_cancelled.load())
		return;

	sendReport(_log, QStringLiteral("Calibrated:\r\n") + namedColorsReport(true));
	// A run that ended with an error is not reported as finished.
	if (calibrated)
		emit SignalLutCalibrationUpdated(QJsonObject{ { QStringLiteral("finished"), true } });
	// Also reached when calibration returned false, so the details of an unsuccessful run are
	// logged too.
	detailedResultsReport();
}

void LutCalibrator::cancelCalibrationSafe()
{
	// Set before the stop handler is called or queued: a calculation in progress sees it at once,
	// and stopHandler needs it to restore the sources.
	_cancelled.exchange(true);
	// stopHandler changes connections and frees the table, so it has to run in the thread that
	// owns this object; other threads queue it there.
	if (QThread::currentThread() == thread())
		stopHandler();
	else
		QMetaObject::invokeMethod(this, &LutCalibrator::stopHandler, Qt::QueuedConnection);
}

void LutCalibrator::notifyCalibrationMessage(const QString& message, bool started)
{
	// The start key is present only when the processing begins; waiting messages leave it out.
	QJsonObject data{ { QStringLiteral("message"), message } };
	if (started)
		data[QStringLiteral("start")] = true;
	emit SignalLutCalibrationUpdated(data);
}

void LutCalibrator::error(const QString& message)
{
	// stopHandler alone restores only after a cancellation, hence the explicit call after it.
	// Listeners get the error once the capture has ended and the restore requests are out.
	stopHandler();
	restoreSources();
	Error(_log, "%s", QSTRING_CSTR(message));
	emit SignalLutCalibrationUpdated(QJsonObject{ { QStringLiteral("error"), message } });
}
