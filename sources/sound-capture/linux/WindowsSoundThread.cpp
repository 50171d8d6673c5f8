/*
 * Opens the input on the worker thread, fills one buffer by timed reads and hands each full buffer
 * to the owner, until a stop is requested or a read fails. The input and the owner are borrowed
 * and must outlive the thread.
 */
#include <sound-capture/linux/WindowsSoundThread.h>

#include <base/SoundCapture.h>
#include <sound-capture/linux/AudioInput.h>
#include <utils/Logger.h>

#include <vector>

WindowsSoundThread::WindowsSoundThread(Logger* logger, const QString& device, SoundCapture* owner,
	AudioInput* input)
	: _log(logger)
	, _device(device)
	, _owner(owner)
	, _input(input)
{
	setObjectName(QStringLiteral("SoundCapturing"));
}

void WindowsSoundThread::run()
{
	// One buffer serves all rounds; the next read overwrites what analyzeSpectrum() was given.
	std::vector<int16_t> buffer(AudioInput::BUFFER_FRAMES, 0);
	const QByteArray name = _device.toUtf8();

	const AudioInput::OpenResult opened = _input->open(_device);
	// Each failure ends run(), and the thread's finished signal then lets its creator clean up.
	switch (opened.status)
	{
	case AudioInput::OpenStatus::Opened:
		break;
	case AudioInput::OpenStatus::NotFound:
		Error(_log, "Could not find '%s' device for open", name.constData());
		return;
	case AudioInput::OpenStatus::Refused:
		Error(_log, "Error during opening sound device '%s'. Error code: %i", name.constData(), opened.errorCode);
		return;
	case AudioInput::OpenStatus::StartFailed:
		Error(_log, "Error during starting sound device '%s'. Error code: %i", name.constData(), opened.errorCode);
		return;
	}

	// Kept outside the loop, so a timed-out read loses nothing and the next one continues behind
	// it.
	int filled = 0;
	// Checked between reads, so a stop waits for about READ_WAIT_MS at most, plus a running
	// analysis.
	while (!stopRequested.load())
	{
		const AudioInput::ReadResult result =
			_input->read(buffer.data(), AudioInput::BUFFER_FRAMES, filled, READ_WAIT_MS);
		if (result.status == AudioInput::ReadStatus::Failed)
		{
			Error(_log, "Error during reading sound device '%s'. Error code: %i", name.constData(), result.errorCode);
			break;
		}
		if (result.status == AudioInput::ReadStatus::Full)
		{
			_owner->analyzeSpectrum(buffer.data(), 10);
			filled = 0;
		}
	}

	// Reached after a stop and after a read error alike, so the device is free for the next
	// thread.
	_input->close();
}
