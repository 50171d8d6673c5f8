/*
 * Recognises a "no signal" board by comparing fixed test points of each frame with colours learned
 * earlier. A calibration run samples the points first without and then with HDR tone mapping,
 * drops those that change, rates the rest and emits the result as JSON. That result takes effect
 * only when it comes back through loadCalibration(). Outside calibration each frame gets a match
 * probability, and two timers turn it into a lost or restored signal. Frames drive both state
 * machines, and both can change the grabber's tone mapping or frame decimation, so each remembers
 * what to put back.
 */
#include <grabber/DetectionAutomatic.h>

#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int CALIBRATION_FRAMES = 100;
constexpr int64_t CAPTURE_DELAY_MS = 200;
constexpr int64_t FIRST_SDR_FRAME_MS = 5200;
constexpr int64_t HDR_CAPTURE_DELAY_MS = 500;
constexpr int64_t FIRST_HDR_FRAME_MS = 3500;
constexpr int64_t CALIBRATION_LIMIT_MS = 60000;

const char* const NO_CALIBRATION =
	"Don't have a calibration data. Please run the calibration procedure in the panel grabber tab.";
const char* const OTHER_DIMENSIONS =
	"Calibration data is not meant for the current video stream (different dimensions). Please run the calibration "
	"procedure in the panel grabber tab.";
const char* const BORDER_MODE = "Automatic detection doesn't work for the HDR border mode";
const char* const OTHER_SIGNATURE =
	"Calibration data signature is different from the current stream signature. Just a warning. Please run the "
	"calibration procedure in the panel grabber tab.";

// Points that proved unstable are left out, so the saved SDR and HDR lists can be shorter than the
// tested ones and differ in length from each other.
QJsonArray pointsToJson(const QList<DetectionAutomatic::SignalPoint>& points)
{
	QJsonArray array;
	for (const DetectionAutomatic::SignalPoint& point : points)
	{
		if (point.invalid)
			continue;
		QJsonObject item;
		item[QStringLiteral("x")] = point.x;
		item[QStringLiteral("y")] = point.y;
		item[QStringLiteral("color")] = QJsonArray{ point.red, point.green, point.blue };
		array.append(item);
	}
	return array;
}

int validCount(const QList<DetectionAutomatic::SignalPoint>& points)
{
	return static_cast<int>(std::count_if(points.begin(), points.end(),
		[](const DetectionAutomatic::SignalPoint& point) { return !point.invalid; }));
}

} // namespace

// Starts from a blank object, so everything from an earlier run is gone, including the saved
// grabber settings. Callers must fill in their own values afterwards. With nowMs = 1000, capture
// may begin at 1200, the first SDR frame must be taken by 6200 and the whole run must end by
// 61000.
void DetectionAutomatic::Calibration::reset(int64_t nowMs)
{
	*this = Calibration();
	captureStart = nowMs + CAPTURE_DELAY_MS;
	frameDeadline = nowMs + FIRST_SDR_FRAME_MS;
	overallDeadline = nowMs + CALIBRATION_LIMIT_MS;
	status = QStringLiteral("Waiting for the first SDR frame");
}

DetectionAutomatic::DetectionAutomatic()
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("SIGNAL_AUTO"), Logger::INFO))
{
	const int64_t now = UptimeClock::now();
	_calibration.reset(now);
	// reset() leaves a "waiting" text behind, but no calibration has been started yet.
	_calibration.status.clear();
	_active.reset(now);
	_active.status.clear();
}

DetectionAutomatic::~DetectionAutomatic() = default;

// Lays out the points from the frame size alone, so equal sizes give equal points. A 1920 x 1080
// frame gets 160 points in the coarse grid and 144 in the middle band, 304 in all. Frames under
// two pixels either way give an empty list, because the clamps below need an upper bound of at
// least 1.
QList<DetectionAutomatic::SignalPoint> DetectionAutomatic::buildTestPoints(int width, int height)
{
	QList<SignalPoint> points;
	if (width < 2 || height < 2)
		return points;

	const int64_t w = width;
	const int64_t h = height;
	// Coordinates start at 1, not 0, so the 3 x 3 mark that calibration paints around a point does
	// not start left of or above the frame.
	auto clampX = [width](int64_t x) { return static_cast<int>(std::clamp<int64_t>(x, 1, width - 1)); };
	auto clampY = [height](int64_t y) { return static_cast<int>(std::clamp<int64_t>(y, 1, height - 1)); };
	auto row = [&](double y) { return clampY(static_cast<int64_t>(std::trunc(std::max(1.0, y)))); };
	auto add = [&points](int x, int y) {
		SignalPoint point;
		point.x = x;
		point.y = y;
		points.append(point);
	};

	// Ten rows of sixteen: two points in each eighth of the width.
	for (int i = 0; i < 10; ++i)
	{
		// For a height of 1080 the rows run from 54 to 1026 in steps of 108.
		const int y = row(static_cast<double>(h * i / 10) + h * 0.05);
		// For a width of 1920 the pairs start at 80 and 160, then 320 and 400, up to 1760 and
		// 1840.
		for (int j = 0; j < 16; ++j)
			add(clampX(w * ((j % 2) + 1) / 24 + w * (j / 2) / 8), y);
	}

	// The middle band: rows of eighteen points across the middle half of the
	// width, staggered by half a step on every other row.
	const int y0 = row(h * 4.3 / 10 + h * 0.05) + 1;
	const int y1 = row(h * 4.8 / 10 + h * 0.05) - 1;
	// At 1080 lines y0 is 519 and y1 is 571, so the step is 52 / 8 = 6 and the rows are 525, 531
	// and so on to 567. The minimum of 1 keeps the loop moving when the band is under eight lines
	// high.
	const int step = std::max(1, (y1 - y0) / 8);
	int r = 0;
	for (int y = y0 + step; y < y1; y += step, ++r)
	{
		for (int j = 10; j <= 27; ++j)
		{
			// j / 5 picks the eighth of the width and j % 5 the place inside it. At 1920 wide, an
			// even row starts at 480 + 40 = 520 and an odd one at 480 + 20 = 500, with 40 between
			// neighbours.
			const int64_t offset = (r % 2 == 0) ? w * ((j % 5) + 1) / 48 : w * (2 * (j % 5) + 1) / 96;
			add(clampX(w * (j / 5) / 8 + offset), y);
		}
	}
	return points;
}

void DetectionAutomatic::setAutoSignalParams(bool saveResources, int errorTolerance, int modelTolerance, int sleepTime, int wakeTime)
{
	_saveResources = saveResources;
	_errorTolerance = errorTolerance;
	_modelTolerance = modelTolerance;
	_sleepTime = sleepTime;
	_wakeTime = wakeTime;

	Debug(_log, "Automatic signal detection -> errorTolerance: %i, modelTolerance: %i, sleepTime: %i, wakeTime: %i",
		errorTolerance, modelTolerance, sleepTime, wakeTime);
}

// Replaces the active data as a whole and ends any loss in progress, since that loss was judged by
// the old points. Resetting the status also lets warnings already given be logged again for the
// new data. If the filter below leaves either list empty, checkSignal() treats the calibration as
// unusable.
void DetectionAutomatic::loadCalibration(const QString& signature, int quality, int width, int height,
	const QList<SignalPoint>& sdrPoints, const QList<SignalPoint>& hdrPoints)
{
	clearLoss();

	_active.reset(UptimeClock::now());
	_active.signature = signature;
	_active.quality = quality;
	_active.width = width;
	_active.height = height;

	// Recognition reads each point from frames of exactly this size; a point
	// outside it could not be read.
	auto keepInside = [width, height](const QList<SignalPoint>& source, QList<SignalPoint>& target) {
		for (SignalPoint point : source)
		{
			if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height)
				continue;
			point.captured = false;
			point.invalid = false;
			target.append(point);
		}
	};
	keepInside(sdrPoints, _active.sdrPoints);
	keepInside(hdrPoints, _active.hdrPoints);
}

bool DetectionAutomatic::checkSignalDetectionAutomatic(Image<ColorRgb>& image)
{
	return checkSignalDetectionAutomatic(image, UptimeClock::now());
}

// While a calibration runs, recognition is suspended and the frame counts as having a signal.
// nowMs must be on the same clock as the value given to startCalibration(), because the deadlines
// set there are compared with it here.
bool DetectionAutomatic::checkSignalDetectionAutomatic(Image<ColorRgb>& image, int64_t nowMs)
{
	if (_calibration.running)
	{
		calibrateFrame(image, nowMs);
		return true;
	}
	return checkSignal(image, nowMs);
}

bool DetectionAutomatic::isSignalLost() const
{
	return _signalLost;
}

bool DetectionAutomatic::isCalibrating() const
{
	return _calibration.running;
}

QJsonDocument DetectionAutomatic::startCalibration()
{
	return startCalibration(UptimeClock::now());
}

// A call during a run changes nothing and only returns the current state; restarting would save
// the calibration's own temporary settings as if they were the user's.
QJsonDocument DetectionAutomatic::startCalibration(int64_t nowMs)
{
	if (!_calibration.running)
	{
		_calibration.reset(nowMs);
		// Read after reset(), which would wipe it, and before the tone mapping is switched off
		// below.
		_calibration.savedToneMapping = getHdrToneMappingEnabled();
		// During a loss in save-resources mode the decimation in force is the
		// lowered one; the calibration puts back the one from before.
		_calibration.savedFpsDecimation = (_savedDecimation > 0) ? _savedDecimation : std::max(1, getFpsSoftwareDecimation());

		setHdrToneMappingEnabled(0);
		setFpsSoftwareDecimation(1);

		// A copy of the error tolerance, so all frames of one run are held to the same limit even
		// if setAutoSignalParams() is called midway.
		_calibration.errorTolerance = _errorTolerance;
		_calibration.modelTolerance = _modelTolerance;
		_calibration.running = true;
		Info(_log, "%s", QSTRING_CSTR(_calibration.status));
	}
	return calibrationState();
}

// An interrupted run keeps success at false from reset() and saves nothing; the active calibration
// stays as it was. Without a run in progress, the last state is returned unchanged.
QJsonDocument DetectionAutomatic::stopCalibration()
{
	if (_calibration.running)
	{
		_calibration.status = QStringLiteral("Calibration was interrupted");
		finishCalibration();
		Warning(_log, "%s", QSTRING_CSTR(_calibration.status));
	}
	return calibrationState();
}

QJsonDocument DetectionAutomatic::calibrationState() const
{
	QJsonObject state;
	state[QStringLiteral("running")] = _calibration.running;
	state[QStringLiteral("status")] = _calibration.status;
	return QJsonDocument(state);
}

QJsonDocument DetectionAutomatic::getCalibrationInfo()
{
	QJsonObject info;
	info[QStringLiteral("isSuccess")] = _calibration.success;
	info[QStringLiteral("running")] = _calibration.running;
	info[QStringLiteral("status")] = _calibration.status;
	info[QStringLiteral("sdrStat")] = _calibration.sdrStat;
	info[QStringLiteral("hdrStat")] = _calibration.hdrStat;
	info[QStringLiteral("sdrPoint")] = static_cast<int>(_calibration.sdrPoints.size());
	info[QStringLiteral("hdrPoint")] = static_cast<int>(_calibration.hdrPoints.size());
	info[QStringLiteral("model")] = _calibration.modelTolerance;
	info[QStringLiteral("quality")] = _calibration.quality;
	return QJsonDocument(info);
}

// Ends a run early and puts back both grabber settings. The caller sets the status text; a run
// that gets through all its frames restores the settings itself.
void DetectionAutomatic::finishCalibration()
{
	_calibration.running = false;
	setHdrToneMappingEnabled(_calibration.savedToneMapping);
	setFpsSoftwareDecimation(_calibration.savedFpsDecimation);
}

// Advances the calibration by one frame. Phase 0 waits for an SDR frame, phase 1 samples SDR,
// phase 2 waits for an HDR frame and phase 3 samples HDR. The phase only moves forward, and a
// timeout or a change of frame size ends the run.
void DetectionAutomatic::calibrateFrame(Image<ColorRgb>& image, int64_t nowMs)
{
	Calibration& c = _calibration;
	const int width = static_cast<int>(image.width());
	const int height = static_cast<int>(image.height());

	if (nowMs > c.overallDeadline || nowMs > c.frameDeadline)
	{
		c.status = QStringLiteral("Timeout out waiting for frames");
		finishCalibration();
		Error(_log, "The calibration is finished. %s", QSTRING_CSTR(c.status));
		return;
	}

	if (nowMs < c.captureStart)
	{
		c.status = QStringLiteral("Preparing for capturing %1 frame").arg(c.phase == 0 ? QStringLiteral("SDR") : QStringLiteral("HDR"));
		return;
	}

	// The size is 0 until phase 0 has taken a frame, so the first one passes whatever its
	// dimensions.
	if (c.width >= 1 && c.height >= 1 && (c.width != width || c.height != height))
	{
		c.status = QStringLiteral("Stream width or height has changed during calibration");
		finishCalibration();
		Error(_log, "The calibration is finished. %s", QSTRING_CSTR(c.status));
		return;
	}

	// Waits until the grabber itself reports tone mapping as off. This frame only fixes size,
	// signature and points; sampling starts with the next one.
	if (c.phase == 0 && getHdrToneMappingEnabled() == 0)
	{
		// Too small a frame has no room for the test points; wait for another.
		if (width < 2 || height < 2)
			return;
		c.sdrPoints = buildTestPoints(width, height);
		// Both lists start from the same positions but collect colours and validity separately.
		c.hdrPoints = c.sdrPoints;
		c.signature = getSignature();
		c.width = width;
		c.height = height;
		// The first frame has arrived, so from here only the overall limit counts.
		c.frameDeadline = c.overallDeadline;
		c.phase = 1;
		c.status = QStringLiteral("Capturing SDR frames");
		Debug(_log, "%s", QSTRING_CSTR(c.status));
		return;
	}

	if (c.phase == 2 && getHdrToneMappingEnabled() == 1)
	{
		c.frameDeadline = c.overallDeadline;
		c.phase = 3;
		c.status = QStringLiteral("Capturing HDR frames");
		Debug(_log, "%s", QSTRING_CSTR(c.status));
		return;
	}

	if (c.phase != 1 && c.phase != 3)
		return;

	QList<SignalPoint>& points = (c.phase == 1) ? c.sdrPoints : c.hdrPoints;
	for (SignalPoint& point : points)
	{
		const ColorRgb pixel = image(static_cast<unsigned>(point.x), static_cast<unsigned>(point.y));
		// The first frame of a phase supplies the reference colour, and later ones are compared
		// with it. The three channel differences are summed: reference 10, 10, 10 against 14, 8,
		// 10 gives 6, which a tolerance of 6 accepts and 5 rejects. One rejection drops the point
		// for the rest of the phase.
		if (!point.captured)
		{
			point.red = pixel.red;
			point.green = pixel.green;
			point.blue = pixel.blue;
			point.captured = true;
		}
		else if (!point.invalid)
		{
			const int difference = std::abs(point.red - pixel.red) + std::abs(point.green - pixel.green) + std::abs(point.blue - pixel.blue);
			if (difference > c.errorTolerance)
				point.invalid = true;
			else
				image.fillBox(point.x - 1, point.y - 1, point.x + 1, point.y + 1, 255 - pixel.red, 255 - pixel.green, 255 - pixel.blue);
		}
	}

	if (c.phase == 1)
	{
		++c.sdrFrames;
		c.status = QStringLiteral("Processing SDR frames: %1 / 100").arg(c.sdrFrames);
		if (c.sdrFrames >= CALIBRATION_FRAMES)
		{
			// Frames from before the switch may still be on their way, so capture pauses for 500
			// ms; the first HDR frame then has until 3500 ms after the switch.
			setHdrToneMappingEnabled(1);
			c.captureStart = nowMs + HDR_CAPTURE_DELAY_MS;
			c.frameDeadline = nowMs + FIRST_HDR_FRAME_MS;
			c.phase = 2;
			c.status = QStringLiteral("Waiting for first HDR frame");
			Debug(_log, "%s", QSTRING_CSTR(c.status));
		}
		return;
	}

	++c.hdrFrames;
	c.status = QStringLiteral("Processing HDR frames: %1 / 100").arg(c.hdrFrames);
	if (c.hdrFrames < CALIBRATION_FRAMES)
		return;

	c.sdrStat = validCount(c.sdrPoints);
	c.hdrStat = validCount(c.hdrPoints);
	// The weaker of the two shares decides. With 304 points, 228 valid in SDR (75%) and 190 in HDR
	// (62.5%), m is 62.5; an error tolerance of 25 gives a factor of 80, so the quality is 50.
	const double s = c.sdrStat * 100.0 / std::max<qsizetype>(1, c.sdrPoints.size());
	const double h = c.hdrStat * 100.0 / std::max<qsizetype>(1, c.hdrPoints.size());
	const double m = std::min(100.0, std::min(s, h));
	// Each ten of tolerance costs ten percent of the quality; a tolerance of
	// 100 or more leaves none (not a negative percentage).
	const int factor = std::max(0, 100 - 10 * (c.errorTolerance / 10));
	c.quality = static_cast<int>(std::trunc(m * factor / 100.0));

	QString verdict;
	if (c.quality < _modelTolerance)
	{
		c.success = false;
		verdict = QStringLiteral("failed. You requested quality at %1% but it's only %2%. Try to increase the error tolerance "
								 "and/or decrease the cognition model requirement. Then make sure that the grabber is "
								 "displaying the 'no signal' board")
					  .arg(c.modelTolerance)
					  .arg(c.quality);
	}
	else
	{
		c.success = true;
		verdict = QStringLiteral("succeed. The cognition model quality is %1%").arg(c.quality);
	}

	// arg() fills the lowest-numbered marker first, so the verdict is passed last although %5
	// stands first in the text.
	c.status = QStringLiteral("The calibration %5. Got %1 SDR test points (from %3) and %2 HDR test points (from %4).")
				   .arg(c.sdrStat)
				   .arg(c.hdrStat)
				   .arg(c.sdrPoints.size())
				   .arg(c.hdrPoints.size())
				   .arg(verdict);
	Debug(_log, "%s", QSTRING_CSTR(c.status));

	// Put back before the result is emitted, so a directly connected receiver already finds the
	// user's settings in force.
	setHdrToneMappingEnabled(c.savedToneMapping);
	setFpsSoftwareDecimation(c.savedFpsDecimation);
	saveCalibration();
	c.running = false;
}

// Hands out the result of a successful run and leaves _active untouched.
void DetectionAutomatic::saveCalibration()
{
	if (!_calibration.success)
		return;

	QJsonObject data;
	data[QStringLiteral("signature")] = _calibration.signature;
	data[QStringLiteral("quality")] = _calibration.quality;
	data[QStringLiteral("width")] = _calibration.width;
	data[QStringLiteral("height")] = _calibration.height;
	data[QStringLiteral("calibration_sdr")] = pointsToJson(_calibration.sdrPoints);
	data[QStringLiteral("calibration_hdr")] = pointsToJson(_calibration.hdrPoints);

	emit SignalSaveCalibration(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
}

void DetectionAutomatic::clearLoss()
{
	// A loss in save-resources mode lowered the frame rate; ending the loss
	// any other way than through recognition must put it back too.
	if (_savedDecimation > 0)
	{
		setFpsSoftwareDecimation(_savedDecimation);
		_savedDecimation = 0;
	}
	_signalLost = false;
	_firstBoardTime = 0;
	_firstPictureTime = 0;
}

// Logs a message when it differs from the last one, so a lasting condition does not fill the log
// with every frame. Only text is compared, not detail: another signature in the detail alone is
// not logged again. A new message also ends any loss in progress.
void DetectionAutomatic::warnOnce(int level, const QString& text, const QString& detail)
{
	if (_active.status == text)
		return;

	_active.status = text;
	if (detail.isEmpty())
		LogWithContext(_log, level, "DetectionAutomatic::checkSignal", "%s", QSTRING_CSTR(text));
	else
		LogWithContext(_log, level, "DetectionAutomatic::checkSignal", "%s%s", QSTRING_CSTR(text), QSTRING_CSTR(detail));
	clearLoss();
}

// Returns false while the signal counts as lost and true otherwise, which includes every case
// where the frame cannot be judged. A change of state needs the board to be seen for _sleepTime,
// or to be absent for _wakeTime, without a break.
bool DetectionAutomatic::checkSignal(const Image<ColorRgb>& image, int64_t nowMs)
{
	const bool usable = _active.width > 0 && _active.height > 0 && _active.quality > 0 && !_active.sdrPoints.isEmpty()
		&& !_active.hdrPoints.isEmpty();
	if (!usable)
	{
		warnOnce(Logger::ERROR, QString::fromLatin1(NO_CALIBRATION));
		return true;
	}

	if (static_cast<int>(image.width()) != _active.width || static_cast<int>(image.height()) != _active.height)
	{
		warnOnce(Logger::ERROR, QString::fromLatin1(OTHER_DIMENSIONS));
		return true;
	}

	const int mode = getHdrToneMappingEnabled();
	if (mode > 1)
	{
		warnOnce(Logger::ERROR, QString::fromLatin1(BORDER_MODE));
		return true;
	}

	const QString signature = getSignature();
	// Unlike the checks above, this one does not return: recognition goes on with the stored
	// points.
	if (signature != _active.signature)
	{
		warnOnce(Logger::WARNING, QString::fromLatin1(OTHER_SIGNATURE),
			QStringLiteral(" (have: '%1' <> current: '%2')").arg(_active.signature, signature));
	}

	const QList<SignalPoint>& points = (mode == 1) ? _active.hdrPoints : _active.sdrPoints;
	int matches = 0;
	for (const SignalPoint& point : points)
	{
		if (image.checkSignal(point.x, point.y, static_cast<uint8_t>(point.red), static_cast<uint8_t>(point.green),
				static_cast<uint8_t>(point.blue), _errorTolerance))
			++matches;
	}
	// The quality caps the result: 270 of 300 points matching at quality 80 give 72. The check for
	// empty lists above keeps the divisor from being 0.
	const int probability = static_cast<int>(static_cast<int64_t>(matches) * _active.quality / points.size());

	if (probability > _modelTolerance)
	{
		// The board is seen.
		if (_signalLost)
		{
			// Seeing the board again cancels a started recovery, so the wait for _wakeTime begins
			// anew.
			_firstPictureTime = 0;
			return false;
		}
		if (_firstBoardTime == 0)
		{
			Info(_log, "No signal detected. The cognition model's probability: %i%%", probability);
			_firstBoardTime = nowMs;
		}
		// With a sleep time of 1000 and the board first seen at 5000, the frame at 5999 still
		// passes and the one at 6000 declares the loss.
		if (nowMs - _firstBoardTime < _sleepTime)
			return true;

		if (_saveResources)
		{
			// The old value must be read before it is overwritten. An actual rate of 60 gives a
			// decimation of 20; below 3 the division yields 0 and the minimum of 1 applies.
			_savedDecimation = getFpsSoftwareDecimation();
			setFpsSoftwareDecimation(std::max(1, getActualFps() / 3));
		}
		Info(_log, "THE SIGNAL IS LOST");
		_signalLost = true;
		_firstBoardTime = 0;
		return false;
	}

	// The board is not seen.
	if (!_signalLost)
	{
		// A single frame without the board restarts the count towards a loss.
		_firstBoardTime = 0;
		return true;
	}
	_firstBoardTime = 0;
	if (_firstPictureTime == 0)
	{
		Info(_log, "Signal detected. The cognition model's probability: %i%%", std::max(0, 100 - probability));
		_firstPictureTime = nowMs;
	}
	// Until the picture has lasted for _wakeTime the signal still counts as lost.
	if (nowMs - _firstPictureTime < _wakeTime)
		return false;

	if (_savedDecimation > 0)
	{
		setFpsSoftwareDecimation(_savedDecimation);
		_savedDecimation = 0;
	}
	Info(_log, "THE SIGNAL IS RESTORED");
	_signalLost = false;
	_firstPictureTime = 0;
	return true;
}
