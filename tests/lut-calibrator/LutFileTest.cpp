// The LUT file written from a calibration result: its layout and content as
// the capture side reads it, the split of the work between pool threads, the
// colours it hands back to the captured grid, and what failures leave behind.

#include "LutTestSupport.h"

#include <common/StdoutCapture.h>

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/LutCalibrator.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/FrameDecoder.h>
#include <utils/Image.h>
#include <utils/LutLoader.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace ColorSpaceMath;
using namespace luttest;

namespace {

bool exists(const QString& path)
{
	return QFileInfo::exists(path);
}

// Waits for a path to appear, without a fixed sleep.
bool waitForPath(const QString& path, int timeoutMs = 60000)
{
	QDeadlineTimer deadline(timeoutMs);
	while (!exists(path))
	{
		if (deadline.hasExpired())
			return false;
		QThread::msleep(1);
	}
	return true;
}

byte3 scalarTable0(const YuvConverter& converter, const BestResult& result, int r, int g, int b)
{
	const double3 yuv = converter.toYuv(result.signal.range, result.coef, toDouble3(byte3{ uint8_t(r), uint8_t(g), uint8_t(b) }) / 255.0);
	const byte3 bytes = toByte3(yuv * 255.0);
	return toByte3(convertYuvToRgb(converter, result, yuv, { bytes.y, bytes.z }) * 255.0);
}

byte3 scalarTable1(const YuvConverter& converter, const BestResult& result, int y, int u, int v)
{
	const double3 yuv = toDouble3(byte3{ uint8_t(y), uint8_t(u), uint8_t(v) }) / 255.0;
	return toByte3(convertYuvToRgb(converter, result, yuv, { uint8_t(u), uint8_t(v) }) * 255.0);
}

byte3 scalarTable2(const YuvConverter& converter, const BestResult& result, int y, int u, int v)
{
	const double3 yuv = toDouble3(byte3{ uint8_t(y), uint8_t(u), uint8_t(v) }) / 255.0;
	return toByte3(converter.toRgb(result.signal.range, result.coef, yuv) * 255.0);
}

byte3 pixelOf(const Image<ColorRgb>& image, int x, int y)
{
	const ColorRgb& p = image(unsigned(x), unsigned(y));
	return { p.red, p.green, p.blue };
}

QString createLut(const QString& dir, const BestResult& result, int threads = 0,
	BoardUtils::CapturedColors* captured = nullptr, const std::atomic<bool>* stop = nullptr)
{
	return LutCalibrator::CreateLutFile(nullptr, dir, &result, captured, threads, stop);
}

} // namespace

// The default result's file: its size, known entries of the plain YUV table,
// entries of the calibrated tables equal to the conversion of their inputs,
// and NV12 pictures decoded through it by the capture side's loader and decoder.
TEST(LutFileTest, DefaultResultFile)
{
	QTemporaryDir dir;
	const BestResult result = LutCalibrator::defaultLutResult();
	ASSERT_EQ(createLut(dir.path(), result), QString());
	EXPECT_EQ(QFileInfo(lutPath(dir.path())).size(), FILE_SIZE);
	EXPECT_FALSE(exists(tmpPath(dir.path())));

	const QByteArray file = readAll(lutPath(dir.path()));
	ASSERT_EQ(file.size(), FILE_SIZE);

	// Limited-range BT.601 without any correction: nominal black and white,
	// and the luma beyond them clamped.
	EXPECT_EQ(entryOf(file, 2, 16, 128, 128), (byte3{ 0, 0, 0 }));
	EXPECT_EQ(entryOf(file, 2, 235, 128, 128), (byte3{ 255, 255, 255 }));
	EXPECT_EQ(entryOf(file, 2, 0, 128, 128), (byte3{ 0, 0, 0 }));
	EXPECT_EQ(entryOf(file, 2, 255, 128, 128), (byte3{ 255, 255, 255 }));
	// Limited-range red (BT.601: Y 81, U 90, V 240) is red.
	const byte3 red = entryOf(file, 2, 81, 90, 240);
	EXPECT_GE(red.x, 253);
	EXPECT_LE(std::max(red.y, red.z), 2);

	const YuvConverter converter;
	std::mt19937 random(27);
	std::vector<byte3> inputs{ { 0, 0, 0 }, { 255, 255, 255 }, { 16, 128, 128 }, { 235, 128, 128 }, { 255, 0, 255 },
		{ 0, 255, 0 } };
	for (int i = 0; i < 300; ++i)
		inputs.push_back({ uint8_t(random()), uint8_t(random()), uint8_t(random()) });
	for (const byte3& in : inputs)
	{
		SCOPED_TRACE(toString(in).toStdString());
		EXPECT_EQ(entryOf(file, 0, in.x, in.y, in.z), scalarTable0(converter, result, in.x, in.y, in.z));
		EXPECT_EQ(entryOf(file, 1, in.x, in.y, in.z), scalarTable1(converter, result, in.x, in.y, in.z));
		EXPECT_EQ(entryOf(file, 2, in.x, in.y, in.z), scalarTable2(converter, result, in.x, in.y, in.z));
	}

	// An NV12 picture of 8 × 4: each 2 × 2 block shares its U and V.
	constexpr int width = 8;
	constexpr int height = 4;
	const uint8_t luma[height][width] = { { 16, 235, 0, 255, 100, 50, 180, 128 }, { 81, 30, 60, 90, 120, 150, 210, 240 },
		{ 16, 235, 40, 200, 70, 140, 20, 250 }, { 128, 128, 64, 192, 5, 245, 33, 99 } };
	const uint8_t chroma[height / 2][width / 2][2] = { { { 128, 128 }, { 90, 240 }, { 240, 110 }, { 60, 60 } },
		{ { 128, 128 }, { 16, 240 }, { 200, 200 }, { 128, 100 } } };
	std::vector<uint8_t> frame;
	for (const auto& row : luma)
		frame.insert(frame.end(), std::begin(row), std::end(row));
	for (const auto& row : chroma)
	{
		for (const auto& uv : row)
			frame.insert(frame.end(), std::begin(uv), std::end(uv));
	}

	for (const int toneMapping : { 0, 1 })
	{
		SCOPED_TRACE(toneMapping == 0 ? "table 2" : "table 1");
		LutLoader loader;
		loader._hdrToneMappingEnabled = toneMapping;
		loader.loadLutFile(nullptr, yuyv, { lutPath(dir.path()) });
		ASSERT_TRUE(loader._lutBufferInit);

		Image<ColorRgb> picture;
		FrameDecoder::processImage(0, 0, 0, 0, frame.data(), nullptr, width, height, width, nv12, loader._lut.data(),
			picture, false, frame.size());
		ASSERT_EQ(picture.width(), unsigned(width));
		ASSERT_EQ(picture.height(), unsigned(height));
		for (int y = 0; y < height; ++y)
		{
			for (int x = 0; x < width; ++x)
			{
				const int u = chroma[y / 2][x / 2][0];
				const int v = chroma[y / 2][x / 2][1];
				const byte3 expected = (toneMapping == 0) ? scalarTable2(converter, result, luma[y][x], u, v)
														  : scalarTable1(converter, result, luma[y][x], u, v);
				EXPECT_EQ(pixelOf(picture, x, y), expected) << x << "," << y;
			}
		}
	}
}

// Every pool size writes the same file; six threads split the 256 V values
// into slices of 43.
TEST(LutFileTest, SameFileWithAnyPoolSize)
{
	QTemporaryDir dir;
	const BestResult result = plainResult(YuvConverter::LIMITED);

	QSet<size_t> hashes;
	for (const int threads : { 1, 3, 8 })
	{
		ASSERT_EQ(createLut(dir.path(), result, threads), QString()) << threads;
		hashes.insert(hashOf(readAll(lutPath(dir.path()))));
	}

	StdoutCapture output;
	ASSERT_EQ(createLut(dir.path(), result, 6), QString());
	const QString printed = output.finish();
	hashes.insert(hashOf(readAll(lutPath(dir.path()))));
	EXPECT_EQ(hashes.size(), 1);

	const QRegularExpression slice(QStringLiteral("Starting LUT creation thread for phase (\\d)\\. V range is \\[ (\\d+), (\\d+)\\)"));
	QStringList expected;
	for (int table = 0; table < 3; ++table)
	{
		for (int start = 0; start < 256; start += 43)
			expected << QStringLiteral("%1:%2-%3").arg(table).arg(start).arg(std::min(start + 43, 256));
	}
	QStringList found;
	for (auto match = slice.globalMatch(printed); match.hasNext();)
	{
		const auto m = match.next();
		found << QStringLiteral("%1:%2-%3").arg(m.captured(1), m.captured(2), m.captured(3));
	}
	found.sort();
	expected.sort();
	EXPECT_EQ(found, expected);
}

// With captured colours, each sample receives the table-1 colours of its top
// captured colours, best score first and each colour once; samples without
// data stay as they were.
TEST(LutFileTest, CorrectedColorsOfCapturedSamples)
{
	QTemporaryDir dir;
	const BestResult result = plainResult(YuvConverter::LIMITED);
	BoardUtils::CapturedColors captured;

	// Red: the rarer of its two captured values is the true red.
	BoardColorSample& red = captured.grid[16][0][0];
	red.setReference({ 255, 0, 0 });
	red.setPosition(16, 0, 0);
	for (int i = 0; i < 5; ++i)
		red.addColor({ 70, 102, 240 });
	for (int i = 0; i < 3; ++i)
		red.addColor({ 63, 102, 240 });
	ASSERT_TRUE(red.computeFinal());

	// Black: three captured values below limited black, all the same colour.
	BoardColorSample& black = captured.grid[0][0][0];
	black.setReference({ 0, 0, 0 });
	black.setPosition(0, 0, 0);
	for (const auto& [y, count] : { std::pair{ 5, 7 }, std::pair{ 8, 6 }, std::pair{ 12, 6 } })
	{
		for (int i = 0; i < count; ++i)
			black.addColor({ uint8_t(y), 128, 128 });
	}
	ASSERT_TRUE(black.computeFinal());
	ASSERT_EQ(black.getTopColors().size(), 3u);

	ASSERT_EQ(createLut(dir.path(), result, 0, &captured), QString());
	const QByteArray file = readAll(lutPath(dir.path()));
	ASSERT_EQ(file.size(), FILE_SIZE);

	const byte3 trueRed = entryOf(file, 1, 63, 102, 240);
	const byte3 brighter = entryOf(file, 1, 70, 102, 240);
	ASSERT_NE(trueRed, brighter);
	ASSERT_LT(red.errorScore(toInt3(trueRed)), red.errorScore(toInt3(brighter)));
	EXPECT_EQ(red.getCorrectedColors(), (std::vector<byte3>{ trueRed, brighter }));
	EXPECT_EQ(black.getCorrectedColors(), (std::vector<byte3>{ { 0, 0, 0 } }));

	for (int r = 0; r < 17; ++r)
	{
		for (int g = 0; g < 17; ++g)
		{
			for (int b = 0; b < 17; ++b)
			{
				if ((r == 16 || r == 0) && g == 0 && b == 0)
					continue;
				EXPECT_TRUE(captured.grid[r][g][b].getCorrectedColors().empty()) << r << " " << g << " " << b;
			}
		}
	}
}

// A failure at any step returns its text, keeps the old LUT and leaves no
// temporary file (a directory in its place stays as it was).
TEST(LutFileTest, FailuresKeepTheOldLut)
{
	const BestResult good = plainResult(YuvConverter::FULL);
	BestResult undetectedRange = good;
	undetectedRange.signal.range = YuvConverter::COLOR_RANGE(0);

	struct Case
	{
		const char* name;
		std::function<void(const QString& dir)> arrange;
		const BestResult* result;
		std::function<QString(const QString& dir)> error;
	};
	const Case cases[] = {
		{ "temporary name taken by a directory",
			[](const QString& dir) {
				QDir(dir).mkpath(QStringLiteral("lut_lin_tables.3d.tmp/inside"));
			},
			&good, [](const QString& dir) { return QStringLiteral("Could not open LUT file for writing: %1").arg(tmpPath(dir)); } },
		{ "file size limit reached by the second table", [](const QString&) {}, &good,
			[](const QString& dir) { return QStringLiteral("Could not write LUT file: %1").arg(tmpPath(dir)); } },
		{ "target is a directory with files",
			[](const QString& dir) {
				QFile::remove(lutPath(dir));
				QDir(dir).mkpath(QStringLiteral("lut_lin_tables.3d/inside"));
			},
			&good, [](const QString& dir) { return QStringLiteral("Could not rename %1 to %2").arg(tmpPath(dir), lutPath(dir)); } },
		{ "result with an undetected range", [](const QString&) {}, &undetectedRange,
			[](const QString&) { return QStringLiteral("Invalid calibration result for the LUT"); } },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QTemporaryDir dir;
		const QByteArray marker = writeMarkerLut(dir.path());
		c.arrange(dir.path());
		const bool tmpWasDirectory = QFileInfo(tmpPath(dir.path())).isDir();
		const bool targetIsDirectory = QFileInfo(lutPath(dir.path())).isDir();

		QString error;
		if (std::string_view(c.name).starts_with("file size"))
		{
			// One and a half tables fit; SIGXFSZ ignored, so the write fails with EFBIG.
			struct rlimit saved = {};
			ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
			struct rlimit limited = saved;
			limited.rlim_cur = rlim_t(TABLE_SIZE + TABLE_SIZE / 2);
			const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
			ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
			error = createLut(dir.path(), *c.result);
			::setrlimit(RLIMIT_FSIZE, &saved);
			std::signal(SIGXFSZ, previousHandler);
		}
		else
		{
			error = createLut(dir.path(), *c.result);
		}

		EXPECT_EQ(error, c.error(dir.path()));
		if (targetIsDirectory)
		{
			EXPECT_TRUE(QFileInfo(lutPath(dir.path()) + QStringLiteral("/inside")).isDir());
		}
		else
		{
			EXPECT_EQ(readAll(lutPath(dir.path())), marker);
		}
		if (tmpWasDirectory)
		{
			EXPECT_TRUE(QFileInfo(tmpPath(dir.path()) + QStringLiteral("/inside")).isDir());
		}
		else
		{
			EXPECT_FALSE(exists(tmpPath(dir.path())));
		}
	}
}

// A stop request ends the work at the next V value: the old LUT stays and the
// temporary file goes.
TEST(LutFileTest, StoppedCreationKeepsTheOldLut)
{
	QTemporaryDir dir;
	const QByteArray marker = writeMarkerLut(dir.path());
	// The default result with two threads takes long enough to be stopped midway.
	const BestResult result = LutCalibrator::defaultLutResult();
	std::atomic<bool> stop{ false };
	QString error;
	std::thread creation([&]() { error = createLut(dir.path(), result, 2, nullptr, &stop); });

	const bool started = waitForPath(tmpPath(dir.path()));
	stop.store(true);
	creation.join();
	ASSERT_TRUE(started);
	EXPECT_EQ(error, QStringLiteral("The LUT creation was stopped"));
	EXPECT_EQ(readAll(lutPath(dir.path())), marker);
	EXPECT_FALSE(exists(tmpPath(dir.path())));
}

// Two writers in one directory at once: the file is wholly one of the two.
TEST(LutFileTest, TwoWritersAtOnce)
{
	QTemporaryDir dir;
	const BestResult full = plainResult(YuvConverter::FULL);
	const BestResult limited = plainResult(YuvConverter::LIMITED);

	ASSERT_EQ(createLut(dir.path(), full, 4), QString());
	const size_t fullHash = hashOf(readAll(lutPath(dir.path())));
	ASSERT_EQ(createLut(dir.path(), limited, 4), QString());
	const size_t limitedHash = hashOf(readAll(lutPath(dir.path())));
	ASSERT_NE(fullHash, limitedHash);

	QString errors[2];
	std::thread first([&]() { errors[0] = createLut(dir.path(), full, 4); });
	std::thread second([&]() { errors[1] = createLut(dir.path(), limited, 4); });
	first.join();
	second.join();

	EXPECT_EQ(errors[0], QString());
	EXPECT_EQ(errors[1], QString());
	const size_t written = hashOf(readAll(lutPath(dir.path())));
	EXPECT_TRUE(written == fullHash || written == limitedHash);
	EXPECT_FALSE(exists(tmpPath(dir.path())));
}
