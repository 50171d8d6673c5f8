/*
 * Fills one report record, stamped with uptime in whole seconds; a type outside the range
 * VIDEO_GRABBER to UNDERVOLTAGE becomes UNKNOWN.
 */
#include <utils/PerformanceReport.h>

#include <utils/UptimeClock.h>

PerformanceReport::PerformanceReport(int _type, int64_t _token, const QString& _name, double _param1, int64_t _param2,
	int64_t _param3, int64_t _param4, int _id)
	: type((_type >= orvexium::VIDEO_GRABBER && _type <= orvexium::UNDERVOLTAGE) ? _type : orvexium::UNKNOWN)
	, id(_id)
	, name(_name)
	, param1(_param1)
	, param2(_param2)
	, param3(_param3)
	, param4(_param4)
	, timestamp(UptimeClock::now() / 1000)
	, token(_token)
{
}

int64_t PerformanceReport::currentToken()
{
	// Whole minutes of uptime: 119999 ms gives 1, 120000 ms gives 2.
	return UptimeClock::now() / 60000;
}
