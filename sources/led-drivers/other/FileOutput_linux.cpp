/*
 * Writes lines to a file, device or named pipe opened non-blocking, so a slow pipe reader does not
 * stall the caller. When only the start of a line is taken, its tail waits in rest and goes out
 * through a socket notifier or the next write, before any new line, so lines do not mix. System
 * errors become a Status, where NoReader stands for a pipe without a reader.
 */
#include <led-drivers/other/FileOutput.h>

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes without a SIGPIPE reaching the process: a pipe whose reader went
// away gives EPIPE, and the signal that write raised for this thread is
// taken back before the thread's mask is restored.
ssize_t writeWithoutSignal(int fd, const char* data, size_t size)
{
	sigset_t pipeSignal;
	sigemptyset(&pipeSignal);
	sigaddset(&pipeSignal, SIGPIPE);

	sigset_t pending;
	sigemptyset(&pending);
	sigpending(&pending);
	// A SIGPIPE that was pending before is not ours, so it must not be consumed below.
	const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

	sigset_t previousMask;
	pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

	ssize_t written = -1;
	do
	{
		written = ::write(fd, data, size);
	} while (written < 0 && errno == EINTR);
	// Kept because the signal calls below can change errno, which the callers read after this
	// function returns.
	const int error = errno;

	if (written < 0 && error == EPIPE && !pendingBefore)
	{
		// A zero timeout only collects a signal that is already pending and does not wait for one.
		const timespec noWait{};
		while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR)
		{
		}
	}
	pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

	errno = error;
	return written;
}

bool isPipe(const QByteArray& path)
{
	struct stat info {};
	return ::stat(path.constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

} // namespace

struct FileOutput::Private
{
	int fd = -1;
	QString error;
	// The part of a started line the output has not taken yet.
	QByteArray rest;
	// Watches for room while a rest waits; made only then.
	std::unique_ptr<QSocketNotifier> roomWatch;

	Status statusOf(int errorNumber)
	{
		// Only Failed stores a text; Full and NoReader leave the earlier one in place.
		if (errorNumber == EAGAIN || errorNumber == EWOULDBLOCK)
			return Status::Full;
		if (errorNumber == EPIPE)
			return Status::NoReader;
		error = qt_error_string(errorNumber);
		return Status::Failed;
	}

	// Done when nothing is left of a started line.
	Status writeRest()
	{
		if (rest.isEmpty())
			return Status::Done;

		const ssize_t written = writeWithoutSignal(fd, rest.constData(), static_cast<size_t>(rest.size()));
		if (written >= 0)
		{
			rest.remove(0, static_cast<qsizetype>(written));
			return rest.isEmpty() ? Status::Done : Status::Full;
		}

		const Status status = statusOf(errno);
		// A tail is kept only while there is hope of room; after any other error it is given up.
		if (status != Status::Full)
			rest.clear();
		return status;
	}

	void watchForRoom()
	{
		if (roomWatch == nullptr)
		{
			roomWatch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
			QObject::connect(roomWatch.get(), &QSocketNotifier::activated, roomWatch.get(), [this]() {
				// The notifier fires for as long as there is room, so it is switched off once no
				// tail waits; otherwise it would keep the event loop busy.
				if (writeRest() != Status::Full)
					roomWatch->setEnabled(false);
			});
		}
		roomWatch->setEnabled(true);
	}
};

FileOutput::FileOutput()
	: d(std::make_unique<Private>())
{
}

FileOutput::~FileOutput()
{
	close();
}

FileOutput::Status FileOutput::open(const QString& path)
{
	close();
	const QByteArray native = QFile::encodeName(path);
	int fd = -1;
	do
	{
		// O_NONBLOCK makes a pipe without a reader fail with ENXIO instead of waiting for one. An
		// existing file is emptied, and child programs do not inherit the descriptor.
		fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
	} while (fd < 0 && errno == EINTR);

	if (fd < 0)
	{
		const int error = errno;
		// Other special files can give ENXIO too, so the path must really be a pipe.
		if (error == ENXIO && isPipe(native))
			return Status::NoReader;
		d->error = qt_error_string(error);
		return Status::Failed;
	}

	d->fd = fd;
	return Status::Done;
}

bool FileOutput::isOpen() const
{
	return d->fd >= 0;
}

void FileOutput::close()
{
	// The notifier goes before the descriptor, or it would watch a number that is closed or
	// already reused.
	d->roomWatch.reset();
	d->rest.clear();
	if (d->fd >= 0)
	{
		::close(d->fd);
		d->fd = -1;
	}
}

FileOutput::Status FileOutput::write(const QByteArray& line)
{
	if (d->fd < 0)
	{
		d->error = QStringLiteral("the output is not open");
		return Status::Failed;
	}

	// While an older tail still waits, the new line is refused whole and the caller gets Full.
	const Status before = d->writeRest();
	if (before != Status::Done)
		return before;
	if (line.isEmpty())
		return Status::Done;

	const ssize_t written = writeWithoutSignal(d->fd, line.constData(), static_cast<size_t>(line.size()));
	if (written < 0)
		return d->statusOf(errno);

	if (written < line.size())
	{
		// Of a 10000-byte line a pipe may take 4096; the other 5904 wait here, and the line counts
		// as written.
		d->rest = line.mid(static_cast<qsizetype>(written));
		d->watchForRoom();
	}
	return Status::Done;
}

QString FileOutput::errorString() const
{
	return d->error;
}
