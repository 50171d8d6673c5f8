// Processor and memory load from the kernel's /proc/stat and /proc/meminfo.

#include <performance-counters/SystemPerformanceCounters.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <cstdint>

namespace {

// /proc/stat starts with one "cpu" line and one line per core; the lines
// after them (interrupt counts) can be very long and are never read.
constexpr int MAX_CPU_LINES = 4097;
constexpr qint64 MAX_LINE_LENGTH = 1024;
constexpr int MAX_MEMINFO_LINES = 256;

struct CpuTimes
{
	uint64_t busy = 0;
	uint64_t total = 0;
};

struct CpuSample
{
	bool valid = false;
	CpuTimes all;
	QList<CpuTimes> cores;
};

// Fields of a cpu line: user nice system idle iowait irq softirq steal
// (guest times are already part of user and nice).
bool parseCpuLine(const QList<QByteArray>& fields, CpuTimes& times)
{
	if (fields.size() < 5)
		return false;
	uint64_t values[8] = {};
	const qsizetype count = std::min<qsizetype>(fields.size() - 1, 8);
	for (qsizetype i = 0; i < count; ++i)
	{
		bool ok = false;
		values[i] = fields.at(i + 1).toULongLong(&ok);
		if (!ok)
			return false;
	}
	uint64_t total = 0;
	for (uint64_t value : values)
		total += value;
	const uint64_t idle = values[3] + values[4];
	times.total = total;
	times.busy = total - idle;
	return true;
}

CpuSample readCpuSample(const QString& path)
{
	CpuSample sample;
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return sample;

	bool haveAll = false;
	for (int lineNo = 0; lineNo < MAX_CPU_LINES; ++lineNo)
	{
		const QByteArray line = file.readLine(MAX_LINE_LENGTH);
		if (line.isEmpty() || !line.startsWith("cpu"))
			break;
		const QList<QByteArray> fields = line.simplified().split(' ');
		CpuTimes times;
		if (!parseCpuLine(fields, times))
			return CpuSample();
		if (fields.first() == "cpu")
		{
			sample.all = times;
			haveAll = true;
		}
		else
		{
			sample.cores.append(times);
		}
	}
	sample.valid = haveAll;
	return sample;
}

// Load between two samples in whole percent (truncated).
long loadPercent(const CpuTimes& before, const CpuTimes& after)
{
	if (after.total <= before.total || after.busy < before.busy)
		return 0;
	const uint64_t total = after.total - before.total;
	const uint64_t busy = std::min(after.busy - before.busy, total);
	return static_cast<long>(busy * 100 / total);
}

QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

struct SystemPerformanceCounters::Private
{
	QString statPath;
	QString meminfoPath;
	CpuSample lastCpu;
};

SystemPerformanceCounters::SystemPerformanceCounters(const QString& rootPath)
	: _d(std::make_unique<Private>())
{
	const QString root = rootPath.endsWith(QLatin1Char('/')) ? rootPath : rootPath + QLatin1Char('/');
	_d->statPath = root + QStringLiteral("proc/stat");
	_d->meminfoPath = root + QStringLiteral("proc/meminfo");
}

SystemPerformanceCounters::~SystemPerformanceCounters() = default;

void SystemPerformanceCounters::open()
{
	// The first processor sample; the next read reports the load since then.
	_d->lastCpu = readCpuSample(_d->statPath);
	_opened = true;
}

QString SystemPerformanceCounters::readCpuLoad()
{
	if (!_opened)
	{
		open();
		return QString();
	}

	const CpuSample sample = readCpuSample(_d->statPath);
	if (!sample.valid)
		return QString();
	const CpuSample previous = _d->lastCpu;
	_d->lastCpu = sample;
	if (!previous.valid)
		return QString();

	QJsonArray cores;
	for (qsizetype i = 0; i < sample.cores.size(); ++i)
	{
		const CpuTimes before = i < previous.cores.size() ? previous.cores.at(i) : CpuTimes();
		// Each core as a fraction of one, divided in single precision.
		cores.append(static_cast<double>(static_cast<float>(loadPercent(before, sample.cores.at(i))) / 100.0f));
	}

	QJsonObject result;
	result[QStringLiteral("cores")] = cores;
	result[QStringLiteral("total")] = static_cast<qint64>(loadPercent(previous.all, sample.all));
	return compact(result);
}

QString SystemPerformanceCounters::readMemoryLoad()
{
	if (!_opened)
	{
		open();
		return QString();
	}

	QFile file(_d->meminfoPath);
	if (!file.open(QIODevice::ReadOnly))
		return QString();

	int64_t totalKiB = -1;
	int64_t availableKiB = -1;
	for (int lineNo = 0; lineNo < MAX_MEMINFO_LINES && (totalKiB < 0 || availableKiB < 0); ++lineNo)
	{
		const QByteArray line = file.readLine(MAX_LINE_LENGTH);
		if (line.isEmpty())
			break;
		const QList<QByteArray> fields = line.simplified().split(' ');
		if (fields.size() < 2)
			continue;
		bool ok = false;
		const int64_t value = fields.at(1).toLongLong(&ok);
		if (!ok || value < 0)
			continue;
		if (fields.first() == "MemTotal:")
			totalKiB = value;
		else if (fields.first() == "MemAvailable:")
			availableKiB = value;
	}
	if (totalKiB <= 0 || availableKiB < 0)
		return QString();

	// Whole MiB, as the total less the available memory.
	const int64_t total = totalKiB / 1024;
	const int64_t taken = total - availableKiB / 1024;
	if (total <= 0)
		return QString();

	QJsonObject result;
	result[QStringLiteral("totalPhysMem")] = static_cast<qint64>(total);
	result[QStringLiteral("takenMem")] = static_cast<qint64>(taken);
	result[QStringLiteral("aspect")] = static_cast<qint64>(taken * 100 / total);
	return compact(result);
}

QString SystemPerformanceCounters::readCpuTemperature()
{
	return QString();
}

QString SystemPerformanceCounters::readVoltage()
{
	if (!_opened)
		open();
	return QString();
}
