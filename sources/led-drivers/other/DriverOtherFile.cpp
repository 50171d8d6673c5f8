#include <led-drivers/other/DriverOtherFile.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <QDateTime>
#include <QFile>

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

DriverOtherFile::~DriverOtherFile()
{
	delete _file;
}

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

	// The file object is made once; a later init keeps writing to it.
	if (_file == nullptr)
		_file = new QFile(_fileName, this);

	Debug(_log, "Output filename: %s", QSTRING_CSTR(_fileName));
	return initOK;
}

int DriverOtherFile::open()
{
	_isDeviceReady = false;
	Debug(_log, "Open filename: %s", QSTRING_CSTR(_fileName));

	if (_file == nullptr)
		return -1;
	if (_file->isOpen())
	{
		_isDeviceReady = true;
		return 0;
	}

	Debug(_log, "QIODevice::WriteOnly, %s", QSTRING_CSTR(_fileName));
	if (_file->open(QIODevice::WriteOnly | QIODevice::Text))
	{
		_isDeviceReady = true;
		return 0;
	}

	setInError(QString("(%1) %2, file: (%3)").arg(_file->error()).arg(_file->errorString(), _fileName));
	setupRetry(OPEN_RETRY_INTERVAL_MS);
	return -1;
}

int DriverOtherFile::close()
{
	_isDeviceReady = false;
	if (_file != nullptr && _file->isOpen())
	{
		Debug(_log, "File: %s", QSTRING_CSTR(_fileName));
		_file->close();
	}
	return 0;
}

int DriverOtherFile::write(const std::vector<ColorRgb>& ledValues)
{
	if (_file == nullptr || !_file->isOpen())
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

	_file->write(_line);
	_file->flush();
	return 0;
}

static const bool isDriverOtherFileRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("file", "leds_group_5_debug", DriverOtherFile::construct);
