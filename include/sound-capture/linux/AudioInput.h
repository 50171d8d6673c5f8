#pragma once

// The narrow interface between the capture thread and the platform's audio
// input: list the devices, open one by name, read one buffer with a bounded
// wait, close. The capture format is fixed: 16-bit signed samples, mono,
// 22,050 samples per second, buffers of 1,024 samples. One object serves
// one capture at a time; listDevices opens no device and may be called from
// another thread while a capture runs.

#include <QList>
#include <QString>

#include <cstdint>

class AudioInput
{
public:
	static constexpr int SAMPLE_RATE = 22050;
	static constexpr int BUFFER_FRAMES = 1024;

	enum class OpenStatus
	{
		Opened,
		// The name is not one the input offers (or may open).
		NotFound,
		// The device did not open in the capture format.
		Refused,
		// The device opened but recording did not start.
		StartFailed
	};

	struct OpenResult
	{
		OpenStatus status = OpenStatus::NotFound;
		// The platform's (negative) error code for Refused and StartFailed.
		int errorCode = 0;
	};

	enum class ReadStatus
	{
		// The buffer is full.
		Full,
		// The wait ran out first; what came so far stays in the buffer.
		TimedOut,
		// Recording cannot go on.
		Failed
	};

	struct ReadResult
	{
		ReadStatus status = ReadStatus::Failed;
		int errorCode = 0;
	};

	virtual ~AudioInput() = default;

	// Names of the devices that can record, as the platform describes them,
	// without opening any of them.
	virtual QList<QString> listDevices() = 0;

	virtual OpenResult open(const QString& name) = 0;

	// Goes on filling buffer[filled .. frames) and advances `filled`; waits
	// for data at most timeout_ms in all before it answers TimedOut.
	virtual ReadResult read(int16_t* buffer, int frames, int& filled, int timeout_ms) = 0;

	// Stops recording and closes the device; nothing happens when none is open.
	virtual void close() = 0;
};
