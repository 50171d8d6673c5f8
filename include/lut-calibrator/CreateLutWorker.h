#pragma once

// Fills one slice of V values (the slowest-moving input byte) of one LUT
// table from a calibration result. Table 0 takes RGB input, table 1 YUV input
// through the result's full conversion, table 2 YUV input through the plain
// YUV-to-RGB matrix. The slices of one table are disjoint, so several workers
// fill one buffer without a lock. A worker given the LUT file writes each V
// value's part into it as soon as it is done, at its place in the file.

#include <QRunnable>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct BestResult;
class LutFileWriter;
class YuvConverter;

class CreateLutWorker : public QRunnable
{
public:
	// One table: 256³ entries of 3 bytes (R, G, B); the entry for the input
	// bytes (c0, c1, c2) starts at ((c2 × 256 + c1) × 256 + c0) × 3.
	static constexpr size_t TABLE_SIZE = size_t(256) * 256 * 256 * 3;
	// The entries of one V value.
	static constexpr size_t SLICE_SIZE = size_t(256) * 256 * 3;

	// Fills V = firstV .. endV - 1 of `table` (0..2) in `destination`, one
	// table of TABLE_SIZE bytes. Converter and result are read only and must
	// outlive the worker. A set `stop` ends the work before the next V value.
	CreateLutWorker(int firstV, int endV, int table, const YuvConverter& converter, const BestResult& result,
		uint8_t* destination, const std::atomic<bool>* stop = nullptr);

	// Fills the same V values and writes each one's entries into `file` at
	// table × TABLE_SIZE + V × SLICE_SIZE. They are made in `keep` (a whole
	// table, as above) when it is given, else in `scratch` (SLICE_SIZE bytes
	// of this worker's own). A failed write ends the work of every worker of
	// the file before its next V value.
	CreateLutWorker(int firstV, int endV, int table, const YuvConverter& converter, const BestResult& result,
		LutFileWriter& file, uint8_t* scratch, uint8_t* keep, const std::atomic<bool>* stop);

	// Announces the slice on standard output, then fills it; nothing when
	// the work was stopped (or a write failed) before it began.
	void run() override;
	// Fills the slice.
	void convertSlice();

private:
	bool isCancelled() const;
	// The entries of one V value into `out` (SLICE_SIZE bytes).
	void fillV(int v, uint8_t* out) const;

	int _firstV;
	int _endV;
	int _table;
	const YuvConverter& _converter;
	const BestResult& _result;
	uint8_t* _destination;
	uint8_t* _scratch = nullptr;
	LutFileWriter* _file = nullptr;
	const std::atomic<bool>* _stop;
};
