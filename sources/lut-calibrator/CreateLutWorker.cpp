/*
 * Computes a range of V values for one of the three LUT tables, with three output bytes for each
 * combination of input bytes. run hands over to convertSlice, which makes one V slice at a time
 * with fillV and, when a file is set, writes it at its final offset. Workers can therefore run
 * side by side and finish in any order, as long as their V ranges and scratch slices do not
 * overlap. The stop flag and a failed write are looked at between slices.
 */
#include <lut-calibrator/CreateLutWorker.h>

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/LutFileWriter.h>
#include <lut-calibrator/VectorState.h>
#include <lut-calibrator/YuvConverter.h>

#include <array>
#include <cstdio>

using namespace ColorSpaceMath;

namespace {

// i / 255 for every byte, as the conversion divides the input.
const std::array<double, 256>& normalized()
{
	// A static local is initialised once even when several workers arrive together, so no lock is
	// needed.
	static const std::array<double, 256> values = []() {
		std::array<double, 256> v{};
		for (int i = 0; i < 256; ++i)
			v[i] = i / 255.0;
		return v;
	}();
	return values;
}

inline void store(uint8_t* entry, const double3& rgb)
{
	const byte3 out = toByte3(rgb * 255.0);
	entry[0] = out.x;
	entry[1] = out.y;
	entry[2] = out.z;
}

} // namespace

// The destination must be the start of a whole table, because slices are placed by their absolute
// V and not relative to firstV.
CreateLutWorker::CreateLutWorker(int firstV, int endV, int table, const YuvConverter& converter,
	const BestResult& result, uint8_t* destination, const std::atomic<bool>* stop)
	: _firstV(firstV)
	, _endV(endV)
	, _table(table)
	, _converter(converter)
	, _result(result)
	, _destination(destination)
	, _stop(stop)
{
}

// With keep set, slices are built and retained there; with null, the single scratch slice is
// overwritten for each V after it has been written out.
CreateLutWorker::CreateLutWorker(int firstV, int endV, int table, const YuvConverter& converter,
	const BestResult& result, LutFileWriter& file, uint8_t* scratch, uint8_t* keep, const std::atomic<bool>* stop)
	: _firstV(firstV)
	, _endV(endV)
	, _table(table)
	, _converter(converter)
	, _result(result)
	, _destination(keep)
	, _scratch(scratch)
	, _file(&file)
	, _stop(stop)
{
}

void CreateLutWorker::run()
{
	if (isCancelled())
		return;
	std::printf("Starting LUT creation thread for phase %i. V range is [ %i, %i)\n", _table, _firstV, _endV);
	std::fflush(stdout);
	convertSlice();
}

bool CreateLutWorker::isCancelled() const
{
	// Relaxed order is enough, as no other data is handed over through the flag.
	return (_stop != nullptr && _stop->load(std::memory_order_relaxed)) || (_file != nullptr && _file->hasWriteFailed());
}

void CreateLutWorker::convertSlice()
{
	VectorState::prepare();

	for (int v = _firstV; v < _endV; ++v)
	{
		if (isCancelled())
			return;

		uint8_t* out = (_destination != nullptr) ? _destination + size_t(v) * SLICE_SIZE : _scratch;
		fillV(v, out);
		// The tables lie one after another in the file: V 3 of table 2 starts at 2 * TABLE_SIZE +
		// 3 * SLICE_SIZE.
		if (_file != nullptr && !_file->writeAt(out, SLICE_SIZE, uint64_t(_table) * TABLE_SIZE + uint64_t(v) * SLICE_SIZE))
			return;
	}
}

void CreateLutWorker::fillV(int c2, uint8_t* entry) const
{
	const std::array<double, 256>& n = normalized();
	const double4x4& rgbToYuv = _converter.rgbToYuvMatrix(_result.signal.range, _result.coef);
	// The plain table treats P010 sources as limited range, whatever range the calibration result
	// holds.
	const YuvConverter::COLOR_RANGE plainRange = _result.signal.isSourceP010 ? YuvConverter::LIMITED : _result.signal.range;
	const double4x4& plainYuvToRgb = _converter.yuvToRgbMatrix(plainRange, _result.coef);

	for (int c1 = 0; c1 < 256; ++c1)
	{
		// c0 runs fastest and c2 is fixed, so readers find an entry at ((c2 * 256 + c1) * 256 +
		// c0) * 3 in the table.
		for (int c0 = 0; c0 < 256; ++c0, entry += 3)
		{
			const double3 in{ n[c0], n[c1], n[c2] };
			switch (_table)
			{
				case 0:
				{
					// RGB input: encoded with the standard coefficients first.
					const double3 yuv = rgbToYuv * in;
					// The conversion gets the unrounded YUV together with the rounded U and V
					// bytes; table 1 has those bytes directly as c1 and c2.
					const byte3 bytes = toByte3(yuv * 255.0);
					store(entry, convertYuvToRgb(_converter, _result, yuv, { bytes.y, bytes.z }));
					break;
				}
				case 1:
					store(entry,
						convertYuvToRgb(_converter, _result, in, { static_cast<uint8_t>(c1), static_cast<uint8_t>(c2) }));
					break;
				// The last table uses the YUV to RGB matrix alone, without the calibrated
				// conversion.
				default:
					store(entry, plainYuvToRgb * in);
					break;
			}
		}
	}
}
