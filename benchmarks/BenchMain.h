#pragma once

// What every benchmark program's main shares: the result table alone goes to
// standard output. The program's own code prints its log lines and release
// notices through C stdio's standard output; while a StdoutForResults object
// lives, those go to standard error, and only Google Benchmark's reports
// (written through std::cout) reach the original standard output. So
// `bench_x 2>/dev/null` prints nothing but results.
//
// The programs need no display: those that need an event loop make a plain
// QCoreApplication (ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP).

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include <unistd.h>

namespace benchsupport {

// An unbuffered stream buffer over a file descriptor.
class FdStreamBuffer : public std::streambuf
{
public:
	explicit FdStreamBuffer(int fd)
		: _fd(fd)
	{}

protected:
	int_type overflow(int_type c) override
	{
		if (traits_type::eq_int_type(c, traits_type::eof()))
			return traits_type::not_eof(c);
		const char ch = traits_type::to_char_type(c);
		return writeAll(&ch, 1) ? c : traits_type::eof();
	}

	std::streamsize xsputn(const char* data, std::streamsize size) override { return writeAll(data, size) ? size : 0; }

private:
	bool writeAll(const char* data, std::streamsize size)
	{
		while (size > 0)
		{
			const ssize_t written = ::write(_fd, data, static_cast<size_t>(size));
			if (written < 0)
			{
				if (errno == EINTR)
					continue;
				return false;
			}
			data += written;
			size -= written;
		}
		return true;
	}

	int _fd;
};

class StdoutForResults
{
public:
	StdoutForResults()
	{
		std::cout.flush();
		std::fflush(stdout);
		_results = ::dup(STDOUT_FILENO);
		if (_results < 0)
			return;
		::dup2(STDERR_FILENO, STDOUT_FILENO);
		_buffer = std::make_unique<FdStreamBuffer>(_results);
		_previous = std::cout.rdbuf(_buffer.get());
	}

	~StdoutForResults()
	{
		if (_results < 0)
			return;
		std::cout.flush();
		std::cout.rdbuf(_previous);
		_buffer.reset();
		std::fflush(stdout);
		::dup2(_results, STDOUT_FILENO);
		::close(_results);
	}

	StdoutForResults(const StdoutForResults&) = delete;
	StdoutForResults& operator=(const StdoutForResults&) = delete;

	// Google Benchmark's set-up from the command line; false (after naming
	// them) when arguments are left that it does not know. Colours only when
	// the results go to a terminal: Google Benchmark would ask C stdio's
	// standard output, which is standard error now.
	bool initialize(int& argc, char** argv)
	{
		static char noColour[] = "--benchmark_color=false";
		std::vector<char*> arguments(argv, argv + argc);
		if (_results >= 0 && ::isatty(_results) == 0 && !arguments.empty())
			arguments.insert(arguments.begin() + 1, noColour);
		int count = static_cast<int>(arguments.size());
		arguments.push_back(nullptr);
		benchmark::Initialize(&count, arguments.data());
		return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
	}

private:
	int _results = -1;
	std::unique_ptr<FdStreamBuffer> _buffer;
	std::streambuf* _previous = nullptr;
};

// The whole main of a program that needs nothing around its benchmarks.
inline int runBenchmarks(int argc, char** argv)
{
	StdoutForResults output;
	if (!output.initialize(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

// The same with a Qt core application around the benchmarks, for those that
// run this thread's events.
inline int runBenchmarksWithEventLoop(int argc, char** argv)
{
	StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

} // namespace benchsupport

#define ORVEXIUM_BENCHMARK_MAIN()                        \
	int main(int argc, char** argv)                      \
	{                                                    \
		return benchsupport::runBenchmarks(argc, argv); \
	}

#define ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()                      \
	int main(int argc, char** argv)                                   \
	{                                                                 \
		return benchsupport::runBenchmarksWithEventLoop(argc, argv); \
	}
