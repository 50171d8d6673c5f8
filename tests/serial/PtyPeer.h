#pragma once

// A real serial peer for the driver tests: socat joins two pseudo-terminals,
// the driver opens one end (ttyA) and a small fake board reads the other end
// (ttyB) on a thread of its own, keeps every byte it received and answers the
// ESP hello and goodbye frames like the firmware does.

#include <common/PeerProcess.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

class SocatPair
{
public:
	SocatPair() = default;
	~SocatPair() { stop(); }

	bool isValid() const { return _dir.isValid(); }
	QString endA() const { return _dir.filePath("ttyA"); }
	QString endB() const { return _dir.filePath("ttyB"); }
	QString dir() const { return _dir.path(); }

	// Starts socat and waits until both links exist.
	bool start(const QString& linkA = QString(), const QString& linkB = QString())
	{
		_linkA = linkA.isEmpty() ? endA() : linkA;
		_linkB = linkB.isEmpty() ? endB() : linkB;
		_process.setProgram("socat");
		_process.setArguments({ "-d", "-d", QString("pty,raw,echo=0,link=%1").arg(_linkA),
			QString("pty,raw,echo=0,link=%1").arg(_linkB) });
		_process.setStandardErrorFile(QProcess::nullDevice());
		_process.start();
		if (!_process.waitForStarted(testsupport::kWaitMs))
			return false;
		return testsupport::waitFor([this]() { return QFileInfo::exists(_linkA) && QFileInfo::exists(_linkB); });
	}

	// Writes bytes into end A, as a driver would: once the driver has closed
	// its port, they reach the board behind everything the driver wrote, so a
	// board that has them has all of it.
	bool writeToA(const QByteArray& data) const
	{
		const int fd = ::open(QFile::encodeName(_linkA).constData(), O_WRONLY | O_NOCTTY);
		if (fd < 0)
			return false;
		const bool written = ::write(fd, data.constData(), size_t(data.size())) == ssize_t(data.size());
		::close(fd);
		return written;
	}

	void stop()
	{
		_process.endGroup(3000);
		// socat removes its links on a clean exit; make sure of it after a kill
		if (!_linkA.isEmpty())
			QFile::remove(_linkA);
		if (!_linkB.isEmpty())
			QFile::remove(_linkB);
	}

	// SIGSTOP/SIGCONT: a peer that stops reading and comes back.
	void pause(bool paused)
	{
		if (_process.state() == QProcess::Running)
			::kill(pid_t(_process.processId()), paused ? SIGSTOP : SIGCONT);
	}

private:
	QTemporaryDir _dir;
	testsupport::PeerProcess _process;
	QString _linkA;
	QString _linkB;
};

class PtyBoard
{
public:
	explicit PtyBoard(bool answerEsp = false) : _answerEsp(answerEsp) {}
	~PtyBoard() { stop(); }

	bool open(const QString& path)
	{
		_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (_fd < 0)
			return false;
		termios tio{};
		if (::tcgetattr(_fd, &tio) == 0)
		{
			::cfmakeraw(&tio);
			::tcsetattr(_fd, TCSANOW, &tio);
		}
		_running = true;
		_thread = std::thread([this]() { run(); });
		return true;
	}

	void stop()
	{
		_running = false;
		if (_thread.joinable())
			_thread.join();
		if (_fd >= 0)
			::close(_fd);
		_fd = -1;
	}

	QByteArray received() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _received;
	}

	QByteArray take()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		QByteArray all = _received;
		_received.clear();
		return all;
	}

	int hellos() const { return _hellos.load(); }
	int goodbyes() const { return _goodbyes.load(); }

	// Waits (with the caller's event loop running) until at least size bytes came.
	bool waitFor(int size) const
	{
		return testsupport::waitFor([this, size]() { return received().size() >= size; });
	}

	static QByteArray hello() { return QByteArray("EzU*\xA2\x15orvexium", 14); }
	static QByteArray goodbye() { return QByteArray("EzU*\xA2\x35orvexium", 14); }

private:
	void run()
	{
		char chunk[4096];
		QByteArray scan; // the unanswered tail of the stream
		while (_running)
		{
			pollfd pfd{ _fd, POLLIN, 0 };
			if (::poll(&pfd, 1, 20) <= 0)
				continue;
			const ssize_t n = ::read(_fd, chunk, sizeof(chunk));
			if (n <= 0)
			{
				::usleep(20000);
				continue;
			}
			{
				std::lock_guard<std::mutex> lock(_mutex);
				_received.append(chunk, int(n));
			}
			if (!_answerEsp)
				continue;
			scan.append(chunk, int(n));
			// answer each complete hello and goodbye once, in stream order
			for (;;)
			{
				const int h = int(scan.indexOf(hello()));
				const int g = int(scan.indexOf(goodbye()));
				if (h < 0 && g < 0)
					break;
				if (h >= 0 && (g < 0 || h < g))
				{
					++_hellos;
					writeAll("\r\n\x01\x02*** Welcome: Ezu driver v1.0, OrvexSerial test board ***\r\n");
					scan.remove(0, h + 14);
				}
				else
				{
					++_goodbyes;
					writeAll("Stats: frames 12, good 12, checksum errors 0, bye\r\n");
					scan.remove(0, g + 14);
				}
			}
			if (scan.size() > 13)
				scan.remove(0, scan.size() - 13);
		}
	}

	void writeAll(const QByteArray& data)
	{
		const char* p = data.constData();
		qsizetype left = data.size();
		while (left > 0)
		{
			const ssize_t n = ::write(_fd, p, size_t(left));
			if (n <= 0)
				return;
			p += n;
			left -= n;
		}
	}

	bool _answerEsp;
	int _fd = -1;
	std::atomic<bool> _running{ false };
	std::thread _thread;
	mutable std::mutex _mutex;
	QByteArray _received;
	std::atomic<int> _hellos{ 0 };
	std::atomic<int> _goodbyes{ 0 };
};
