#pragma once

// The platform sound capture the daemon creates: the device list comes from
// the audio input whenever the device report asks for it (the input lists
// without opening anything, so a capture that is off touches no device);
// while the base wants the capture running, a WindowsSoundThread records
// from the selected device (the setting's text before the first '|',
// trimmed). A thread that ends by itself (device not found, refused, failed)
// stops the capture in the object's thread; the handles stay open and the
// next first open tries again.

#include <base/SoundCapture.h>

#include <memory>

class AudioInput;
class WindowsSoundThread;

class SoundCaptureWindows : public SoundCapture
{
	Q_OBJECT

public:
	// Records through ALSA.
	explicit SoundCaptureWindows(const QJsonDocument& soundEffectSettings, QObject* parent = nullptr);
	// Records through the given input (tests).
	SoundCaptureWindows(const QJsonDocument& soundEffectSettings, std::unique_ptr<AudioInput> input,
		QObject* parent = nullptr);
	~SoundCaptureWindows() override;

protected:
	void start() override;
	void stop() override;
	QList<QString> availableDevices() override;

private:
	void stopDevice();
	// The capture thread of this generation ended by itself.
	void handleThreadFinished(quint64 generation);

	std::unique_ptr<AudioInput> _input;
	WindowsSoundThread* _thread = nullptr;
	// Counts the capture threads, so a late end report of an earlier one
	// never stops a later one.
	quint64 _threadGeneration = 0;
};
