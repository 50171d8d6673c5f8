// Cost of log calls that do not reach the console: a DEBUG line the level
// filters out and a repeat that the per-thread suppression swallows, next to a
// printed line and two baselines (an empty loop, a plain snprintf of the text);
// a printed line with control characters to escape, and a line of a crowd of
// peers that its gate holds back.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <utils/Logger.h>
#include <utils/PeerLogKind.h>

#include <QStringList>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Sends the lines that the logger prints to /dev/null while a benchmark runs,
// so the terminal does not time the figures.
class QuietStdout
{
public:
	QuietStdout()
	{
		std::fflush(stdout);
		_saved = ::dup(STDOUT_FILENO);
		const int devNull = ::open("/dev/null", O_WRONLY);
		::dup2(devNull, STDOUT_FILENO);
		::close(devNull);
	}
	~QuietStdout()
	{
		std::fflush(stdout);
		::dup2(_saved, STDOUT_FILENO);
		::close(_saved);
	}

private:
	int _saved = -1;
};

Logger* benchLogger()
{
	static Logger* log = [] {
		Logger::setLogLevel(0);
		Logger* l = Logger::getInstance(QStringLiteral("BENCH_LOGGING"));
		l->setMinLevel(Logger::INFO);
		return l;
	}();
	return log;
}

void BM_EmptyLoop(benchmark::State& state)
{
	int i = 0;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(++i);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_EmptyLoop);

void BM_SnprintfSameText(benchmark::State& state)
{
	char buffer[1024];
	int i = 0;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "value %d of %s", ++i, "frame"));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_SnprintfSameText);

void BM_FilteredDebugLine(benchmark::State& state)
{
	Logger* log = benchLogger();
	int i = 0;
	for (auto _ : state)
	{
		Debug(log, "value %d of %s", ++i, "frame");
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_FilteredDebugLine);

void BM_SwallowedRepeat(benchmark::State& state)
{
	QuietStdout quiet;
	Logger* log = benchLogger();
	auto logRepeat = [log] { Info(log, "value %d of %s", 7, "frame"); };
	auto restart = [&] {
		// A different line ends the run; ten more make the next ones swallowed.
		Info(log, "restart");
		for (int i = 0; i < 10; ++i)
			logRepeat();
	};
	restart();
	int sinceRestart = 0;
	for (auto _ : state)
	{
		logRepeat();
		// The counter forces a printed summary at 200; keep the timed calls below it.
		if (++sinceRestart == 180)
		{
			state.PauseTiming();
			restart();
			sinceRestart = 0;
			state.ResumeTiming();
		}
	}
	log->flushRepeatedLine();
}
BENCHMARK(BM_SwallowedRepeat);

void BM_PrintedInfoLine(benchmark::State& state)
{
	QuietStdout quiet;
	Logger* log = benchLogger();
	int i = 0;
	for (auto _ : state)
		Info(log, "value %d of %s", ++i, "frame");
}
BENCHMARK(BM_PrintedInfoLine);

// The same line with a peer's line break and ESC in it: escaped when written.
void BM_PrintedInfoLineWithControls(benchmark::State& state)
{
	QuietStdout quiet;
	Logger* log = benchLogger();
	int i = 0;
	for (auto _ : state)
		Info(log, "value %d of %s", ++i, "O\nFAKELINE\x1b[31m");
}
BENCHMARK(BM_PrintedInfoLineWithControls);

// A crowd of 1,000 addresses sending bad requests without pause: after the
// total of the minute each line is only counted (held back), never written.
void BM_CrowdLineHeldBack(benchmark::State& state)
{
	QuietStdout quiet;
	Logger* log = benchLogger();
	PeerLogKind kind(QStringLiteral("Bench requests from"), Logger::WARNING, 5, 50);
	QStringList peers;
	for (int i = 0; i < 1000; ++i)
		peers << QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
	qsizetype next = 0;
	int64_t written = 0;
	for (auto _ : state)
	{
		written += kind.admit(peers.at(next), log) ? 1 : 0;
		next = (next + 1) % peers.size();
	}
	state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_CrowdLineHeldBack);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
