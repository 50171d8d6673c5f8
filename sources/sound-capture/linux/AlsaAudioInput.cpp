/*
 * Captures 16-bit mono sound through ALSA in non-blocking mode, so that a read can give up at a
 * deadline instead of hanging. open() checks the name, settles the format, starts the stream and
 * stores the handle only once all of that worked; read() and close() then work on this handle,
 * where null means that no device is open. read() adds to a buffer over several calls, and the
 * caller keeps the fill count between them. Failures come back with ALSA's negative codes.
 */
#include <sound-capture/linux/AlsaAudioInput.h>

#include <utils/Logger.h>

#include <QRegularExpression>

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// ALSA's error messages: to the capture's log, at DEBUG.
extern "C" void logAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
	// Longer messages are cut: vsnprintf writes at most 511 characters and the closing zero.
	char text[512];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	Logger* log = Logger::getInstance(QStringLiteral("SOUND_GRABBER"));
	if (err != 0)
		Debug(log, "ALSA %s:%i %s(): %s (%s)", file, line, function, text, snd_strerror(err));
	else
		Debug(log, "ALSA %s:%i %s(): %s", file, line, function, text);
}

void installErrorHandler()
{
	// The handler is global to the process, while inputs may be created many times, so it is
	// installed at the first call only.
	static std::once_flag installed;
	std::call_once(installed, [] { snd_lib_error_set_handler(&logAlsaError); });
}

// Sets the capture format on a configuration space; 0 or ALSA's error code.
int restrictToCaptureFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* params)
{
	// Starts from everything the device can do; each call below narrows that space and fails if
	// nothing is left.
	int result = snd_pcm_hw_params_any(pcm, params);
	if (result < 0)
		return result;
	if ((result = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
		return result;
	if ((result = snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE)) < 0)
		return result;
	if ((result = snd_pcm_hw_params_set_channels(pcm, params, 1)) < 0)
		return result;
	// Direction 0 asks for exactly this rate, so a device that can only come near it is refused.
	return snd_pcm_hw_params_set_rate(pcm, params, AudioInput::SAMPLE_RATE, 0);
}

} // namespace

AlsaAudioInput::AlsaAudioInput()
{
	installErrorHandler();
}

AlsaAudioInput::~AlsaAudioInput()
{
	close();
}

bool AlsaAudioInput::isPlainHardwareName(const QString& name)
{
	// One to three digits for the card and, after a comma, for the device: "hw:1,0" and "plughw:0"
	// match, "hw:CARD=PCH" does not and has to be found among the hints.
	static const QRegularExpression plain(QStringLiteral("^(plug)?hw:[0-9]{1,3}(,[0-9]{1,3})?$"));
	return plain.match(name).hasMatch();
}

QStringList AlsaAudioInput::captureHints()
{
	installErrorHandler();

	QStringList names;
	void** hints = nullptr;
	// Card -1 asks for the devices of all cards; the returned array ends with a null pointer.
	if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr)
		return names;

	for (void** hint = hints; *hint != nullptr; ++hint)
	{
		char* name = snd_device_name_get_hint(*hint, "NAME");
		// No direction: both ways.
		char* direction = snd_device_name_get_hint(*hint, "IOID");
		if (name != nullptr && (direction == nullptr || std::string(direction) == "Input"))
			names.append(QString::fromUtf8(name));
		// ALSA allocates these strings for the caller; either may be null, which free() accepts.
		std::free(name);
		std::free(direction);
	}
	snd_device_name_free_hint(hints);
	return names;
}

QList<QString> AlsaAudioInput::listDevices()
{
	return captureHints();
}

AudioInput::OpenResult AlsaAudioInput::open(const QString& name)
{
	// A former device is released first, so after a failed open no handle is left.
	close();

	if (!isPlainHardwareName(name) && !captureHints().contains(name))
		return { OpenStatus::NotFound, 0 };

	snd_pcm_t* pcm = nullptr;
	// With SND_PCM_NONBLOCK a busy device is refused at once, and later reads return -EAGAIN when
	// no frames are ready.
	int result = snd_pcm_open(&pcm, name.toUtf8().constData(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
	if (result < 0)
		return { OpenStatus::Refused, result };

	snd_pcm_hw_params_t* params = nullptr;
	snd_pcm_hw_params_malloc(&params);
	if (params == nullptr)
		result = -ENOMEM;
	else if ((result = restrictToCaptureFormat(pcm, params)) == 0)
	{
		// About one buffer per wake-up, room for several before an overrun.
		snd_pcm_uframes_t period = BUFFER_FRAMES;
		snd_pcm_uframes_t size = 8 * BUFFER_FRAMES;
		// Both calls may change the sizes to what the hardware offers. They are wishes, so their
		// results are not checked; snd_pcm_hw_params() below decides.
		snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
		snd_pcm_hw_params_set_buffer_size_near(pcm, params, &size);
		result = snd_pcm_hw_params(pcm, params);
	}
	snd_pcm_hw_params_free(params);
	if (result < 0)
	{
		snd_pcm_close(pcm);
		return { OpenStatus::Refused, result };
	}

	// The stream is started here, so frames gather before the first read.
	if ((result = snd_pcm_prepare(pcm)) < 0 || (result = snd_pcm_start(pcm)) < 0)
	{
		snd_pcm_close(pcm);
		return { OpenStatus::StartFailed, result };
	}

	_pcm = pcm;
	return { OpenStatus::Opened, 0 };
}

// Appends to buffer until it holds `frames` frames. With 100 wanted and 60 there at the deadline
// it returns TimedOut with filled at 60; the next call puts the missing 40 behind them.
AudioInput::ReadResult AlsaAudioInput::read(int16_t* buffer, int frames, int& filled, int timeout_ms)
{
	if (_pcm == nullptr)
		return { ReadStatus::Failed, -EBADFD };

	using Clock = std::chrono::steady_clock;
	// One deadline for the whole call, on a clock that does not jump when the system time is set.
	const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

	while (filled < frames)
	{
		// One channel means one int16_t per frame, so a frame count is also an offset into the
		// buffer.
		const snd_pcm_sframes_t got =
			snd_pcm_readi(_pcm, buffer + filled, static_cast<snd_pcm_uframes_t>(frames - filled));
		if (got > 0)
		{
			filled += static_cast<int>(got);
			continue;
		}

		int result = static_cast<int>(got);
		if (got == 0 || got == -EAGAIN)
		{
			// Rounded down: less than a millisecond left counts as time over.
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
			if (left.count() <= 0)
				return { ReadStatus::TimedOut, 0 };
			// 0 is a timeout and 1 means ready; both go round again, so one more read is tried
			// before giving up. A negative code goes on to the recovery below.
			result = snd_pcm_wait(_pcm, static_cast<int>(left.count()));
			if (result >= 0)
				continue;
		}

		// An overrun or a suspend: start again; anything else ends recording.
		if (result != -EPIPE && result != -ESTRPIPE && result != -EINTR)
			return { ReadStatus::Failed, result };
		if ((result = snd_pcm_recover(_pcm, result, 1)) < 0)
			return { ReadStatus::Failed, result };
		// After an overrun the recovery only prepares the stream, so it must be started again;
		// after an interrupted call it still runs and the start is skipped. Frames already in the
		// buffer are kept.
		if (snd_pcm_state(_pcm) == SND_PCM_STATE_PREPARED && (result = snd_pcm_start(_pcm)) < 0)
			return { ReadStatus::Failed, result };
	}
	return { ReadStatus::Full, 0 };
}

void AlsaAudioInput::close()
{
	if (_pcm == nullptr)
		return;
	// Stops at once and discards pending frames.
	snd_pcm_drop(_pcm);
	snd_pcm_close(_pcm);
	_pcm = nullptr;
}
