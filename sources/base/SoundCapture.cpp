/*
 * Keeps track of the users of a sound device and turns captured samples into band sums for the
 * music effects. Opening starts a configured device that is not yet running, and returning the
 * last handle stops it, both under the control lock. Buffers given to analyzeSpectrum() pass a
 * silence check and a fixed-point FFT, are summed per band and evaluated into one result shared by
 * the process. hasResult() hands that result on to an animation under the analysis lock, which the
 * analysis takes as well.
 */
#include <base/SoundCapture.h>

#include <utils/Logger.h>

#include <QJsonArray>
#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>

namespace {

constexpr int MAX_LOG2_SIZE = 10;
constexpr int MAX_POINTS = 1 << MAX_LOG2_SIZE;
// The samples are real, so the upper half of the spectrum mirrors the lower one and adds nothing.
constexpr int ANALYSED_BINS = MAX_POINTS / 2;
// A sample within -8..+8 is silence.
constexpr int SILENCE_LIMIT = 8;
// Silent buffers counted before the warning: the 22nd one gives it.
constexpr int SILENT_BUFFERS_BEFORE_WARNING = 20;
// The first bin after each band; the last band takes the rest.
constexpr std::array<int, SoundCaptureResult::BANDS> BAND_ENDS = { 4, 12, 24, 48, 96, 192, 288, ANALYSED_BINS };

// Three quarters of a sine period of 1,024 samples in Q15, truncated towards zero.
const std::array<int16_t, MAX_POINTS * 3 / 4> SINE = [] {
	// Three quarters are enough: the largest sine index is 511, and the cosine is read 256 entries
	// further on, at 767 at most.
	std::array<int16_t, MAX_POINTS * 3 / 4> table{};
	for (size_t i = 0; i < table.size(); ++i)
		table[i] = static_cast<int16_t>(std::trunc(32767.0 * std::sin(2.0 * std::numbers::pi * double(i) / MAX_POINTS)));
	return table;
}();

// Q15 product, rounded by the first bit below the kept ones.
inline int16_t fixMultiply(int16_t a, int16_t b)
{
	// 3 times 16,384 is 49,152, or 1.5 in Q15: the shift gives 1 and the bit below adds 1, so the
	// result is 2.
	const int32_t product = int32_t(a) * int32_t(b);
	return static_cast<int16_t>((product >> 15) + ((product >> 14) & 1));
}

// The analysis state of the process, guarded by the analysis lock.
struct Analysis
{
	QBasicMutex lock;
	int16_t imaginary[2 * MAX_POINTS] = {};
	int silentBufferCount = 0;
	// The two flags take turns, so a message appears once per change between sound and silence,
	// not for each buffer.
	bool silenceReported = false;
	bool soundReported = false;
	SoundCaptureResult result;
};

Analysis& analysis()
{
	static Analysis state;
	return state;
}

// Constructed with the program, like the result it holds.
[[maybe_unused]] const Analysis& s_analysisAtStart = analysis();

} // namespace

SoundCapture::SoundCapture(const QJsonDocument& soundEffectSettings, QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("SOUND_GRABBER"), Logger::INFO))
{
	applySettings(soundEffectSettings);
	qRegisterMetaType<uint32_t>("uint32_t");
}

SoundCapture::~SoundCapture()
{
	Info(_log, "SoundGrabber is released");
}

QJsonObject SoundCapture::getJsonInfo()
{
	// the list is read from the system's configuration: not under the lock
	// that opening and closing the capture take
	QJsonArray devices;
	for (const QString& device : availableDevices())
		devices.append(device);
	QMutexLocker lock(&_controlLock);
	return QJsonObject{ { "active", _configured }, { "device", _selectedDevice }, { "sound_available", devices } };
}

QList<QString> SoundCapture::availableDevices()
{
	return {};
}

uint32_t SoundCapture::open()
{
	QMutexLocker lock(&_controlLock);
	const uint32_t handle = ++_handleCounter;
	// The handle is kept even if the device already runs or is not configured, so each open() can
	// be paired with a close().
	_handles.append(handle);

	if (_running.load())
	{
		Info(_log, "Sound device is already running");
	}
	else if (!_configured)
	{
		Error(_log, "Sound device is not configured");
	}
	else
	{
		Info(_log, "Sound device is starting");
		{
			// The result outlives a capture, so old levels and counters are cleared before start()
			// can bring new buffers. The analysis lock is taken inside the control lock; the
			// opposite order elsewhere could deadlock.
			Analysis& state = analysis();
			std::lock_guard<QBasicMutex> analysisLock(state.lock);
			state.result.reset();
			state.silentBufferCount = 0;
			state.silenceReported = false;
			state.soundReported = false;
		}
		start();
		Info(_log, "Sound device has started (handle: %i)", handle);
	}
	return handle;
}

void SoundCapture::close(uint32_t instance)
{
	QMutexLocker lock(&_controlLock);
	Info(_log, "Releasing sound grabber (handle: %i)", instance);
	// An unknown handle must not stop the device, nor must one user leaving while others remain.
	// With handles 1 and 2 open, close(1) returns here and close(2) goes on to stop().
	if (!_handles.removeOne(instance) || !_handles.isEmpty())
		return;

	Info(_log, "The sound device stops");
	stop();
	Info(_log, "The sound device has been stopped");
}

void SoundCapture::settingsChangedHandler(settings::type type, const QJsonDocument& config)
{
	if (type != settings::soundEffect)
		return;
	// Only the stored choice changes: this neither starts nor stops a capture.
	QMutexLocker lock(&_controlLock);
	applySettings(config);
}

void SoundCapture::applySettings(const QJsonDocument& config)
{
	const QJsonObject section = config.object();
	_configured = false;
	_selectedDevice.clear();

	// A missing key counts as enabled. When disabled, the smoothing flag keeps its earlier value.
	if (section.value(QStringLiteral("enable")).toBool(true))
	{
		_smoothing.store(section.value(QStringLiteral("enable_smoothing")).toBool(true));
		const QString device = section.value(QStringLiteral("device")).toString();
		if (!device.trimmed().isEmpty())
		{
			_selectedDevice = device;
			_configured = true;
			Info(_log, "Sound device '%s' is selected for activation", QSTRING_CSTR(device));
		}
	}

	if (!_configured)
		Info(_log, "Sound device is disabled");
}

const SoundCaptureResult* SoundCapture::hasResult(AnimationBaseMusic* effect, uint32_t& lastIndex, bool* newMulti,
	bool* newSlow, bool* newFast, int* smoothingStep)
{
	Analysis& state = analysis();
	return SoundCaptureResult::pollResult(state.result, state.lock, _smoothing.load(), effect, lastIndex, newMulti,
		newSlow, newFast, smoothingStep);
}

bool SoundCapture::analyzeSpectrum(int16_t* buffer, int log2Size)
{
	if (!_running.load())
		return false;

	Analysis& state = analysis();
	std::lock_guard<QBasicMutex> lock(state.lock);

	bool silent = true;
	// The first 1,024 samples are read whatever log2Size says, so the buffer must hold that many.
	// If there is sound, the transform overwrites them with its real part.
	for (int i = 0; i < MAX_POINTS; ++i)
	{
		if (std::abs(int(buffer[i])) > SILENCE_LIMIT)
		{
			silent = false;
			break;
		}
	}

	if (log2Size > MAX_LOG2_SIZE)
		return false;

	// The imaginary part still holds the previous output and must start at zero. The band sums are
	// cleared for silence too, so that evaluate() sees zeros and lets the peaks fall.
	std::fill(std::begin(state.imaginary), std::end(state.imaginary), int16_t(0));
	state.result.clearBandSums();

	if (!silent)
	{
		if (fixFft(buffer, state.imaginary, MAX_LOG2_SIZE, false) < 0)
			return false;

		int band = 0;
		for (int bin = 0; bin < ANALYSED_BINS; ++bin)
		{
			// Bins 0 to 3 go to band 0, and bin 4 moves on to band 1. The last end equals the
			// number of bins, which keeps the index inside the table.
			while (bin >= BAND_ENDS[static_cast<size_t>(band)])
				++band;
			// Both squares together fit an unsigned 32-bit number.
			const uint32_t squares = uint32_t(int32_t(buffer[bin]) * buffer[bin])
				+ uint32_t(int32_t(state.imaginary[bin]) * state.imaginary[bin]);
			state.result.addToBand(band, static_cast<int>(std::sqrt(double(squares))));
		}

		if (!state.soundReported)
		{
			state.silentBufferCount = 0;
			state.silenceReported = false;
			state.soundReported = true;
			Info(_log, "Audio Stream: audio data successfully captured and sound detected.");
		}
	}
	else if (!state.silenceReported && state.silentBufferCount++ > SILENT_BUFFERS_BEFORE_WARNING)
	{
		state.silenceReported = true;
		state.soundReported = false;
		Warning(_log, "Audio Stream: audio data captured, but it is silent.");
	}

	state.result.evaluate();
	return true;
}

// Transforms in place. The forward direction halves at every stage, so 1,024 points come out
// divided by 1,024, and it returns 0. The inverse halves only where values are large and returns
// the number of halved stages, by which a caller can scale back. A size outside 0 to 10 gives -1
// and leaves the arrays untouched.
int SoundCapture::fixFft(int16_t* real, int16_t* imaginary, int log2Size, bool inverse)
{
	if (log2Size < 0 || log2Size > MAX_LOG2_SIZE)
		return -1;
	const int n = 1 << log2Size;

	// Bit-reversed order.
	for (int i = 1, reversed = 0; i < n; ++i)
	{
		// Adds one to the reversed index from its top bit downwards: with eight points, i = 1, 2,
		// 3 gives 4, 2, 6.
		int bit = n >> 1;
		for (; reversed & bit; bit >>= 1)
			reversed ^= bit;
		reversed |= bit;
		// Swaps each pair once; a second swap would undo the first.
		if (i < reversed)
		{
			std::swap(real[i], real[reversed]);
			std::swap(imaginary[i], imaginary[reversed]);
		}
	}

	int scaledStages = 0;
	int tableShift = MAX_LOG2_SIZE - 1;
	for (int half = 1; half < n; half <<= 1, --tableShift)
	{
		bool scale = true;
		if (inverse)
		{
			scale = false;
			for (int i = 0; i < n && !scale; ++i)
				scale = std::abs(int(real[i])) > 16383 || std::abs(int(imaginary[i])) > 16383;
			if (scale)
				++scaledStages;
		}

		const int step = half << 1;
		for (int m = 0; m < half; ++m)
		{
			// Spreads the angles of the stage over the table. In the second stage m = 1 gives 1 <<
			// 8 = 256, a quarter period: the cosine is 0 and the sine 32,767.
			const int j = m << tableShift;
			int16_t wr = SINE[static_cast<size_t>(j + MAX_POINTS / 4)];
			int16_t wi = static_cast<int16_t>(-SINE[static_cast<size_t>(j)]);
			if (inverse)
				wi = static_cast<int16_t>(-wi);
			if (scale)
			{
				// Halving the factors halves tr and ti, matching qr and qi below: 20,000 + 20,000
				// would leave the 16-bit range, 10,000 + 10,000 does not.
				wr = static_cast<int16_t>(wr >> 1);
				wi = static_cast<int16_t>(wi >> 1);
			}

			for (int i = m; i < n; i += step)
			{
				const int k = i + half;
				// Both products need the old values at k, so they are computed before either is
				// overwritten.
				const int tr = fixMultiply(wr, real[k]) - fixMultiply(wi, imaginary[k]);
				const int ti = fixMultiply(wr, imaginary[k]) + fixMultiply(wi, real[k]);
				int qr = real[i];
				int qi = imaginary[i];
				if (scale)
				{
					qr >>= 1;
					qi >>= 1;
				}
				real[k] = static_cast<int16_t>(qr - tr);
				imaginary[k] = static_cast<int16_t>(qi - ti);
				real[i] = static_cast<int16_t>(qr + tr);
				imaginary[i] = static_cast<int16_t>(qi + ti);
			}
		}
	}
	return scaledStages;
}
