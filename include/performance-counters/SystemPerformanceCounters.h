#pragma once

// Reads the machine's processor and memory load for the performance counters.
// Each reader returns compact JSON text, or empty text when nothing can be read.
// The first call of a reader only opens the readers (the processor load is a
// difference between two samples) and returns empty text.

#include <QString>

#include <memory>

class SystemPerformanceCounters
{
public:
	// `rootPath` is the directory that holds the system's "proc" tree ("/"
	// normally; tests pass a directory with their own files).
	explicit SystemPerformanceCounters(const QString& rootPath = QStringLiteral("/"));
	~SystemPerformanceCounters();

	// {"cores":[load of each core, 0..1],"total":percent of all cores}
	QString readCpuLoad();
	// {"aspect":percent taken,"takenMem":MiB,"totalPhysMem":MiB}
	QString readMemoryLoad();
	// No reading on this platform: always empty.
	QString readCpuTemperature();
	QString readVoltage();

private:
	void open();

	struct Private;
	std::unique_ptr<Private> _d;
	bool _opened = false;
};
