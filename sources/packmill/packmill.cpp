#include <packmill/packmill.h>

const char* DecompressZSTD(size_t, const uint8_t*, uint8_t*, int, int)
{
	return "Error during decompression";
}

const char* DecompressZSTD(size_t, const uint8_t*, const char*)
{
	return "Error during decompression";
}
