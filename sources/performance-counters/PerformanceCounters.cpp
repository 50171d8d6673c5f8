/*
 * Keeps the latest performance report of each source, known by type and id, and passes changes on
 * to clients as JSON. Reports and state changes arrive through GlobalSignals; a source that starts
 * gets a placeholder, which takes the same path as a real report. That path drops old entries,
 * stores the new one in order, logs a line once the sources agree on a token, and then sends the
 * update. Processor and memory loads bypass the list: they are read when a client asks and sent at
 * once.
 */
#include <performance-counters/PerformanceCounters.h>

#include <utils/DiscoveryRecord.h>
#include <performance-counters/SystemPerformanceCounters.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

namespace {

// Requests for the system load closer together than this are ignored.
constexpr int64_t INFO_REQUEST_INTERVAL_MS = 980;
// The discovery registry is asked to refresh at most this often.
constexpr int64_t SCAN_REQUEST_INTERVAL_MS = 10000;
// A periodic report not renewed within this many seconds is dropped ...
constexpr int64_t PERIODIC_LIFETIME_S = 65;
// ... a placeholder or first-minute report within this many.
constexpr int64_t PLACEHOLDER_LIFETIME_S = 125;

// Maps a value outside the range to UNKNOWN. The test depends on the numeric order of the
// enumerators, so a new type must lie between these two to be kept.
int normalizedType(int type)
{
	return (type >= orvexium::VIDEO_GRABBER && type <= orvexium::UNDERVOLTAGE) ? type : orvexium::UNKNOWN;
}

// Picks the types that take part in the console line, again by enumerator order.
bool isSourceType(int type)
{
	return type >= orvexium::VIDEO_GRABBER && type <= orvexium::LED;
}

} // namespace

PerformanceCounters::PerformanceCounters(const QString& systemRoot)
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("PERFORMANCE"), Logger::INFO))
	, _system(std::make_unique<SystemPerformanceCounters>(systemRoot))
{
	// Qt needs the types registered under these names to carry them in queued signals between
	// threads.
	qRegisterMetaType<PerformanceReport>("PerformanceReport");
	qRegisterMetaType<orvexium::PerformanceReportType>("orvexium::PerformanceReportType");

	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalPerformanceNewReport, this,
		&PerformanceCounters::signalPerformanceNewReportHandler);
	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalPerformanceStateChanged, this,
		&PerformanceCounters::signalPerformanceStateChangedHandler);
}

PerformanceCounters::~PerformanceCounters()
{
	Debug(_log, "PerformanceCounters has been removed");
}

int64_t PerformanceCounters::currentToken()
{
	return PerformanceReport::currentToken();
}

QJsonObject PerformanceCounters::reportToJson(const PerformanceReport& report) const
{
	const int64_t current = UptimeClock::now();
	// At an uptime of 130000 ms, minute is 2 and second is 130. A report with a positive token
	// gives 3 * 60 - 130 = 50. A placeholder stamped at 130 gives max(3, 4) * 60 - 130 = 110, one
	// minute more.
	const int64_t minute = current / 60000;
	const int64_t second = current / 1000;
	// When the client should expect the next update, in seconds.
	const int64_t refresh = (report.token > 0)
		? (minute + 1) * 60 - second
		: std::max(minute + 1, report.timestamp / 60 + 2) * 60 - second;

	QJsonObject json;
	json[QStringLiteral("remove")] = false;
	json[QStringLiteral("type")] = report.type;
	// The casts choose QJsonValue's qint64 constructor; where int64_t is a plain long, the
	// conversion would be ambiguous without them.
	json[QStringLiteral("token")] = static_cast<qint64>(report.token);
	json[QStringLiteral("name")] = report.name;
	json[QStringLiteral("param1")] = report.param1;
	json[QStringLiteral("param2")] = static_cast<qint64>(report.param2);
	json[QStringLiteral("param3")] = static_cast<qint64>(report.param3);
	json[QStringLiteral("param4")] = static_cast<qint64>(report.param4);
	json[QStringLiteral("id")] = report.id;
	json[QStringLiteral("refresh")] = static_cast<qint64>(refresh);
	return json;
}

void PerformanceCounters::sendReport(const PerformanceReport& report)
{
	emit SignalPerformanceStatisticsUpdated(reportToJson(report));
}

void PerformanceCounters::sendRemoval(int type, int id)
{
	QJsonObject json;
	json[QStringLiteral("remove")] = true;
	json[QStringLiteral("type")] = type;
	json[QStringLiteral("id")] = id;
	emit SignalPerformanceStatisticsUpdated(json);
}

// Sends the whole stored list in one message, an empty array when there are no reports. The system
// loads are not in it.
void PerformanceCounters::triggerBroadcast()
{
	QJsonArray all;
	for (const PerformanceReport& report : std::as_const(_reports))
		all.append(reportToJson(report));

	QJsonObject json;
	json[QStringLiteral("broadcast")] = all;
	emit SignalPerformanceStatisticsUpdated(json);
}

void PerformanceCounters::signalPerformanceNewReportHandler(const PerformanceReport& pr)
{
	PerformanceReport report = pr;
	// Done before the comparison below, so that the stored entries and the new one are matched by
	// the same normalized type.
	report.type = normalizedType(report.type);
	const int64_t seconds = UptimeClock::now() / 1000;

	// Replace the source's previous report and drop the stale ones; only the
	// stale reports of other sources are announced as removed.
	QList<std::pair<int, int>> removed;
	_reports.removeIf(
		[&](const PerformanceReport& stored)
		{
			const bool sameSource = stored.type == report.type && stored.id == report.id;
			const int64_t lifetime = (stored.token > 0) ? PERIODIC_LIFETIME_S : PLACEHOLDER_LIFETIME_S;
			// A report with a positive token stamped at second 100 is stale from second 165, a
			// placeholder from second 225. Staleness is only looked at when a new report arrives.
			const bool stale = seconds - stored.timestamp >= lifetime;
			if (stale && !sameSource)
				removed.append({ stored.type, stored.id });
			return sameSource || stale;
		});
	// Sent after removeIf() has finished, because a directly connected slot runs inside the emit
	// and must not meet a half-changed list.
	for (const auto& [type, id] : std::as_const(removed))
		sendRemoval(type, id);

	// Ordered by id, then type.
	const auto position = std::find_if(_reports.begin(), _reports.end(),
		[&report](const PerformanceReport& stored)
		{ return stored.id > report.id || (stored.id == report.id && stored.type >= report.type); });
	_reports.insert(position, report);

	// Called after the insert, since it compares the tokens in the stored list, the new report's
	// included.
	consoleReport(report.type, report.token);
	sendReport(report);
}

void PerformanceCounters::signalPerformanceStateChangedHandler(bool state, orvexium::PerformanceReportType type,
	int id, const QString& name)
{
	if (state)
	{
		PerformanceReport placeholder;
		placeholder.type = normalizedType(type);
		// The negative token gives the entry the longer lifetime and keeps it out of the console
		// line. For a source type it also holds that line back until a real report replaces it.
		placeholder.token = -1;
		placeholder.name = name;
		placeholder.param1 = -1.0;
		placeholder.param2 = -1;
		placeholder.param3 = -1;
		placeholder.param4 = -1;
		placeholder.id = id;
		placeholder.timestamp = UptimeClock::now() / 1000;
		signalPerformanceNewReportHandler(placeholder);
		return;
	}

	// Stays -1 when nothing was stored. Otherwise the remaining sources are logged only if they
	// all carry the token of the removed report.
	int64_t lastToken = -1;
	_reports.removeIf(
		[&](const PerformanceReport& stored)
		{
			if (stored.type != type || stored.id != id)
				return false;
			lastToken = stored.token;
			return true;
		});
	consoleReport(type, lastToken);
	sendRemoval(type, id);
}

// With source tokens 7, 7 and 6 nothing is logged; when the third source reports with 7, the line
// with all three follows.
void PerformanceCounters::consoleReport(int type, int64_t token)
{
	if (!isSourceType(type))
		return;

	// Wait until every source has reported for the same minute.
	for (const PerformanceReport& stored : std::as_const(_reports))
	{
		if (isSourceType(stored.type) && stored.token != token)
			return;
	}

	QStringList parts;
	for (const PerformanceReport& stored : std::as_const(_reports))
	{
		// The check above left all sources with one token, so if that is not positive, no part is
		// added and nothing is logged.
		if (stored.token <= 0)
			continue;
		switch (stored.type)
		{
		case orvexium::VIDEO_GRABBER:
			parts.append(QStringLiteral("[USB: FPS = %1, decoding = %2ms, frames = %3, invalid = %4, mode = %5]")
							 .arg(stored.param1, 0, 'f', 2)
							 .arg(stored.param2)
							 .arg(stored.param3)
							 .arg(stored.param4)
							 .arg(stored.name.contains(QStringLiteral("(direct)")) ? QStringLiteral("direct")
																				   : QStringLiteral("signal-detection")));
			break;
		case orvexium::INSTANCE:
			parts.append(QStringLiteral("[INSTANCE%1: FPS = %2, processed = %3]")
							 .arg(stored.id)
							 .arg(stored.param1, 0, 'f', 2)
							 .arg(stored.param2));
			break;
		case orvexium::LED:
			parts.append(QStringLiteral("[LED%1: FPS = %2, send = %3, processed = %4, dropped = %5]")
							 .arg(stored.id)
							 .arg(stored.param1, 0, 'f', 2)
							 .arg(stored.param2)
							 .arg(stored.param3)
							 .arg(stored.param4));
			break;
		default:
			break;
		}
	}

	if (!parts.isEmpty())
		Info(_log, "%s", QSTRING_CSTR(parts.join(QStringLiteral(", "))));
}

void PerformanceCounters::performanceInfoRequest(bool /*all*/)
{
	const int64_t current = UptimeClock::now();
	if (current - _lastRead < INFO_REQUEST_INTERVAL_MS)
		return;
	// Set only for an accepted request, so frequent calls cannot put off the next reading: after
	// one at 1000 ms, 1500 is ignored and 1980 is served.
	_lastRead = current;

	if (current - _lastScanRequest > SCAN_REQUEST_INTERVAL_MS)
	{
		_lastScanRequest = current;
		emit GlobalSignals::getInstance()->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::RefreshAll);
	}

	// The system loads are sent, not stored.
	const QString cpu = _system->readCpuLoad();
	// Empty while there is no earlier sample to compare with. The call that opens the counters
	// only takes the first sample, but the memory reading after it then finds them open.
	if (!cpu.isEmpty())
	{
		PerformanceReport report;
		report.type = orvexium::CPU_USAGE;
		// The name field carries the reading as compact JSON text.
		report.name = cpu;
		sendReport(report);
	}

	const QString memory = _system->readMemoryLoad();
	if (!memory.isEmpty())
	{
		PerformanceReport report;
		report.type = orvexium::RAM_USAGE;
		report.name = memory;
		sendReport(report);
	}
}
