#pragma once

// The debugging driver ("file"): writes every frame as one line of text,
// optionally with the local time and the milliseconds since the previous
// line. Also the registry's fallback for unknown driver types, then writing
// to the platform's null device.

#include <led-drivers/LedDevice.h>

#include <chrono>

class QFile;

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
	std::chrono::steady_clock::time_point _lastWriteTime;
	QFile* _file = nullptr;
	QString _fileName;
	bool _printTimeStamp = false;
	// One line, reused from frame to frame.
	QByteArray _line;
};
