#pragma once

// Collects the performance reports of the video grabber, the LED instances and
// their LED devices: keeps the latest report of each source, logs a one-line
// summary once every source has reported for the same minute, sends every
// change as JSON to the API's subscribers and, on request, samples the
// machine's processor and memory load.
//
// Sources never call it: they emit GlobalSignals::SignalPerformanceNewReport
// and SignalPerformanceStateChanged, which reach it queued on the main thread.

#include <utils/PerformanceReport.h>

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class Logger;
class SystemPerformanceCounters;

class PerformanceCounters : public QObject
{
	Q_OBJECT

public:
	// `systemRoot` is the directory that holds the system's "proc" tree.
	explicit PerformanceCounters(const QString& systemRoot = QStringLiteral("/"));
	~PerformanceCounters() override;

	// The current statistics minute: whole minutes since program start, so 0
	// during the first minute. Sources key their one-minute windows by it.
	static int64_t currentToken();

signals:
	void SignalPerformanceStatisticsUpdated(const QJsonObject& report);

public slots:
	// Emits every stored report at once ("broadcast").
	void triggerBroadcast();
	// Sends the processor and memory load, at most once per 980 ms; `all` is not used.
	void performanceInfoRequest(bool all);

private slots:
	void signalPerformanceNewReportHandler(const PerformanceReport& pr);
	void signalPerformanceStateChangedHandler(bool state, orvexium::PerformanceReportType type, int id,
		const QString& name = QString());

private:
	void consoleReport(int type, int64_t token);
	void sendReport(const PerformanceReport& report);
	void sendRemoval(int type, int id);
	QJsonObject reportToJson(const PerformanceReport& report) const;

	Logger* _log;
	QList<PerformanceReport> _reports;
	std::unique_ptr<SystemPerformanceCounters> _system;
	int64_t _lastRead = 0;
	int64_t _lastScanRequest = 0;
};
