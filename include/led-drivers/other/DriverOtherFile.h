#pragma once

// The debugging driver ("file"): writes every frame as one line of text,
// optionally with the local time and the milliseconds since the previous
// line. Also the registry's fallback for unknown driver types, then writing
// to the platform's null device.
//
// The output may be a named pipe that feeds another program. Nothing waits
// for that program: while no program has the pipe open for reading, the
// device is in error and its retry timer opens it again; while the reader
// takes no lines, frames are dropped whole, and this is said once.

#include <led-drivers/LedDevice.h>
#include <led-drivers/other/FileOutput.h>

#include <chrono>

class DriverOtherFile : public LedDevice
{
	Q_OBJECT

public:
	explicit DriverOtherFile(const QJsonObject& deviceConfig);
	~DriverOtherFile() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	// The platform's null device ("/dev/null" here, "\\.\NUL" on Windows).
	static QString nullDevice();

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	// Reports a failed open; the same reason again is not logged again.
	void reportOpenError(const QString& reason);
	// Counts a frame the output could not take, saying once why.
	void dropFrame(const QString& reason);

	std::chrono::steady_clock::time_point _lastWriteTime;
	FileOutput _output;
	// The file named at the first init: a later init keeps writing to it.
	QString _outputPath;
	QString _fileName;
	bool _printTimeStamp = false;
	// One line, reused from frame to frame.
	QByteArray _line;
	// The reason of the last failed open, until an open succeeds.
	QString _openError;
	// Frames dropped since the output last took one.
	int _droppedFrames = 0;
};
