// The LUT calibration's hot paths.
//
// Reading a test board from a captured frame (1080p and 2160p), every frame
// read in full and merged into the grid as while the board is shown, against
// the baseline of one byte-sum pass over the same frame: the reader only
// touches the centres of the cells, so it should cost a small fraction of
// one look at every byte.
//
// The calibration search on captured HDR10 boards: both phases, LCH
// correction off, on 1 and on 8 pool threads, with the candidates it scored
// and those it abandoned part-way. Not part of the smoke run.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/LutCalibrator.h>
#include <utils/Logger.h>

#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <cstdint>

namespace {

std::pair<int, int> frameSize(int64_t lines)
{
	return lines == 2160 ? std::pair{ 3840, 2160 } : std::pair{ 1920, 1080 };
}

const testboards::Signal& hdr10()
{
	static const testboards::Signal signal = testboards::pqBt2020Limited(1000);
	return signal;
}

void BM_Baseline_ByteSum(benchmark::State& state)
{
	const auto [width, height] = frameSize(state.range(0));
	const Image<ColorRgb> frame = testboards::board(3, hdr10(), width, height);
	const uint8_t* bytes = frame.rawData();
	const uint64_t size = frame.size();
	for (auto _ : state)
	{
		uint64_t sum = 0;
		for (uint64_t i = 0; i < size; ++i)
			sum += bytes[i];
		benchmark::DoNotOptimize(sum);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Baseline_ByteSum)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);

void BM_ParseBoard(benchmark::State& state)
{
	const auto [width, height] = frameSize(state.range(0));
	const Image<ColorRgb> frame = testboards::board(3, hdr10(), width, height);
	Logger* log = Logger::getInstance(QStringLiteral("BENCH"));
	log->setMinLevel(Logger::ERROR);
	BoardUtils::CapturedColors captured;
	for (auto _ : state)
	{
		int index = -1;
		benchmark::DoNotOptimize(BoardUtils::parseBoard(log, frame, index, captured, true));
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_ParseBoard)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);

void BM_Search(benchmark::State& state)
{
	const int threads = int(state.range(0));
	QThreadPool::globalInstance()->setMaxThreadCount(threads);
	for (auto _ : state)
	{
		state.PauseTiming();
		QTemporaryDir dir;
		LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
		if (!testboards::captureAll(*calibrator.capturedColors(), hdr10()))
		{
			state.SkipWithError("the boards could not be read");
			break;
		}
		state.ResumeTiming();

		calibrator.fineTune(false);
		calibrator.fineTune(true);

		const LutCalibrator::SearchCounts counts = calibrator.searchCounts();
		state.counters["evaluated"] = double(counts.evaluated);
		state.counters["pruned"] = double(counts.pruned);
		state.counters["score"] = double(calibrator.bestResult()->minError) / 300.0;
	}
	QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount());
}
BENCHMARK(BM_Search)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
