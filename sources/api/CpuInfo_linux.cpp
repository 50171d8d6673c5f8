// The processor's description from the kernel's /proc/cpuinfo.

#include <api/CpuInfo.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

namespace {

// A machine with hundreds of cores lists a block per core; the keys read
// here are in the first one.
constexpr qint64 MAX_CPUINFO_BYTES = 1 << 20;

} // namespace

CpuInfo CpuInfo::parse(const QByteArray& text)
{
	QHash<QByteArray, QString> values;
	for (const QByteArray& line : text.split('\n'))
	{
		const qsizetype colon = line.indexOf(':');
		if (colon <= 0)
			continue;
		const QByteArray key = line.left(colon).trimmed();
		if (!values.contains(key))
			values.insert(key, QString::fromUtf8(line.mid(colon + 1).trimmed()));
	}

	CpuInfo info;
	info.modelName = values.value("model name");
	if (info.modelName.isEmpty())
		info.modelName = values.value("Model");
	if (info.modelName.isEmpty())
		info.modelName = values.value("Hardware");
	info.modelType = values.value("model");
	info.hardware = values.value("Hardware");
	info.revision = values.value("Revision");
	return info;
}

CpuInfo CpuInfo::read(const QString& rootPath)
{
	QFile file(QDir(rootPath).filePath(QStringLiteral("proc/cpuinfo")));
	if (!file.open(QIODevice::ReadOnly))
		return CpuInfo();

	// the kernel hands the table out in pieces and reports no size
	QByteArray text;
	while (text.size() < MAX_CPUINFO_BYTES)
	{
		const QByteArray piece = file.read(MAX_CPUINFO_BYTES - text.size());
		if (piece.isEmpty())
			break;
		text += piece;
	}
	return parse(text);
}

const CpuInfo& CpuInfo::system()
{
	static const CpuInfo info = read(QStringLiteral("/"));
	return info;
}
