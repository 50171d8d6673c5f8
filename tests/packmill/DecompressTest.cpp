/*
 * Tests the two forms of DecompressZSTD, which return nullptr on success and an error text
 * otherwise. One form copies a single fixed-size piece of the decoded data, chosen by an offset,
 * into a buffer; the other writes the whole decoded data to a file in chunks of 24 MiB. The inputs
 * are compressed in the tests themselves from a predictable byte pattern, so any piece can be
 * compared with what it must hold. Damaged, cut or oversized input has to end in the known error
 * text, and a failed file write must leave the directory as it was.
 */
#include <gtest/gtest.h>

#include <packmill/packmill.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <zstd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t MiB = 1024 * 1024;
// The unit the file form works in: decoded data has to be a whole number of these, seven at the
// most.
constexpr size_t FILE_CHUNK = 24 * MiB;

// Compared word for word with the returned text, so a change of wording in the library has to be
// made here too.
const std::string DECOMPRESSION_ERROR = "Error during decompression";
const std::string OPEN_ERROR = "Could not open file for writing";

// Bytes 0, 1, 2, ... (mod 251): every piece of the data is told apart.
Bytes counting(size_t size, size_t start = 0)
{
	// 251 is prime, so pieces of 16 or 1024 bytes do not line up with the pattern. The piece at
	// 3072 starts with 3072 mod 251 = 60; counting mod 256 would make it equal to the piece at 0.
	Bytes data(size);
	for (size_t i = 0; i < size; ++i)
		data[i] = uint8_t((start + i) % 251);
	return data;
}

// Makes a single complete frame. With the checksum, damage to the content can be noticed at the
// frame's end.
Bytes compress(const Bytes& data, bool checksum = false)
{
	ZSTD_CCtx* context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
	ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
	// The bound covers the worst case, so one call is enough; the buffer is cut to the real size
	// afterwards.
	Bytes out(ZSTD_compressBound(data.size()));
	const size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
	ZSTD_freeCCtx(context);
	EXPECT_FALSE(ZSTD_isError(size));
	out.resize(size);
	return out;
}

// One frame of `size` bytes of counting data, compressed block by block so
// that large test data never has to be held uncompressed.
Bytes compressLarge(size_t size)
{
	ZSTD_CCtx* context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
	// Has to match the bytes fed in below exactly, or zstd refuses to finish the frame.
	ZSTD_CCtx_setPledgedSrcSize(context, size);
	// The same block is fed again and again, so the pattern restarts at each MiB: the byte at
	// 1048576 is 0, not 149 as in one long count.
	const Bytes block = counting(MiB);
	Bytes out;
	Bytes buffer(ZSTD_CStreamOutSize());
	size_t done = 0;
	while (done < size)
	{
		const size_t take = std::min(block.size(), size - done);
		done += take;
		ZSTD_inBuffer input{ block.data(), take, 0 };
		// Only the last block ends the frame; ending earlier ones would produce several frames.
		const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
		size_t remaining;
		do
		{
			ZSTD_outBuffer output{ buffer.data(), buffer.size(), 0 };
			remaining = ZSTD_compressStream2(context, &output, &input, mode);
			EXPECT_FALSE(ZSTD_isError(remaining));
			out.insert(out.end(), buffer.begin(), buffer.begin() + output.pos);
		} while (mode == ZSTD_e_end ? remaining != 0 : input.pos < input.size);
	}
	ZSTD_freeCCtx(context);
	return out;
}

// Makes results comparable as text: two char pointers would be compared by address, and a null
// pointer cannot become a std::string.
std::string text(const char* result)
{
	return result == nullptr ? std::string("success") : std::string(result);
}

// ------------------------------------------------------------ into memory

TEST(DecompressToMemory, ReturnsThePieceHoldingTheOffset)
{
	const Bytes data = counting(48);
	const Bytes compressed = compress(data, true);

	struct Case
	{
		int offset;
		size_t firstByte; // start of the expected piece
	};
	// The offset is rounded down to a multiple of the piece size: 20 / 16 = 1, so the piece starts
	// at 16. Both ends of each piece are covered.
	const Case cases[] = { { 0, 0 }, { 15, 0 }, { 16, 16 }, { 20, 16 }, { 31, 16 }, { 32, 32 }, { 47, 32 } };

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.offset);
		// 0xEE is 238, which does not occur in the 48 bytes of data, so a byte left unwritten
		// stands out.
		Bytes out(16, 0xEE);
		EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), c.offset, 16)), "success");
		EXPECT_EQ(out, Bytes(data.begin() + c.firstByte, data.begin() + c.firstByte + 16));
	}
}

TEST(DecompressToMemory, NegativeOffsetDecodesNothing)
{
	const Bytes compressed = compress(counting(48));
	Bytes out(16, 0xEE);
	// Counts as success although nothing is written; a caller cannot tell from the result that the
	// buffer is unchanged.
	EXPECT_EQ(DecompressZSTD(compressed.size(), compressed.data(), out.data(), -1, 16), nullptr);
	EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(DecompressToMemory, FailsWhenTheDataEndsBeforeTheRequestedPiece)
{
	// 48 bytes hold three pieces of 16; a fourth or later is not there, and
	// an earlier piece must never be passed off as the one asked for.
	const Bytes compressed = compress(counting(48));
	// 48 is the first offset past the end and 63 the last one of the missing fourth piece; 64 and
	// 1000 lie further out.
	for (int offset : { 48, 63, 64, 1000 })
	{
		SCOPED_TRACE(offset);
		Bytes out(16);
		EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), offset, 16)), DECOMPRESSION_ERROR);
	}

	Bytes out(16);
	// No input at all holds no piece, so this is an error here, while the file form accepts the
	// same input.
	EXPECT_EQ(text(DecompressZSTD(0, nullptr, out.data(), 0, 16)), DECOMPRESSION_ERROR);
}

TEST(DecompressToMemory, ShortLastPieceFailsOnlyWhenReached)
{
	// 40 bytes make two full pieces and a rest of 8. The rest does no harm to a request for the
	// second piece and fails one for the third.
	const Bytes data = counting(40);
	const Bytes compressed = compress(data);
	Bytes out(16);

	EXPECT_EQ(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 16, 16), nullptr);
	EXPECT_EQ(out, Bytes(data.begin() + 16, data.begin() + 32));
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 32, 16)), DECOMPRESSION_ERROR);
}

TEST(DecompressToMemory, PiecesMaySpanSeveralFrames)
{
	// Two frames of 24 bytes: the piece at 16 takes 8 bytes from each.
	const Bytes first = counting(24, 0);
	// Carries on the count where the first frame stops, so both frames decode to the same bytes as
	// counting(48).
	const Bytes second = counting(24, 24);
	Bytes compressed = compress(first);
	const Bytes tail = compress(second);
	compressed.insert(compressed.end(), tail.begin(), tail.end());

	Bytes out(16);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 20, 16)), "success");
	EXPECT_EQ(out, counting(16, 16));
	// Offset 40 selects bytes 32 to 47, which lie wholly in the second frame: the first has to be
	// decoded and passed over.
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 40, 16)), "success");
	EXPECT_EQ(out, counting(16, 32));
}

TEST(DecompressToMemory, RefusesUnusableArguments)
{
	const Bytes compressed = compress(counting(48));
	Bytes out(16);
	// A piece size of zero or less, a missing buffer, and a missing input with a size above zero
	// are each turned down with the ordinary error.
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 0, 0)), DECOMPRESSION_ERROR);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), out.data(), 0, -16)), DECOMPRESSION_ERROR);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), nullptr, 0, 16)), DECOMPRESSION_ERROR);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), nullptr, out.data(), 0, 16)), DECOMPRESSION_ERROR);
}

TEST(DecompressToMemory, TruncatedDataNeverYieldsWrongBytes)
{
	// Cut the stream at every length: the last piece either comes out right
	// (only the checksum was cut) or the call fails.
	const Bytes data = counting(4096);
	const Bytes compressed = compress(data, true);
	// The last 1024 of 4096 bytes, which is the piece at offset 3072 requested below; reaching it
	// takes all the content.
	const Bytes expected(data.end() - 1024, data.end());

	for (size_t cut = 0; cut < compressed.size(); ++cut)
	{
		SCOPED_TRACE(cut);
		Bytes out(1024);
		const char* result = DecompressZSTD(cut, compressed.data(), out.data(), 3072, 1024);
		if (result == nullptr)
			EXPECT_EQ(out, expected);
		else
			EXPECT_EQ(std::string(result), DECOMPRESSION_ERROR);
	}
}

TEST(DecompressToMemory, RandomAndDamagedInputFailsCleanly)
{
	// A fixed seed, so every run tries the same inputs and a failure can be repeated.
	std::mt19937 random(20240611);
	const Bytes compressed = compress(counting(4096), true);

	for (int round = 0; round < 400; ++round)
	{
		Bytes input;
		// Even rounds use pure noise of 0 to 511 bytes; odd rounds change up to four bytes of a
		// valid frame, which gets further into the decoder.
		if (round % 2 == 0)
		{
			input.resize(random() % 512);
			for (uint8_t& byte : input)
				byte = uint8_t(random());
		}
		else
		{
			input = compressed;
			for (int flips = 1 + int(random() % 4); flips > 0; --flips)
				input[random() % input.size()] ^= uint8_t(1 + random() % 255);
		}

		Bytes out(1024);
		const char* result = DecompressZSTD(input.size(), input.data(), out.data(), int(random() % 4096), 1024);
		// Success is let through, since two changes can hit the same byte and cancel out. What is
		// required is that the call returns, and with no other error text.
		if (result != nullptr)
		{
			EXPECT_EQ(std::string(result), DECOMPRESSION_ERROR);
		}
	}
}

// -------------------------------------------------------------- into a file

class DecompressToFile : public ::testing::Test
{
protected:
	std::string path(const char* name) const { return QDir(_dir.path()).filePath(name).toStdString(); }

	// Gives an empty result for a missing file as well as for an empty one, so tests that care
	// about the difference ask QFile::exists.
	static Bytes readFile(const std::string& name)
	{
		QFile file(QString::fromStdString(name));
		if (!file.open(QIODevice::ReadOnly))
			return {};
		const QByteArray all = file.readAll();
		return Bytes(all.begin(), all.end());
	}

	// Only the named files: no temporary file is ever left behind.
	QStringList entries() const { return QDir(_dir.path()).entryList(QDir::Files | QDir::Hidden); }

	// Created anew for each test and deleted with it, so entries() sees just what that test
	// produced.
	QTemporaryDir _dir;
};

TEST_F(DecompressToFile, WritesWholeChunksAndRefusesAPartialOne)
{
	const std::string target = path("table.bin");

	const Bytes two = compressLarge(2 * FILE_CHUNK);
	EXPECT_EQ(DecompressZSTD(two.size(), two.data(), target.c_str()), nullptr);
	const Bytes written = readFile(target);
	// Must hold before the comparison below, which reads the first MiB without a check of its own.
	ASSERT_EQ(written.size(), 2 * FILE_CHUNK);
	EXPECT_TRUE(std::equal(written.begin(), written.begin() + MiB, counting(MiB).begin()));
	EXPECT_EQ(entries(), QStringList{ "table.bin" });

	const std::string other = path("other.bin");
	// 40 MiB is one whole chunk and 16 MiB more. The whole chunk is not kept either: no file
	// appears.
	const Bytes forty = compressLarge(40 * MiB);
	EXPECT_EQ(text(DecompressZSTD(forty.size(), forty.data(), other.c_str())), DECOMPRESSION_ERROR);
	EXPECT_FALSE(QFile::exists(QString::fromStdString(other)));
	EXPECT_EQ(entries(), QStringList{ "table.bin" });
}

TEST_F(DecompressToFile, AcceptsAtMostSevenChunks)
{
	const std::string target = path("lut.bin");

	const Bytes seven = compressLarge(7 * FILE_CHUNK);
	EXPECT_EQ(DecompressZSTD(seven.size(), seven.data(), target.c_str()), nullptr);
	EXPECT_EQ(QFile(QString::fromStdString(target)).size(), qint64(7 * FILE_CHUNK));

	const std::string over = path("over.bin");
	// 8 * 24 = 192 MiB, one chunk above the limit of 168 MiB, and otherwise valid.
	const Bytes eight = compressLarge(8 * FILE_CHUNK);
	EXPECT_EQ(text(DecompressZSTD(eight.size(), eight.data(), over.c_str())), DECOMPRESSION_ERROR);
	EXPECT_FALSE(QFile::exists(QString::fromStdString(over)));
}

TEST_F(DecompressToFile, EmptyInputGivesAnEmptyFile)
{
	const std::string target = path("empty.bin");
	EXPECT_EQ(DecompressZSTD(0, nullptr, target.c_str()), nullptr);
	EXPECT_TRUE(QFile::exists(QString::fromStdString(target)));
	EXPECT_EQ(QFile(QString::fromStdString(target)).size(), 0);
}

// The target may be replaced only after everything has been decoded. The cut stream is valid up to
// its missing end, so an error can come after much output has already been produced.
TEST_F(DecompressToFile, FailureKeepsTheOldFileAndLeavesNothingElse)
{
	const std::string target = path("lut.bin");
	{
		QFile file(QString::fromStdString(target));
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
		file.write("previous table");
	}

	Bytes truncated = compressLarge(2 * FILE_CHUNK);
	truncated.resize(truncated.size() - 64);
	Bytes garbage(1000);
	std::mt19937 random(7);
	for (uint8_t& byte : garbage)
		byte = uint8_t(random());

	for (const Bytes* input : { &truncated, &garbage })
	{
		EXPECT_EQ(text(DecompressZSTD(input->size(), input->data(), target.c_str())), DECOMPRESSION_ERROR);
		// The old content has to survive both failures byte for byte.
		EXPECT_EQ(readFile(target), Bytes({ 'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 't', 'a', 'b', 'l', 'e' }));
		EXPECT_EQ(entries(), QStringList{ "lut.bin" });
	}
}

TEST_F(DecompressToFile, UnwritablePathIsReported)
{
	// Valid data of exactly one chunk, so the path is the one thing that can fail.
	const Bytes compressed = compressLarge(FILE_CHUNK);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), path("missing/lut.bin").c_str())), OPEN_ERROR);
	EXPECT_EQ(text(DecompressZSTD(compressed.size(), compressed.data(), nullptr)), OPEN_ERROR);
	EXPECT_TRUE(entries().isEmpty());
}

TEST_F(DecompressToFile, WriteFailureIsAnErrorAndLeavesNoFile)
{
	// A file size limit makes the second chunk's write fail (EFBIG instead of
	// the signal, which is ignored for the duration).
	const Bytes compressed = compressLarge(2 * FILE_CHUNK);
	const std::string target = path("lut.bin");

	rlimit previous{};
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
	auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
	rlimit limited = previous;
	// 25 MiB: the first chunk of 24 MiB fits, the second crosses the limit after 1 MiB. Only the
	// soft limit is lowered, so it can be raised again without special rights.
	limited.rlim_cur = FILE_CHUNK + MiB;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

	const char* result = DecompressZSTD(compressed.size(), compressed.data(), target.c_str());

	// The limit and the signal handler apply to the whole process, so both are put back before any
	// check, and no assertion stands between the call and this point.
	setrlimit(RLIMIT_FSIZE, &previous);
	std::signal(SIGXFSZ, previousHandler);

	EXPECT_EQ(text(result), "Could not write file");
	EXPECT_TRUE(entries().isEmpty());
}

} // namespace
