#include <led-drivers/other/DriverOtherFile.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <QDateTime>
#include <QFileDevice>

namespace {

// Interval of the base retry timer after the file could not be opened.
constexpr int OPEN_RETRY_INTERVAL_MS = 3000;

void appendNumber(QByteArray& line, uint8_t value)
{
	char digits[3];
	int count = 0;
	do
	{
		digits[count++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	while (count > 0)
		line.append(digits[--count]);
}

} // namespace

DriverOtherFile::DriverOtherFile(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
	, _lastWriteTime(std::chrono::steady_clock::now())
{
}

DriverOtherFile::~DriverOtherFile() = default;

LedDevice* DriverOtherFile::construct(const QJsonObject& deviceConfig)
{
	return new DriverOtherFile(deviceConfig);
}

bool DriverOtherFile::init(const QJsonObject& deviceConfig)
{
	const bool initOK = LedDevice::init(deviceConfig);

	_lastWriteTime = std::chrono::steady_clock::now();

	_fileName = deviceConfig["output"].toString("/dev/null");
	if (_fileName == QLatin1String("/dev/null") || _fileName.trimmed().isEmpty())
		_fileName = nullDevice();
	_printTimeStamp = deviceConfig["printTimeStamp"].toBool(false);

	// The output is named once; a later init keeps writing to it.
	if (_outputPath.isEmpty())
		_outputPath = _fileName;

	Debug(_log, "Output filename: %s", QSTRING_CSTR(_fileName));
	return initOK;
}

int DriverOtherFile::open()
{
	_isDeviceReady = false;
	Debug(_log, "Open filename: %s", QSTRING_CSTR(_fileName));

	if (_outputPath.isEmpty())
		return -1;
	if (_output.isOpen())
	{
		_isDeviceReady = true;
		return 0;
	}

	Debug(_log, "QIODevice::WriteOnly, %s", QSTRING_CSTR(_outputPath));
	const FileOutput::Status status = _output.open(_outputPath);
	if (status == FileOutput::Status::Done)
	{
		_openError.clear();
		_droppedFrames = 0;
		_isDeviceReady = true;
		return 0;
	}

	// A pipe nobody reads yet is like any output that cannot be reached:
	// the device is in error and the retry timer tries again.
	reportOpenError(status == FileOutput::Status::NoReader ? QStringLiteral("No program has the pipe open for reading")
														   : _output.errorString());
	setupRetry(OPEN_RETRY_INTERVAL_MS);
	return -1;
}

void DriverOtherFile::reportOpenError(const QString& reason)
{
	const QString message = QString("(%1) %2, file: (%3)").arg(QFileDevice::OpenError).arg(reason, _outputPath);
	if (message == _openError)
	{
		// said already; the retries go on without saying it again
		_isDeviceInError = true;
		return;
	}
	_openError = message;
	setInError(message);
}

int DriverOtherFile::close()
{
	_isDeviceReady = false;
	if (_output.isOpen())
	{
		Debug(_log, "File: %s", QSTRING_CSTR(_outputPath));
		_output.close();
	}
	return 0;
}

void DriverOtherFile::dropFrame(const QString& reason)
{
	if (_droppedFrames++ == 0)
		Warning(_log, "Frames to %s are dropped until it takes lines again: %s", QSTRING_CSTR(_outputPath),
			QSTRING_CSTR(reason));
}

int DriverOtherFile::write(const std::vector<ColorRgb>& ledValues)
{
	if (!_output.isOpen())
		return 0;

	_line.clear();
	if (_printTimeStamp)
	{
		const auto now = std::chrono::steady_clock::now();
		const double elapsed_ms = std::chrono::duration<double, std::milli>(now - _lastWriteTime).count();
		_lastWriteTime = now;

		_line.append(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8());
		_line.append(" | +");
		_line.append(QByteArray::number(elapsed_ms, 'f', 1));
	}

	_line.append(" [");
	for (const ColorRgb& color : ledValues)
	{
		_line.append('{');
		appendNumber(_line, color.red);
		_line.append(',');
		appendNumber(_line, color.green);
		_line.append(',');
		appendNumber(_line, color.blue);
		_line.append('}');
	}
	_line.append("]\n");

	switch (_output.write(_line))
	{
	case FileOutput::Status::Done:
		if (_droppedFrames > 0)
		{
			Info(_log, "%s takes lines again, %d frames were dropped", QSTRING_CSTR(_outputPath), _droppedFrames);
			_droppedFrames = 0;
		}
		return 0;
	case FileOutput::Status::Full:
		dropFrame(QStringLiteral("the program reading it takes no more lines"));
		return 0;
	case FileOutput::Status::Failed:
		// a full disk and the like: the device goes on, as it always did
		dropFrame(_output.errorString());
		return 0;
	case FileOutput::Status::NoReader:
		break;
	}

	// The program reading the pipe closed it: the device waits for the next
	// reader as for the first, unless it is switching off anyway.
	_output.close();
	if (_isEnabled && !isEnding())
	{
		setInError(QString("(%1) %2, file: (%3)")
					   .arg(QFileDevice::WriteError)
					   .arg(QStringLiteral("The program reading the pipe closed it"), _outputPath));
		setupRetry(OPEN_RETRY_INTERVAL_MS);
	}
	return -1;
}

static const bool isDriverOtherFileRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("file", "leds_group_5_debug", DriverOtherFile::construct);
