#pragma once

// The exported functions of the packmill Zstandard decompression library.
//
// Both forms return nullptr on success or a static error text that the caller never frees.

#include <cstddef>
#include <cstdint>

#if defined(PACKMILL_BUILD)
#define PACKMILL_EXPORT __attribute__((visibility("default")))
#else
#define PACKMILL_EXPORT
#endif

// Decompresses `in` chunk by chunk into `out` (room for `chunk` bytes), each pass overwriting
// the previous one, until the piece covering `offset` is there: on success `out` holds bytes
// [k * chunk, (k + 1) * chunk) of the decompressed data with k = offset / chunk.
// A negative offset decompresses nothing. Data that ends before that piece, or whose
// pieces are not whole chunks, gives "Error during decompression".
PACKMILL_EXPORT const char* DecompressZSTD(size_t inSize, const uint8_t* in, uint8_t* out, int offset, int chunk);

// Decompresses `in` into the file `path` (8-bit file name) in whole 24 MiB chunks, at most seven.
// The data goes to a temporary file beside `path` that replaces it only when everything was
// written and closed; on any failure no new file is left behind and an existing `path` keeps
// its old content. Texts: "Could not open file for writing", "Could not allocate buffer",
// "ZSTD_createDCtx() failed!", "Error during decompression", "Could not write file".
PACKMILL_EXPORT const char* DecompressZSTD(size_t inSize, const uint8_t* in, const char* path);
