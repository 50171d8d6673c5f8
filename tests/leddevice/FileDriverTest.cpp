// The "file" driver's lines, its null device, its recovery from a failed
// open, and a named pipe as its output: without a reader, with a reader that
// stops reading, and with one that leaves.

#include "LedTestSupport.h"

#include <led-drivers/other/DriverOtherFile.h>

#include <common/LedDeviceThread.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A named pipe in a directory of its own, and the read end a program that
// feeds on it would open: without blocking, whether a writer is there or not.
class Pipe
{
public:
	Pipe() { _made = ::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0; }
	~Pipe() { closeReader(); }

	bool made() const { return _made; }
	QString path() const { return _dir.filePath("leds.fifo"); }

	// A new reader: what the one before read is forgotten.
	bool openReader()
	{
		_data.clear();
		_reader = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		return _reader >= 0;
	}

	void closeReader()
	{
		if (_reader >= 0)
			::close(_reader);
		_reader = -1;
	}

	// Reads what the pipe holds now into the lines read so far.
	void read()
	{
		char chunk[65536];
		ssize_t count = 0;
		while (_reader >= 0 && (count = ::read(_reader, chunk, sizeof(chunk))) > 0)
			_data.append(chunk, static_cast<qsizetype>(count));
	}

	// The whole lines read so far.
	QStringList lines() const
	{
		QStringList whole = QString::fromUtf8(_data).split('\n');
		whole.removeLast();
		return whole;
	}

	// Reads until a whole line equal to `line` came.
	bool waitForLine(const QString& line)
	{
		return testsupport::waitFor([&]() {
			read();
			return lines().contains(line);
		});
	}

private:
	QTemporaryDir _dir;
	bool _made = false;
	int _reader = -1;
	QByteArray _data;
};

// A stop of the device thread takes this long at most: nothing in it waits.
constexpr int STOP_BOUND_MS = 5000;

} // namespace

// A user feeds another program through a named pipe that nobody reads yet:
// the device's thread is not held in the open of the pipe, the device says
// once why it is off, and the program that opens the pipe later gets the
// frames.
TEST(FileDriver, PipeWithoutReaderIsWaitedForByTheRetriesNotByTheThread)
{
	Pipe pipe;
	ASSERT_TRUE(pipe.made());
	LogRecorder log("LEDDEVICE_FILE", Logger::WARNING);
	testsupport::LedDeviceThread device(new DriverOtherFile(fileConfig(pipe.path())));

	EXPECT_EQ(device.ledClock(), 0) << "the device's thread did not answer";
	const QString error = QString("(5) No program has the pipe open for reading, file: (%1)").arg(pipe.path());
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains(error); })) << log.lines().join("\n").toStdString();
	EXPECT_FALSE(device.enabled());

	// A retry later the pipe still has no reader: said once is enough.
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains("trying to reconnect (try 1/"); }));
	ASSERT_TRUE(device.ledClock().has_value());
	EXPECT_EQ(log.lines().filter(error).size(), 1) << log.lines().join("\n").toStdString();

	ASSERT_TRUE(pipe.openReader());
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.enabled(); })) << "a retry did not open the pipe";
	device.send(RED_BLUE);
	EXPECT_TRUE(pipe.waitForLine(" [{255,0,0}{0,0,255}]")) << pipe.lines().join("\n").toStdString();

	ASSERT_TRUE(device.release(STOP_BOUND_MS));
	EXPECT_TRUE(pipe.waitForLine(" [{0,0,0}{0,0,0}]")) << "no black line when switched off";
}

// A reader that stops reading costs frames, never the device's thread; what
// it reads are whole lines. A reader that closes the pipe puts the device in
// error (the program goes on: no SIGPIPE), and the next reader is served.
TEST(FileDriver, ReaderThatStopsReadingOrLeavesCostsFramesNotTheThread)
{
	Pipe pipe;
	ASSERT_TRUE(pipe.made());
	ASSERT_TRUE(pipe.openReader());
	LogRecorder log("LEDDEVICE_FILE", Logger::INFO);

	// 39 KiB a line: the pipe's 64 KiB take one whole line and a part of the next
	constexpr int LEDS = 3000;
	const std::vector<ColorRgb> white(LEDS, ColorRgb(255, 255, 255));
	testsupport::LedDeviceThread device(new DriverOtherFile(fileConfig(pipe.path(), false, LEDS)));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.enabled(); }));

	for (int frame = 0; frame < 6; ++frame)
	{
		device.send(white);
		ASSERT_TRUE(device.written());
	}
	EXPECT_EQ(device.ledClock(), 0) << "the device's thread did not answer";
	const QString dropped = QString("Frames to %1 are dropped until it takes lines again").arg(pipe.path());
	EXPECT_EQ(log.lines().filter(dropped).size(), 1) << log.lines().join("\n").toStdString();

	// The reader reads again: the line that was started ends, and new frames come.
	const std::vector<ColorRgb> red(LEDS, ColorRgb::RED);
	QString redLine = " [";
	for (int led = 0; led < LEDS; ++led)
		redLine += "{255,0,0}";
	redLine += "]";
	QString whiteLine = redLine;
	whiteLine.replace("{255,0,0}", "{255,255,255}");
	pipe.read();
	device.send(red);
	ASSERT_TRUE(pipe.waitForLine(redLine));
	const QStringList lines = pipe.lines();
	EXPECT_LT(lines.size(), 7) << "no frame was dropped";
	for (qsizetype i = 0; i + 1 < lines.size(); ++i)
		EXPECT_EQ(lines[i], whiteLine) << "line " << i << " is not one whole frame";
	// said by the device's thread once the line is out
	EXPECT_TRUE(testsupport::waitFor([&]() { return log.contains(QString("%1 takes lines again").arg(pipe.path())); }))
		<< log.lines().join("\n").toStdString();

	pipe.closeReader();
	device.send(red);
	const QString gone = QString("(2) The program reading the pipe closed it, file: (%1)").arg(pipe.path());
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains(gone); })) << log.lines().join("\n").toStdString();
	EXPECT_FALSE(device.enabled());

	ASSERT_TRUE(pipe.openReader());
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.enabled(); })) << "a retry did not open the pipe again";
	device.send(red);
	EXPECT_TRUE(pipe.waitForLine(redLine));
	ASSERT_TRUE(device.release(STOP_BOUND_MS));
}
