#include <packmill/packmill.h>

#include "OutputFile.h"

#include <zstd.h>

#include <memory>
#include <new>

namespace {

constexpr const char* CONTEXT_FAILED = "ZSTD_createDCtx() failed!";
constexpr const char* DECOMPRESSION_FAILED = "Error during decompression";
constexpr const char* OPEN_FAILED = "Could not open file for writing";
constexpr const char* ALLOCATION_FAILED = "Could not allocate buffer";
constexpr const char* WRITE_FAILED = "Could not write file";

// The file form writes whole chunks of this size, and at most seven of them:
// the budget is tested before each write and refuses only once it is negative.
constexpr size_t FILE_CHUNK = 0x1800000;
constexpr int64_t FILE_BUDGET = 0x9000000;

struct ContextDeleter
{
	void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using Context = std::unique_ptr<ZSTD_DCtx, ContextDeleter>;

// The compressed input and how far the decoder has got through it.
struct Source
{
	ZSTD_inBuffer input;
	// The decoder's last hint: 0 once a frame is fully decoded and flushed.
	size_t pending = 0;

	bool finished() const { return input.pos == input.size && pending == 0; }
};

// Fills `out` as far as the data allows. One call of the decoder stops at the
// end of each frame, so it is called again until the buffer is full, all data
// is decoded and flushed, or it makes no more progress (the data ends inside
// a frame). Returns the number of bytes produced, or -1 for damaged data.
int64_t fill(ZSTD_DCtx* context, Source& source, uint8_t* out, size_t capacity)
{
	ZSTD_outBuffer output{ out, capacity, 0 };
	while (output.pos < output.size && !source.finished())
	{
		const size_t inputBefore = source.input.pos;
		const size_t outputBefore = output.pos;

		const size_t result = ZSTD_decompressStream(context, &output, &source.input);
		if (ZSTD_isError(result))
			return -1;
		source.pending = result;

		if (source.input.pos == inputBefore && output.pos == outputBefore)
			break;
	}
	return static_cast<int64_t>(output.pos);
}

} // namespace

const char* DecompressZSTD(size_t inSize, const uint8_t* in, uint8_t* out, int offset, int chunk)
{
	Context context(ZSTD_createDCtx());
	if (!context)
		return CONTEXT_FAILED;

	if (offset < 0)
		return nullptr;

	if (chunk <= 0 || out == nullptr || (in == nullptr && inSize > 0))
		return DECOMPRESSION_FAILED;

	Source source{ ZSTD_inBuffer{ in, inSize, 0 } };
	int64_t decoded = 0;

	// Each pass overwrites the previous one. Data that ends before the piece
	// holding `offset` leaves a short (or empty) pass and fails, so the caller
	// never gets an earlier piece in place of the one it asked for.
	for (;;)
	{
		if (fill(context.get(), source, out, static_cast<size_t>(chunk)) != chunk)
			return DECOMPRESSION_FAILED;

		decoded += chunk;
		if (decoded > offset)
			return nullptr;
	}
}

const char* DecompressZSTD(size_t inSize, const uint8_t* in, const char* path)
{
	if (path == nullptr)
		return OPEN_FAILED;

	OutputFile file(path);
	if (!file.open())
		return OPEN_FAILED;

	// Any return before commit() leaves no file behind (the destructor
	// discards it) and the previous target untouched.
	std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[FILE_CHUNK]);
	if (!buffer)
		return ALLOCATION_FAILED;

	Context context(ZSTD_createDCtx());
	if (!context)
		return CONTEXT_FAILED;

	if (inSize > 0)
	{
		if (in == nullptr)
			return DECOMPRESSION_FAILED;

		Source source{ ZSTD_inBuffer{ in, inSize, 0 } };
		int64_t budget = FILE_BUDGET;
		do
		{
			if (fill(context.get(), source, buffer.get(), FILE_CHUNK) != static_cast<int64_t>(FILE_CHUNK) || budget < 0)
				return DECOMPRESSION_FAILED;

			if (!file.write(buffer.get(), FILE_CHUNK))
				return WRITE_FAILED;
			budget -= static_cast<int64_t>(FILE_CHUNK);
		} while (!source.finished());
	}

	if (!file.commit())
		return WRITE_FAILED;
	return nullptr;
}
