// The process list of Linux: one numeric directory per process under /proc,
// whose "exe" link names the executable it runs.

#include <orvexium/ProcessScan.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>

#include <unistd.h>

namespace {

// The kernel cuts a process's own name ("comm") to this many characters.
constexpr qsizetype COMM_LENGTH = 15;

bool isProcessDirectory(const QString& name)
{
	if (name.isEmpty())
		return false;
	for (const QChar c : name)
	{
		if (!c.isDigit())
			return false;
	}
	return true;
}

QString fileNameOf(QString path)
{
	// An executable replaced on disk since it was started (a rebuild) is
	// still the same program.
	static const QString deleted = QStringLiteral(" (deleted)");
	if (path.endsWith(deleted))
		path.chop(deleted.size());
	return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

enum class LinkResult
{
	Read,
	Denied,
	Gone
};

LinkResult readExecutableName(const QString& processDir, QString& name)
{
	const QByteArray link = QFile::encodeName(processDir + QStringLiteral("/exe"));
	char target[PATH_MAX];
	const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
	if (length < 0)
		return (errno == EACCES || errno == EPERM) ? LinkResult::Denied : LinkResult::Gone;
	name = fileNameOf(QFile::decodeName(QByteArray(target, static_cast<qsizetype>(length))));
	return LinkResult::Read;
}

// The kernel's short name of a process, for processes of other users whose
// executable link may not be read.
QString readShortName(const QString& processDir)
{
	QFile file(processDir + QStringLiteral("/comm"));
	if (!file.open(QIODevice::ReadOnly))
		return QString();
	return QString::fromUtf8(file.read(64)).trimmed();
}

} // namespace

namespace ProcessScan {

QString ownImageName()
{
	QString name;
	if (readExecutableName(QStringLiteral("/proc/self"), name) == LinkResult::Read)
		return name;
	return readShortName(QStringLiteral("/proc/self"));
}

QStringList collectProcessIds(const QString& imageName, const QString& procRoot)
{
	QStringList ids;
	const QDir root(procRoot);
	if (!root.exists())
		return ids;

	const QStringList entries = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
	for (const QString& entry : entries)
	{
		if (!isProcessDirectory(entry))
			continue;

		const QString processDir = root.absoluteFilePath(entry);
		QString name;
		switch (readExecutableName(processDir, name))
		{
		case LinkResult::Read:
			if (name.compare(imageName, Qt::CaseInsensitive) == 0)
				ids.append(entry);
			break;
		case LinkResult::Denied:
			// Only the short name is known: compare what the kernel keeps of it.
			name = readShortName(processDir);
			if (!name.isEmpty() && name.compare(imageName.left(COMM_LENGTH), Qt::CaseInsensitive) == 0)
				ids.append(entry);
			break;
		case LinkResult::Gone:
			// ended meanwhile, or a zombie without an executable
			break;
		}
	}
	return ids;
}

} // namespace ProcessScan
