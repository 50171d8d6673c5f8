#include <gtest/gtest.h>

#include <utils/Logger.h>
#include <utils/LutLoader.h>

#include <QDir>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <zstd.h>

#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr qint64 TABLE = LutLoader::LUT_TABLE_SIZE;
constexpr qint64 FILE_SIZE = LutLoader::LUT_FILE_SIZE;
const QString LUT_NAME = QStringLiteral("lut_lin_tables.3d");

// Collects what a logger prints.
class LogSpy
{
public:
	explicit LogSpy(Logger* log)
	{
		_connection = QObject::connect(log, &Logger::newLogMessage, log,
			[this](const Logger::T_LOG_MESSAGE& message) {
				std::lock_guard<std::mutex> lock(_mutex);
				_lines << message.message;
			},
			Qt::DirectConnection);
	}
	~LogSpy() { QObject::disconnect(_connection); }
	QStringList lines() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lines;
	}

private:
	mutable std::mutex _mutex;
	QStringList _lines;
	QMetaObject::Connection _connection;
};

size_t hashOf(const uint8_t* data, size_t size)
{
	return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool writeFile(const QString& path, const void* data, qint64 size)
{
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(static_cast<const char*>(data), size) == size;
}

// A Zstandard stream fed piece by piece.
class Compressor
{
public:
	Compressor() { ZSTD_CCtx_setParameter(_context, ZSTD_c_compressionLevel, 1); }
	~Compressor() { ZSTD_freeCCtx(_context); }

	void add(const uint8_t* data, size_t size, bool last)
	{
		ZSTD_inBuffer input{ data, size, 0 };
		std::vector<uint8_t> chunk(ZSTD_CStreamOutSize());
		for (;;)
		{
			ZSTD_outBuffer output{ chunk.data(), chunk.size(), 0 };
			const size_t left = ZSTD_compressStream2(_context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			EXPECT_FALSE(ZSTD_isError(left));
			bytes.insert(bytes.end(), chunk.data(), chunk.data() + output.pos);
			if (ZSTD_isError(left) || (last ? left == 0 : input.pos == input.size))
				break;
		}
	}

	std::vector<uint8_t> bytes;

private:
	ZSTD_CCtx* _context = ZSTD_createCCtx();
};

// The LUT files every test reads, made once per test program:
//   plain/      the plain file, and beside it a .zst of only two tables (the plain one must win)
//   packed/     only the compressed form of the whole file
//   twoTables/  a .zst whose stream ends after table 1
//   short/      a plain file one byte short
//   cut/        the compressed whole file cut in half
//   garbage/    random bytes as .zst
//   huge/       a .zst far larger than any LUT could compress to
// Each table is zero but for a 4 KiB marker block every 256 KiB and at its
// end, whose value depends on the position and the table index: a table read
// from the wrong place or only in part has another hash. The plain file is
// written sparse and the compressed forms stay small, so the files are quick
// to make.
struct LutFiles
{
	static constexpr size_t BLOCK = 4096;
	static constexpr size_t MARKER_STEP = 256 * 1024;

	QTemporaryDir dir;
	size_t tableHash[3] = {};

	QString path(const char* folder) const { return dir.path() + "/" + folder + "/" + LUT_NAME; }

	static std::vector<size_t> markerOffsets()
	{
		std::vector<size_t> offsets;
		for (size_t at = 0; at < size_t(TABLE); at += MARKER_STEP)
			offsets.push_back(at);
		offsets.push_back(size_t(TABLE) - BLOCK);
		return offsets;
	}

	static uint8_t markerValue(size_t offset, int table) { return uint8_t(offset / MARKER_STEP * 37 + size_t(table) * 85 + 1); }

	LutFiles()
	{
		for (const char* folder : { "plain", "packed", "twoTables", "short", "cut", "garbage", "huge", "user" })
			QDir(dir.path()).mkdir(folder);

		QFile plain(path("plain"));
		EXPECT_TRUE(plain.open(QIODevice::WriteOnly));
		Compressor whole, two;
		std::vector<uint8_t> table(static_cast<size_t>(TABLE));
		for (int t = 0; t < 3; ++t)
		{
			std::fill(table.begin(), table.end(), 0);
			for (size_t at : markerOffsets())
			{
				std::memset(table.data() + at, markerValue(at, t), BLOCK);
				EXPECT_TRUE(plain.seek(t * TABLE + qint64(at)));
				EXPECT_EQ(plain.write(reinterpret_cast<const char*>(table.data() + at), BLOCK), qint64(BLOCK));
			}
			tableHash[t] = hashOf(table.data(), table.size());
			whole.add(table.data(), table.size(), t == 2);
			if (t < 2)
				two.add(table.data(), table.size(), t == 1);
		}
		EXPECT_TRUE(plain.resize(FILE_SIZE));
		plain.close();

		EXPECT_TRUE(writeFile(path("packed") + ".zst", whole.bytes.data(), qint64(whole.bytes.size())));
		EXPECT_TRUE(writeFile(path("cut") + ".zst", whole.bytes.data(), qint64(whole.bytes.size() / 2)));
		EXPECT_TRUE(writeFile(path("twoTables") + ".zst", two.bytes.data(), qint64(two.bytes.size())));
		EXPECT_TRUE(writeFile(path("plain") + ".zst", two.bytes.data(), qint64(two.bytes.size())));

		std::mt19937 random(4242);
		std::vector<uint8_t> noise(1 << 16);
		for (auto& b : noise)
			b = uint8_t(random());
		EXPECT_TRUE(writeFile(path("garbage") + ".zst", noise.data(), qint64(noise.size())));

		// Sparse files: their content is never read.
		QFile shortFile(path("short"));
		EXPECT_TRUE(shortFile.open(QIODevice::WriteOnly) && shortFile.resize(FILE_SIZE - 1));
		QFile hugeFile(path("huge") + ".zst");
		EXPECT_TRUE(hugeFile.open(QIODevice::WriteOnly) && hugeFile.resize(2 * FILE_SIZE));
	}
};

class LutLoaderTest : public ::testing::Test
{
public:
	static void SetUpTestSuite()
	{
		if (!s_files)
			s_files = new LutFiles();
	}

protected:
	static const LutFiles& files() { return *s_files; }

	static bool holdsTable(const LutLoader& loader, int table)
	{
		return loader._lut.size() == LutLoader::LUT_BUFFER_SIZE
			&& hashOf(loader._lut.data(), size_t(TABLE)) == files().tableHash[table];
	}

	Logger* log = Logger::getInstance(QStringLiteral("LUTLOADERTEST"), Logger::DEBUG);

private:
	static inline LutFiles* s_files = nullptr;
};

struct TableCase
{
	const char* folder;
	VideoPixelFormat format;
	int mode;
	int table;
};

} // namespace

// YUV input takes table 2 without tone mapping and table 1 with it; RGB input
// takes table 0; plain and compressed files alike.
TEST_F(LutLoaderTest, TableChosenPerFormatAndMode)
{
	const TableCase cases[] = {
		{ "plain", yuyv, 0, 2 },
		{ "plain", yuyv, 1, 1 },
		{ "plain", yuyv, 2, 1 },
		{ "plain", rgb24, 1, 0 },
		{ "plain", rgb24, 2, 0 },
		{ "packed", yuyv, 0, 2 },
		{ "packed", yuyv, 1, 1 },
		{ "packed", rgb24, 1, 0 },
	};
	const char* names[] = { "Index 0 for HDR RGB", "Index 1 for HDR YUV", "Index 2 for YUV" };

	LutLoader loader;
	for (const TableCase& c : cases)
	{
		LogSpy spy(log);
		loader._hdrToneMappingEnabled = c.mode;
		loader.loadLutFile(log, c.format, { files().path(c.folder) });

		const QString what = QStringLiteral("%1 format %2 mode %3").arg(c.folder).arg(int(c.format)).arg(c.mode);
		EXPECT_TRUE(loader._lutBufferInit) << what.toStdString();
		EXPECT_TRUE(holdsTable(loader, c.table)) << what.toStdString();
		EXPECT_TRUE(spy.lines().contains(QString::fromUtf8(names[c.table]))) << what.toStdString();
		EXPECT_TRUE(spy.lines().contains(QStringLiteral("Found and loaded LUT: '%1'").arg(files().path(c.folder))))
			<< spy.lines().join(" | ").toStdString();
	}
}

// The user path comes first; only the program directory holds the LUT, and
// only compressed: one warning, then table 2 out of the .zst.
TEST_F(LutLoaderTest, CompressedFileFoundAfterTheUserPath)
{
	LutLoader loader;
	LogSpy spy(log);
	const QString user = files().path("user");
	const QString program = files().path("packed");
	loader.loadLutFile(log, yuyv, { user, program });

	EXPECT_TRUE(loader._lutBufferInit);
	EXPECT_TRUE(holdsTable(loader, 2));
	const QStringList lines = spy.lines();
	EXPECT_EQ(lines.filter(QStringLiteral("LUT file is not found here")), QStringList{ QStringLiteral("LUT file is not found here: %1").arg(user) });
	EXPECT_TRUE(lines.contains(QStringLiteral("LUT file found: %1.zst (compressed)").arg(program)));
	EXPECT_EQ(lines.filter(QStringLiteral("Decompression took ")).size(), 1);
	EXPECT_TRUE(lines.contains(QStringLiteral("Found and loaded LUT: '%1'").arg(program))) << lines.join(" | ").toStdString();
}

TEST_F(LutLoaderTest, RgbWithoutToneMappingNeedsNoTable)
{
	LutLoader loader;
	loader._lutBufferInit = true;
	LogSpy spy(log);
	loader.loadLutFile(log, rgb24, { files().path("plain") });
	EXPECT_FALSE(loader._lutBufferInit);
	EXPECT_EQ(loader._lut.size(), 0u);
	EXPECT_TRUE(spy.lines().isEmpty()) << spy.lines().join(" | ").toStdString();
}

struct Refusal
{
	const char* name;
	VideoPixelFormat format;
	int mode;
	QStringList candidates;
	QString message;
};

// Every refusal leaves the loaded flag false, also after an earlier success.
TEST_F(LutLoaderTest, RefusedFilesAndFormats)
{
	const Refusal refusals[] = {
		{ "one byte short", yuyv, 0, { files().path("short") },
			QStringLiteral("LUT file has invalid length: 150994943 vs 150994944 => %1").arg(files().path("short")) },
		{ "stream ends before table 2", yuyv, 0, { files().path("twoTables") },
			QStringLiteral("Error while decompressing LUT: Error during decompression") },
		{ "compressed file cut in half", yuyv, 0, { files().path("cut") }, QStringLiteral("Error reading LUT file %1").arg(files().path("cut")) },
		{ "random bytes", rgb24, 1, { files().path("garbage") }, QStringLiteral("Error while decompressing LUT: ") },
		{ "compressed file too large", yuyv, 1, { files().path("huge") }, QStringLiteral("Compressed LUT file has invalid length") },
		{ "no file anywhere", yuyv, 0, { files().path("user"), files().path("user") + "2" },
			QStringLiteral("Could not find any required LUT file") },
		{ "p010", p010, 1, { files().path("plain") }, QStringLiteral("Unsupported mode for loading LUT table: p010") },
		{ "unknown format", NO_CHANGE, 1, { files().path("plain") }, QStringLiteral("Unsupported mode for loading LUT table: NO_CHANGE") },
	};

	LutLoader loader;
	for (const Refusal& r : refusals)
	{
		loader._hdrToneMappingEnabled = 1;
		loader.loadLutFile(log, yuyv, { files().path("plain") });
		ASSERT_TRUE(loader._lutBufferInit) << r.name;

		LogSpy spy(log);
		loader._hdrToneMappingEnabled = r.mode;
		loader.loadLutFile(log, r.format, r.candidates);
		EXPECT_FALSE(loader._lutBufferInit) << r.name;
		bool found = false;
		for (const QString& line : spy.lines())
			found = found || line.startsWith(r.message);
		EXPECT_TRUE(found) << r.name << ": " << spy.lines().join(" | ").toStdString();
	}

	// A stream of two tables still serves table 1.
	loader._hdrToneMappingEnabled = 1;
	loader.loadLutFile(log, yuyv, { files().path("twoTables") });
	EXPECT_TRUE(loader._lutBufferInit);
	EXPECT_TRUE(holdsTable(loader, 1));
}

// Without a logger the results are the same.
TEST_F(LutLoaderTest, SilentWithoutLogger)
{
	LutLoader loader;
	loader.loadLutFile(nullptr, yuyv, { files().path("user"), files().path("plain") });
	EXPECT_TRUE(loader._lutBufferInit);
	EXPECT_TRUE(holdsTable(loader, 2));

	loader.loadLutFile(nullptr, yuyv, { files().path("short") });
	EXPECT_FALSE(loader._lutBufferInit);
	loader.loadLutFile(nullptr, p010, { files().path("plain") });
	EXPECT_FALSE(loader._lutBufferInit);
}
