#include <performance-counters/PerformanceCounters.h>

#include <utils/UptimeClock.h>

int64_t PerformanceCounters::currentToken()
{
	return UptimeClock::now() / 60000;
}
