#include <flatbuffers/server/LocalSocketFile.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace LocalSocketFile {

namespace {

// A connection attempt to a Unix socket is answered or refused at once; the
// wait only covers a server too busy to accept.
constexpr int ANSWER_WAIT_MS = 200;

} // namespace

bool claim(const QString& name, QString& reason)
{
	const QString path = QDir::tempPath() + QLatin1Char('/') + name;
	const QByteArray native = QFile::encodeName(path);

	struct stat info {};
	if (::lstat(native.constData(), &info) != 0)
	{
		if (errno == ENOENT)
			return true;
		reason = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
		return false;
	}
	if (!S_ISSOCK(info.st_mode))
	{
		reason = QStringLiteral("%1 is not a socket").arg(path);
		return false;
	}
	if (info.st_uid != ::getuid())
	{
		reason = QStringLiteral("%1 belongs to another user").arg(path);
		return false;
	}

	QLocalSocket probe;
	probe.connectToServer(path);
	if (probe.waitForConnected(ANSWER_WAIT_MS))
	{
		probe.abort();
		reason = QStringLiteral("another server answers on %1").arg(path);
		return false;
	}

	if (::unlink(native.constData()) != 0)
	{
		reason = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
		return false;
	}
	return true;
}

} // namespace LocalSocketFile
