#pragma once

// Finds the LUT file ("lut_lin_tables.3d", plain or as ".zst") and loads the
// one table the current input needs. A plain base class of the grabbers and
// of the flatbuffers image server, which read its three members directly.
//
// The file holds three tables of 256 × 256 × 256 RGB entries back to back:
//   0: RGB input with HDR tone mapping
//   1: YUV input with HDR tone mapping
//   2: YUV input without tone mapping
//
// The loader runs in its owner's thread; the decoders read the buffer without
// a lock, so owners load only while no decoder can be reading it.

#include <utils/MemoryBuffer.h>
#include <utils/VideoPixelFormat.h>

#include <QList>
#include <QString>

#include <cstdint>

class Logger;
class QFile;

class LutLoader
{
public:
	static constexpr qint64 LUT_TABLE_SIZE = 50331648;
	static constexpr qint64 LUT_FILE_SIZE = 3 * LUT_TABLE_SIZE;
	// One table and 64 bytes that 4-byte reads of the last entry may touch.
	static constexpr size_t LUT_BUFFER_SIZE = size_t(LUT_TABLE_SIZE) + 64;
	// A compressed LUT larger than this cannot hold the three tables
	// (Zstandard adds well under 1% to incompressible data): it is refused
	// before it is read, and a download stops once it grows beyond it.
	static constexpr qint64 MAX_COMPRESSED_SIZE = LUT_FILE_SIZE + LUT_FILE_SIZE / 64 + (1 << 20);

	LutLoader() = default;
	virtual ~LutLoader() = default;

	LutLoader(const LutLoader&) = delete;
	LutLoader& operator=(const LutLoader&) = delete;

	// Loads the table for `pixelFormat` (yuyv for every YUV input, rgb24 for
	// every RGB input) and the current tone-mapping mode from the first of
	// `files` (full paths, each also tried with ".zst") that exists. The
	// outcome is _lutBufferInit. A null logger loads silently.
	void loadLutFile(Logger* log, VideoPixelFormat pixelFormat, const QList<QString>& files);

	// HDR tone-mapping mode: 0 off, 1 full screen, 2 border mode.
	int _hdrToneMappingEnabled = 0;
	// True only after a complete table was read into _lut.
	bool _lutBufferInit = false;
	// LUT_BUFFER_SIZE bytes once a load got that far; empty before.
	MemoryBuffer<uint8_t> _lut;

private:
	bool decompressLut(Logger* log, QFile& file, qint64 offset);
};
