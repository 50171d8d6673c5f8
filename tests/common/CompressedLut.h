/*
 * Compresses LutLoader::LUT_FILE_SIZE zero bytes into one Zstandard frame, feeding the same block
 * of zeros piece by piece so the full-size table is never held in memory.
 */
#pragma once

// A LUT of zeros, Zstandard-compressed: what "lut-install" downloads.
// Tests that include this link zstd.

#include <utils/LutLoader.h>

#include <QByteArray>

#include <zstd.h>

#include <algorithm>
#include <vector>

namespace testsupport {

inline QByteArray compressedZeroLut()
{
	constexpr qint64 PIECE = 8 * 1024 * 1024;
	const std::vector<char> zeros(PIECE, 0);
	std::vector<char> buffer(ZSTD_CStreamOutSize());
	ZSTD_CCtx* context = ZSTD_createCCtx();
	QByteArray out;
	for (qint64 offset = 0; offset < LutLoader::LUT_FILE_SIZE; offset += PIECE)
	{
		const qint64 length = std::min(PIECE, LutLoader::LUT_FILE_SIZE - offset);
		const bool last = offset + length >= LutLoader::LUT_FILE_SIZE;
		ZSTD_inBuffer input{ zeros.data(), size_t(length), 0 };
		size_t left = 0;
		// ZSTD_compressStream2 returns the bytes still to be flushed, so the last piece loops
		// until that is zero and the frame is closed; earlier pieces only need their input
		// consumed.
		do
		{
			ZSTD_outBuffer output{ buffer.data(), buffer.size(), 0 };
			left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			out.append(buffer.data(), qsizetype(output.pos));
		} while (!ZSTD_isError(left) && (last ? left != 0 : input.pos < input.size));
	}
	ZSTD_freeCCtx(context);
	return out;
}

} // namespace testsupport
