#pragma once

// One performance sample, sent by value to the performance counters through
// GlobalSignals::SignalPerformanceNewReport.

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace orvexium {

enum PerformanceReportType : int
{
	VIDEO_GRABBER = 1,
	INSTANCE = 2,
	LED = 3,
	CPU_USAGE = 4,
	RAM_USAGE = 5,
	CPU_TEMPERATURE = 6,
	UNDERVOLTAGE = 7,
	UNKNOWN = 8
};

} // namespace orvexium

struct PerformanceReport
{
	// an orvexium::PerformanceReportType; anything outside 1..7 is stored as UNKNOWN
	int type = orvexium::UNKNOWN;
	// instance index for INSTANCE and LED, -1 for the video grabber and the system loads
	int id = -1;
	QString name;
	double param1 = 0.0;
	int64_t param2 = 0;
	int64_t param3 = 0;
	int64_t param4 = 0;
	// seconds since program start when the report was made
	int64_t timestamp = 0;
	// minute of the statistics window (currentToken), -1 for a placeholder
	int64_t token = 0;

	// The statistics window reports belong to: the minute since program start.
	// Producers stamp their reports with it; the performance counters keep
	// only reports of the present window.
	static int64_t currentToken();

	PerformanceReport() = default;
	PerformanceReport(int type, int64_t token, const QString& name, double param1, int64_t param2, int64_t param3,
		int64_t param4, int id);
};

Q_DECLARE_METATYPE(PerformanceReport)
Q_DECLARE_METATYPE(orvexium::PerformanceReportType)
