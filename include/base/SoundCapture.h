#pragma once

// The process's sound capture: the settings of the "soundEffect" section,
// the handles of the music effects and the spectrum analysis of every
// captured buffer. The platform capture (a subclass) records while at least
// one handle is open: the first open starts it, the close of the last handle
// stops it. The list of audio-input devices is asked of the platform each
// time a client wants it, and asking never opens a device: nothing records,
// or lights a microphone indicator, while no music effect runs.
//
// open, close, the settings and the device report may be called from any
// thread; one lock keeps handles, settings, start and stop together. The
// capture thread hands its buffers to analyzeSpectrum, the music effects poll
// the result with hasResult; both work under the analysis lock, which guards
// the one process-wide analysis result.

#include <base/SoundCaptureResult.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class AnimationBaseMusic;
class Logger;

class SoundCapture : public QObject
{
	Q_OBJECT

public:
	explicit SoundCapture(const QJsonDocument& soundEffectSettings, QObject* parent = nullptr);
	~SoundCapture() override;

	// Analyses one buffer of at least 1,024 samples (overwritten with the
	// transform's real part) into the process-wide result. False while the
	// capture does not run and for a log2Size above 10.
	bool analyzeSpectrum(int16_t* buffer, int log2Size);

	// The music animations' poll: a new result once per evaluation, then
	// (with smoothing on) up to two in-between steps of the colours; null
	// when there is nothing new. See SoundCaptureResult::pollResult.
	const SoundCaptureResult* hasResult(AnimationBaseMusic* effect, uint32_t& lastIndex, bool* newMulti,
		bool* newSlow, bool* newFast, int* smoothingStep);

	// In-place radix-2 transform of 2^log2Size 16-bit fixed-point values
	// (at most 1,024). The forward transform is scaled by 1/n and answers 0;
	// the inverse scales a stage only when a value would overflow and answers
	// the number of scaled stages. -1 when n is too large.
	static int fixFft(int16_t* real, int16_t* imaginary, int log2Size, bool inverse);

	bool isRunning() const { return _running.load(); }

public slots:
	// "active", "device" and "sound_available".
	QJsonObject getJsonInfo();
	// A new handle; the first one starts the capture when it is configured.
	uint32_t open();
	// The close of the last open handle stops the capture.
	void close(uint32_t instance);
	void settingsChangedHandler(settings::type type, const QJsonDocument& config);

protected:
	// Start and stop the platform capture; called with the lock held.
	virtual void start() = 0;
	virtual void stop() = 0;

	QMutex& controlLock() { return _controlLock; }
	bool isConfigured() const { return _configured; }
	QString selectedDevice() const { return _selectedDevice; }
	QString openedDevice() const { return _openedDevice; }
	void setOpenedDevice(const QString& name) { _openedDevice = name; }
	void setRunning(bool running) { _running.store(running); }
	Logger* logger() const { return _log; }

	// The names of the audio-input devices the platform offers, for the
	// device report; called with the lock held, also while a capture runs.
	// Must not open a device. None in the base.
	virtual QList<QString> availableDevices();

private:
	void applySettings(const QJsonDocument& config);

	Logger* _log;
	QMutex _controlLock;
	bool _configured = false;
	std::atomic<bool> _smoothing{ true };
	QString _selectedDevice;
	QString _openedDevice;
	std::atomic<bool> _running{ false };
	QList<uint32_t> _handles;
	uint32_t _handleCounter = 0;
};
