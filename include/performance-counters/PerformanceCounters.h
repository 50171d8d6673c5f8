#pragma once

// Collects the performance reports of the grabbers, instances and LED devices.

#include <QObject>

#include <cstdint>

class PerformanceCounters : public QObject
{
	Q_OBJECT

public:
	// The current statistics minute: whole minutes since program start, so 0
	// during the first minute. Sources key their one-minute windows by it.
	static int64_t currentToken();
};
