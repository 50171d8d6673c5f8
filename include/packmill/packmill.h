#pragma once

// The exported functions of the packmill decompression library.

#if defined(PACKMILL_BUILD)
#define PACKMILL_EXPORT __attribute__((visibility("default")))
#else
#define PACKMILL_EXPORT
#endif

PACKMILL_EXPORT const char* packmillVersion();
