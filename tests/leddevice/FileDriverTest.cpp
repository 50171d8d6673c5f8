// The "file" driver's lines, its null device and its recovery from a failed open.

#include "LedTestSupport.h"

#include <led-drivers/other/DriverOtherFile.h>

#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

QJsonObject fileConfig(const QJsonValue& output, bool timeStamps = false, int ledCount = 2)
{
	QJsonObject config;
	config["type"] = "file";
	if (!output.isUndefined())
		config["output"] = output;
	config["printTimeStamp"] = timeStamps;
	config["currentLedCount"] = ledCount;
	return config;
}

QStringList readLines(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return {};
	return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Sends one frame and lets the queued write run.
void sendFrame(LedDevice& device, const std::vector<ColorRgb>& frame)
{
	device.updateLeds(frame);
	QCoreApplication::processEvents();
}

const std::vector<ColorRgb> RED_BLUE{ ColorRgb::RED, ColorRgb::BLUE };

} // namespace

TEST(FileDriver, OneLinePerFrame)
{
	QTemporaryDir dir;
	const QString path = dir.filePath("leds.txt");
	DriverOtherFile device(fileConfig(path));
	device.start();
	ASSERT_TRUE(device.componentState());

	sendFrame(device, RED_BLUE);
	sendFrame(device, { ColorRgb(0, 7, 100), ColorRgb(10, 200, 9) });

	const QStringList lines = readLines(path);
	ASSERT_EQ(lines.size(), 2);
	EXPECT_EQ(lines[0], " [{255,0,0}{0,0,255}]");
	EXPECT_EQ(lines[1], " [{0,7,100}{10,200,9}]");

	// Switching off writes two black lines.
	device.stop();
	const QStringList afterStop = readLines(path);
	ASSERT_EQ(afterStop.size(), 4);
	EXPECT_EQ(afterStop[2], " [{0,0,0}{0,0,0}]");
	EXPECT_EQ(afterStop[3], " [{0,0,0}{0,0,0}]");
}

TEST(FileDriver, TimeStampedLines)
{
	QTemporaryDir dir;
	const QString path = dir.filePath("leds.txt");
	DriverOtherFile device(fileConfig(path, true));
	device.start();
	ASSERT_TRUE(device.componentState());

	sendFrame(device, RED_BLUE);
	sendFrame(device, RED_BLUE);

	const QStringList lines = readLines(path);
	ASSERT_EQ(lines.size(), 2);
	const QRegularExpression format(
		R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)? \| \+(\d+\.\d) \[\{255,0,0\}\{0,0,255\}\]$)");
	for (const QString& line : lines)
		EXPECT_TRUE(format.match(line).hasMatch()) << line.toStdString();
}

TEST(FileDriver, NullDeviceForMissingOrBlankOutput)
{
	for (const QJsonValue& output : { QJsonValue(QJsonValue::Undefined), QJsonValue("/dev/null"), QJsonValue("   "),
			 QJsonValue("") })
	{
		DriverOtherFile device(fileConfig(output));
		LogRecorder log("LEDDEVICE_FILE");
		device.start();
		EXPECT_TRUE(device.componentState());
		EXPECT_TRUE(log.contains("Output filename: /dev/null")) << log.lines().join("\n").toStdString();
		sendFrame(device, RED_BLUE);
	}
	EXPECT_EQ(DriverOtherFile::nullDevice(), "/dev/null");
}

TEST(FileDriver, SecondInitKeepsTheFirstFile)
{
	QTemporaryDir dir;
	const QString first = dir.filePath("first.txt");
	const QString second = dir.filePath("second.txt");

	QJsonObject config = fileConfig(first);
	DriverOtherFile device(config);
	device.start();
	sendFrame(device, RED_BLUE);

	// start() initialises again; the file object made at the first init stays.
	device.stop();
	device.start();
	sendFrame(device, RED_BLUE);
	EXPECT_FALSE(QFile::exists(second));
	EXPECT_FALSE(readLines(first).isEmpty());
}

TEST(FileDriver, RetriesAfterAFailedOpen)
{
	QTemporaryDir dir;
	const QString missingDir = dir.filePath("later");
	const QString path = missingDir + "/leds.txt";

	DriverOtherFile device(fileConfig(path));
	QSignalSpy enableSpy(&device, &LedDevice::SignalEnableStateChanged);
	LogRecorder log("LEDDEVICE_FILE", Logger::ERROR);
	device.start();

	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(log.contains(QString(", file: (%1)").arg(path))) << log.lines().join("\n").toStdString();
	ASSERT_EQ(enableSpy.count(), 1);
	EXPECT_FALSE(enableSpy.at(0).at(0).toBool());

	// The directory appears; the retry timer opens the file.
	ASSERT_TRUE(QDir().mkpath(missingDir));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }))
		<< "the retry timer did not open the file";
	EXPECT_TRUE(enableSpy.last().at(0).toBool());

	sendFrame(device, RED_BLUE);
	EXPECT_EQ(readLines(path), QStringList{ " [{255,0,0}{0,0,255}]" });
}
