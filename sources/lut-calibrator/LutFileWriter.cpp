/*
 * Writes the LUT under a temporary name and renames it over the target only when it is complete,
 * so a reader finds the old file or the new one, never a partial one. The order is open, the
 * writes, finish, commit. One lock for the whole process is held from open until commit or
 * discard, because all writers for a root path share the temporary name. Failures that go through
 * fail also discard the temporary file.
 */
#include <lut-calibrator/LutFileWriter.h>

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger writes are split; Linux moves at most about 2 GiB per call anyway.
constexpr size_t MAX_WRITE = size_t(1) << 30;

} // namespace

QString LutFileWriter::targetPath(const QString& rootPath)
{
	return QStringLiteral("%1%2").arg(rootPath, QStringLiteral("/lut_lin_tables.3d"));
}

QString LutFileWriter::temporaryPath(const QString& rootPath)
{
	return QStringLiteral("%1%2").arg(rootPath, QStringLiteral("/lut_lin_tables.3d.tmp"));
}

LutFileWriter::Identity LutFileWriter::identityOf(const QString& path)
{
	Identity identity;
	struct stat info = {};
	// lstat describes a symbolic link itself, not the file it points to. If the call fails, the
	// identity keeps its defaults.
	if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
	{
		identity.exists = true;
		identity.device = static_cast<uint64_t>(info.st_dev);
		identity.inode = static_cast<uint64_t>(info.st_ino);
		// Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
		identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
	}
	return identity;
}

std::mutex& LutFileWriter::fileLock()
{
	static std::mutex lock;
	return lock;
}

LutFileWriter::LutFileWriter(const QString& rootPath)
	: _target(targetPath(rootPath))
	, _temporary(temporaryPath(rootPath))
	, _lock(fileLock(), std::defer_lock)
{
}

LutFileWriter::~LutFileWriter()
{
	discard();
}

bool LutFileWriter::fail(const QString& text)
{
	_error = text;
	discard();
	return false;
}

bool LutFileWriter::open()
{
	// Drops an unfinished file of this writer and releases its lock; locking a unique_lock that
	// already owns its mutex would throw.
	discard();
	_error.clear();
	_writeFailed.store(false, std::memory_order_relaxed);
	_lock.lock();

	const QByteArray temporary = QFile::encodeName(_temporary);
	// What an earlier run left goes; a directory of that name stays and fails the creation.
	::unlink(temporary.constData());
	// O_EXCL makes the creation fail if the name still exists, so nothing already there is opened
	// or followed.
	_fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (_fd < 0)
		return fail(QStringLiteral("Could not open LUT file for writing: %1").arg(_temporary));
	_created = true;
	return true;
}

bool LutFileWriter::write(const uint8_t* data, size_t size)
{
	if (_fd < 0)
		return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));

	while (size > 0)
	{
		const ssize_t written = ::write(_fd, data, std::min(size, MAX_WRITE));
		// A signal interrupted the call before any byte was moved, so the same piece is tried
		// again.
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));
		data += written;
		size -= static_cast<size_t>(written);
	}
	return true;
}

// Writes at a given offset without moving the file position, so pieces may arrive in any order. A
// failure only sets a flag: fail would close the descriptor while other pieces may still be using
// it. allWritten or finish turns the flag into an error later.
bool LutFileWriter::writeAt(const uint8_t* data, size_t size, uint64_t offset)
{
	if (_fd < 0 || hasWriteFailed())
		return false;

	const uint64_t start = offset;
	const size_t total = size;
	while (size > 0)
	{
		const ssize_t written = ::pwrite(_fd, data, std::min(size, MAX_WRITE), static_cast<off_t>(offset));
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
		{
			_writeFailed.store(true, std::memory_order_relaxed);
			return false;
		}
		data += written;
		size -= static_cast<size_t>(written);
		offset += static_cast<uint64_t>(written);
	}
	// The disk gets the piece now, while the rest is computed, instead of
	// all of the file at the closing flush (which still waits for it all).
	::sync_file_range(_fd, static_cast<off_t>(start), static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
	return true;
}

bool LutFileWriter::allWritten()
{
	if (hasWriteFailed())
		return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));
	return true;
}

bool LutFileWriter::finish()
{
	// a file with a failed piece is never completed
	if (_fd < 0 || hasWriteFailed())
		return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));

	// The data must reach the disk before commit renames the file, or a power loss could leave the
	// new name on incomplete contents.
	const bool synced = ::fsync(_fd) == 0;
	// The descriptor is gone after close whatever it answers.
	const bool closed = ::close(_fd) == 0;
	_fd = -1;
	if (!synced || !closed)
		return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));
	return true;
}

bool LutFileWriter::commit()
{
	// Needs a file that was created and then closed by finish.
	if (!_created || _fd >= 0)
		return fail(QStringLiteral("Could not write LUT file: %1").arg(_temporary));

	if (::rename(QFile::encodeName(_temporary).constData(), QFile::encodeName(_target).constData()) != 0)
		return fail(QStringLiteral("Could not rename %1 to %2").arg(_temporary, _target));

	// The temporary name is gone now, so discard must not try to remove it.
	_created = false;
	if (_lock.owns_lock())
		_lock.unlock();
	return true;
}

// Can be called repeatedly, as each step checks its own state. The lock goes last, so that the
// next writer's temporary file cannot be the one removed here.
void LutFileWriter::discard()
{
	if (_fd >= 0)
	{
		::close(_fd);
		_fd = -1;
	}
	if (_created)
	{
		::unlink(QFile::encodeName(_temporary).constData());
		_created = false;
	}
	if (_lock.owns_lock())
		_lock.unlock();
}
