#pragma once

// Fills one slice of V values (the slowest-moving input byte) of one LUT
// table from a calibration result. Table 0 takes RGB input, table 1 YUV input
// through the result's full conversion, table 2 YUV input through the plain
// YUV-to-RGB matrix. The slices of one table are disjoint, so several workers
// fill one buffer without a lock.

#include <QRunnable>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct BestResult;
class YuvConverter;

class CreateLutWorker : public QRunnable
{
public:
	// One table: 256³ entries of 3 bytes (R, G, B); the entry for the input
	// bytes (c0, c1, c2) starts at ((c2 × 256 + c1) × 256 + c0) × 3.
	static constexpr size_t TABLE_SIZE = size_t(256) * 256 * 256 * 3;

	// Fills V = firstV .. endV - 1 of `table` (0..2) in `destination`, one
	// table of TABLE_SIZE bytes. Converter and result are read only and must
	// outlive the worker. A set `stop` ends the work before the next V value.
	CreateLutWorker(int firstV, int endV, int table, const YuvConverter& converter, const BestResult& result,
		uint8_t* destination, const std::atomic<bool>* stop = nullptr);

	// Announces the slice on standard output, then fills it.
	void run() override;
	// Fills the slice.
	void convertSlice();

private:
	int _firstV;
	int _endV;
	int _table;
	const YuvConverter& _converter;
	const BestResult& _result;
	uint8_t* _destination;
	const std::atomic<bool>* _stop;
};
