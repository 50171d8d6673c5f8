#pragma once

// The audio input on ALSA. Devices are ALSA's PCM names: listDevices offers
// the PCM hints that can record (as `arecord -L` lists them), read from
// ALSA's configuration without opening any PCM: an open would light a
// microphone indicator, and a slow device (a file PCM waiting for the writer
// of a FIFO) would hold the list up. Whether a device takes the capture
// format shows when it is opened. open accepts a name only when it is one of
// the PCM hints, compared exactly, or a plain hardware name ("hw:N",
// "hw:N,M", "plughw:N", "plughw:N,M"). ALSA's names can run commands and
// write files ("file:'|command'"); a name from the settings never reaches
// ALSA unchecked.
//
// ALSA's own error messages go to the "SOUND_GRABBER" log at DEBUG.

#include <sound-capture/linux/AudioInput.h>

#include <QStringList>

struct _snd_pcm;

class AlsaAudioInput : public AudioInput
{
public:
	AlsaAudioInput();
	~AlsaAudioInput() override;

	AlsaAudioInput(const AlsaAudioInput&) = delete;
	AlsaAudioInput& operator=(const AlsaAudioInput&) = delete;

	QList<QString> listDevices() override;
	OpenResult open(const QString& name) override;
	ReadResult read(int16_t* buffer, int frames, int& filled, int timeout_ms) override;
	void close() override;

	// "hw:N", "hw:N,M", "plughw:N" or "plughw:N,M" with decimal numbers.
	static bool isPlainHardwareName(const QString& name);
	// The names of the PCM hints that can record, in ALSA's order.
	static QStringList captureHints();

private:
	_snd_pcm* _pcm = nullptr;
};
