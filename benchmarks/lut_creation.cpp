// Writing the LUT file of the built-in default result.
//
// Baseline: the three 48 MiB tables filled by a plain loop and written
// through the same temporary file, fsync and rename, so the figures of the
// real creation show what the conversions add to the file work.
// CreateLutFile at 1, 2, 4 and 8 pool threads. One V slice (65536 entries)
// of each table on one thread, with the time per entry.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/CreateLutWorker.h>
#include <lut-calibrator/LutCalibrator.h>
#include <lut-calibrator/LutFileWriter.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/MemoryBuffer.h>

#include <QTemporaryDir>

#include <cstdint>
#include <string>

namespace {

constexpr size_t TABLE_SIZE = CreateLutWorker::TABLE_SIZE;
constexpr int ENTRIES_PER_SLICE = 256 * 256;

void BM_Baseline_PlainTablesWritten(benchmark::State& state)
{
	QTemporaryDir dir;
	MemoryBuffer<uint8_t> buffer(TABLE_SIZE);
	for (auto _ : state)
	{
		LutFileWriter writer(dir.path());
		bool ok = writer.open();
		for (int table = 0; ok && table < 3; ++table)
		{
			uint8_t* data = buffer.data();
			for (size_t i = 0; i < TABLE_SIZE; ++i)
				data[i] = static_cast<uint8_t>(i * 7 + table);
			benchmark::ClobberMemory();
			ok = writer.write(data, TABLE_SIZE);
		}
		ok = ok && writer.finish() && writer.commit();
		if (!ok)
		{
			state.SkipWithError(writer.error().toStdString().c_str());
			break;
		}
	}
}
BENCHMARK(BM_Baseline_PlainTablesWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateLutFile_DefaultResult(benchmark::State& state)
{
	QTemporaryDir dir;
	const BestResult result = LutCalibrator::defaultLutResult();
	const int threads = static_cast<int>(state.range(0));
	for (auto _ : state)
	{
		const QString error = LutCalibrator::CreateLutFile(nullptr, dir.path(), &result, nullptr, threads);
		if (!error.isEmpty())
		{
			state.SkipWithError(error.toStdString().c_str());
			break;
		}
	}
}
BENCHMARK(BM_CreateLutFile_DefaultResult)
	->ArgName("threads")
	->Arg(1)
	->Arg(2)
	->Arg(4)
	->Arg(8)
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->MeasureProcessCPUTime();

void BM_Slice_DefaultResult(benchmark::State& state)
{
	const YuvConverter converter;
	const BestResult result = LutCalibrator::defaultLutResult();
	MemoryBuffer<uint8_t> buffer(TABLE_SIZE);
	// A slice in the middle of the V range: the same work as any other.
	CreateLutWorker worker(128, 129, static_cast<int>(state.range(0)), converter, result, buffer.data());
	for (auto _ : state)
	{
		worker.convertSlice();
		benchmark::ClobberMemory();
	}
	state.counters["time_per_entry"] = benchmark::Counter(ENTRIES_PER_SLICE,
		benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Slice_DefaultResult)->ArgName("table")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
