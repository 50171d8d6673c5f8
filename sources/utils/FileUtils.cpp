/*
 * Small file helpers that report failure by returning false. Reading checks for existence first,
 * then opens, and logs either failure unless the caller asks for silence; writing logs nothing and
 * hands the reason back as text. Writes go to a temporary file that replaces the target only on
 * commit, so a failed write leaves the old content in place.
 */
#include <utils/FileUtils.h>
#include <utils/Logger.h>

#include <QFile>
#include <QSaveFile>

namespace FileUtils {

QString getFileName(const QString& path)
{
	// Without a slash lastIndexOf gives -1, so the whole path is returned; a path ending in a
	// slash gives an empty name.
	return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool fileExists(const QString& path, Logger* log, bool ignoreError)
{
	if (QFile::exists(path))
		return true;

	if (!ignoreError)
		LogWithContext(log, Logger::ERROR, "FileUtils::fileExists", "File does not exist: %s", QSTRING_CSTR(path));
	return false;
}

bool writeWholeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions, QString& error)
{
	// Unbuffered: every write reaches the file at once and reports its own
	// failure. A buffered device would keep the last bytes until it is closed,
	// and a failure there would go unnoticed by the rename.
	QSaveFile file(path);
	// Permissions are set before any data is written, so the content is never on disk under other
	// ones.
	bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.setPermissions(permissions);
	// A write may take fewer bytes than offered, so the loop resumes at the offset. A count of 0
	// or less ends it as a failure, which also prevents endless looping. Empty data skips the loop
	// and still commits an empty file.
	for (qsizetype offset = 0; written && offset < data.size();)
	{
		const qint64 count = file.write(data.constData() + offset, data.size() - offset);
		written = count > 0;
		offset += written ? count : 0;
	}
	written = written && file.error() == QFileDevice::NoError;
	if (!written)
	{
		// Taken before cancelWriting, which sets an error text of its own.
		error = file.errorString();
		// nothing is renamed: the temporary file goes
		if (file.isOpen())
		{
			file.cancelWriting();
			file.commit();
		}
		return false;
	}
	if (!file.commit())
	{
		error = file.errorString();
		return false;
	}
	return true;
}

// On failure data keeps its former content. Text mode turns CRLF line ends into LF, so the result
// can be shorter than the file.
bool readFile(const QString& path, QString& data, Logger* log, bool ignoreError)
{
	if (!fileExists(path, log, ignoreError))
		return false;

	QFile file(path);
	if (!file.open(QFile::ReadOnly | QFile::Text))
	{
		if (!ignoreError)
			resolveFileError(file, log);
		return false;
	}

	data = QString::fromUtf8(file.readAll());
	file.close();
	return true;
}

// Only logs: the file's error state stays as it is and nothing is returned to the caller.
void resolveFileError(const QFileDevice& file, Logger* log)
{
	// Held in a variable because name points into its buffer and is used until the function ends.
	const QByteArray fileName = file.fileName().toUtf8();
	const char* name = fileName.constData();
	const char* const context = "FileUtils::resolveFileError";

	switch (file.error())
	{
	case QFileDevice::NoError:
		LogWithContext(log, Logger::DEBUG, context, "No error occurred while procesing file: %s", name);
		break;
	case QFileDevice::ReadError:
		LogWithContext(log, Logger::ERROR, context, "Can't read file: %s", name);
		break;
	case QFileDevice::WriteError:
		LogWithContext(log, Logger::ERROR, context, "Can't write file: %s", name);
		break;
	case QFileDevice::FatalError:
		LogWithContext(log, Logger::ERROR, context, "Fatal error while processing file: %s", name);
		break;
	case QFileDevice::ResourceError:
		LogWithContext(log, Logger::ERROR, context, "Resource Error while processing file: %s", name);
		break;
	case QFileDevice::OpenError:
		LogWithContext(log, Logger::ERROR, context, "Can't open file: %s", name);
		break;
	case QFileDevice::AbortError:
		LogWithContext(log, Logger::ERROR, context, "Abort Error while processing file: %s", name);
		break;
	case QFileDevice::TimeOutError:
		LogWithContext(log, Logger::ERROR, context, "Timeout Error while processing file: %s", name);
		break;
	case QFileDevice::UnspecifiedError:
		LogWithContext(log, Logger::ERROR, context, "Unspecified Error while processing file: %s", name);
		break;
	case QFileDevice::RemoveError:
		LogWithContext(log, Logger::ERROR, context, "Failed to remove file: %s", name);
		break;
	case QFileDevice::RenameError:
		LogWithContext(log, Logger::ERROR, context, "Failed to rename file: %s", name);
		break;
	case QFileDevice::PositionError:
		LogWithContext(log, Logger::ERROR, context, "Position Error while processing file: %s", name);
		break;
	case QFileDevice::ResizeError:
		LogWithContext(log, Logger::ERROR, context, "Resize Error while processing file: %s", name);
		break;
	case QFileDevice::PermissionsError:
		LogWithContext(log, Logger::ERROR, context, "Permission Error at file: %s", name);
		break;
	case QFileDevice::CopyError:
		LogWithContext(log, Logger::ERROR, context, "Error during file copy of file: %s", name);
		break;
	}
}

} // namespace FileUtils
