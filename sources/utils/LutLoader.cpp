/*
 * Finds a lookup table file, plain or zstd-compressed, and loads the one table in it that fits the
 * pixel format and the tone mapping setting into _lut. loadLutFile chooses the file and the
 * table's offset, then reads the table directly or hands the open file to decompressLut.
 * _lutBufferInit is cleared at the start and set only after a complete load, so it, and not the
 * size of _lut, tells whether the table can be used.
 */
#include <utils/LutLoader.h>

#include <packmill/packmill.h>
#include <utils/HugePages.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <climits>

namespace {

const char* formatName(VideoPixelFormat format)
{
	// The format's value is the index, so the order here must match the enum from yuyv to p010.
	static const char* const names[] = { "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg", "p010" };
	return (format >= yuyv && format <= p010) ? names[format] : "NO_CHANGE";
}

int clampToInt(qint64 value)
{
	// A plain cast would wrap: a length of 5000000000 would be logged as 705032704, while the
	// clamp gives 2147483647.
	return static_cast<int>(std::clamp<qint64>(value, INT_MIN, INT_MAX));
}

// Reads exactly `size` bytes; false on a short read or an error.
bool readFully(QFile& file, char* data, qint64 size)
{
	qint64 done = 0;
	while (done < size)
	{
		// A read may return fewer bytes than asked for, so the rest is requested again; 0 at the
		// end of the file and -1 on an error both end the loop.
		const qint64 got = file.read(data + done, size - done);
		if (got <= 0)
			return false;
		done += got;
	}
	return true;
}

} // namespace

void LutLoader::loadLutFile(Logger* log, VideoPixelFormat pixelFormat, const QList<QString>& files)
{
	_lutBufferInit = false;

	if (pixelFormat != yuyv && pixelFormat != rgb24)
	{
		Error(log, "Unsupported mode for loading LUT table: %s", formatName(pixelFormat));
		return;
	}

	// RGB input without tone mapping is only reordered; it needs no table.
	if (pixelFormat == rgb24 && _hdrToneMappingEnabled == 0)
		return;

	QFile file;
	bool compressed = false;
	bool found = false;
	// In each place the plain file is tried before the compressed one. The first file that opens
	// is final: if it then proves invalid, the later paths are not tried.
	for (const QString& path : files)
	{
		file.setFileName(path);
		if (file.open(QIODevice::ReadOnly))
		{
			found = true;
			break;
		}
		file.setFileName(path + QStringLiteral(".zst"));
		if (file.open(QIODevice::ReadOnly))
		{
			found = true;
			compressed = true;
			break;
		}
		Warning(log, "LUT file is not found here: %s", QSTRING_CSTR(path));
	}

	if (!found)
	{
		Error(log, "Could not find any required LUT file");
		return;
	}

	const QString fileName = file.fileName();
	const QString plainName = compressed ? fileName.left(fileName.size() - 4) : fileName;
	Debug(log, "LUT file found: %s (%s)", QSTRING_CSTR(fileName), compressed ? "compressed" : "uncompressed");

	const qint64 length = file.size();
	// The table is found by its offset alone, so a plain file must have exactly the expected size.
	// The size of a compressed file says nothing about its content and is only checked against a
	// limit in decompressLut.
	if (!compressed && length != LUT_FILE_SIZE)
	{
		Error(log, "LUT file has invalid length: %i vs %i => %s", clampToInt(length), clampToInt(LUT_FILE_SIZE),
			QSTRING_CSTR(fileName));
		file.close();
		return;
	}

	int index = 0;
	const char* tableName = "Index 0 for HDR RGB";
	if (pixelFormat == yuyv)
	{
		index = (_hdrToneMappingEnabled != 0) ? 1 : 2;
		tableName = (index == 1) ? "Index 1 for HDR YUV" : "Index 2 for YUV";
	}
	Debug(log, "%s", tableName);
	// The tables lie back to back, so index 2 starts two table sizes into the uncompressed data.
	const qint64 offset = index * LUT_TABLE_SIZE;

	_lut.resize(LUT_BUFFER_SIZE);
	if (_lut.data() == nullptr)
	{
		Error(log, "Could not allocate %llu bytes for the LUT table", static_cast<unsigned long long>(LUT_BUFFER_SIZE));
		file.close();
		return;
	}
	// The decoders look every pixel up somewhere in the table: with small
	// pages most lookups also miss the address translation cache.
	HugePages::advise(_lut.data(), _lut.size());

	if (!compressed)
	{
		// Only the chosen table is read, and it lands at the start of _lut whatever its offset in
		// the file.
		if (file.seek(offset) && readFully(file, reinterpret_cast<char*>(_lut.data()), LUT_TABLE_SIZE))
		{
			_lutBufferInit = true;
			Info(log, "Found and loaded LUT: '%s'", QSTRING_CSTR(fileName));
		}
		else
		{
			Error(log, "Error reading LUT file %s", QSTRING_CSTR(fileName));
		}
	}
	else
	{
		if (decompressLut(log, file, offset))
		{
			_lutBufferInit = true;
			Info(log, "Found and loaded LUT: '%s'", QSTRING_CSTR(plainName));
		}
		else
		{
			Error(log, "Error reading LUT file %s", QSTRING_CSTR(plainName));
		}
	}

	file.close();
}

// Needs _lut to be allocated already and the file to be at its start. The offset counts
// decompressed bytes, not bytes of the file.
bool LutLoader::decompressLut(Logger* log, QFile& file, qint64 offset)
{
	const int64_t started = UptimeClock::nowHighResolution();

	const qint64 length = file.size();
	// Checked before the buffer is allocated, so the file's size can't demand more memory than the
	// limit.
	if (length <= 0 || length > MAX_COMPRESSED_SIZE)
	{
		Error(log, "Compressed LUT file has invalid length: %lld bytes", static_cast<long long>(length));
		return false;
	}

	QByteArray compressedData;
	compressedData.resize(length);
	if (compressedData.size() != length || !readFully(file, compressedData.data(), length))
	{
		Error(log, "Could not read the compressed LUT file");
		return false;
	}

	// The call fails when the data ends before the table at `offset`, so an
	// earlier table is never taken for the requested one.
	const char* error = DecompressZSTD(static_cast<size_t>(length), reinterpret_cast<const uint8_t*>(compressedData.constData()),
		_lut.data(), static_cast<int>(offset), static_cast<int>(LUT_TABLE_SIZE));
	if (error != nullptr)
		Error(log, "Error while decompressing LUT: %s", error);

	Info(log, "Decompression took %f seconds", (UptimeClock::nowHighResolution() - started) / 1000.0);
	return error == nullptr;
}
