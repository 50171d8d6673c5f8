#pragma once

// The capture thread ("SoundCapturing"): opens the named device on the audio
// input, hands every full buffer of 1,024 samples to the owner's spectrum
// analysis and closes the device when asked to stop or when recording fails.
// Each read waits at most READ_WAIT_MS, so a stop request is seen within
// one wait. The thread has no event loop.

#include <QString>
#include <QThread>

#include <atomic>

class AudioInput;
class Logger;
class SoundCapture;

class WindowsSoundThread : public QThread
{
	Q_OBJECT

public:
	static constexpr int READ_WAIT_MS = 100;

	WindowsSoundThread(Logger* logger, const QString& device, SoundCapture* owner, AudioInput* input);

	std::atomic<bool> stopRequested{ false };

protected:
	void run() override;

private:
	Logger* _log;
	QString _device;
	SoundCapture* _owner;
	AudioInput* _input;
};
