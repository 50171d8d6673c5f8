/*
 * Keeps a descriptor and a temporary name in step over POSIX calls: open() sets both, commit()
 * gives both up, and discard() clears whichever is still set. That makes discard() harmless to
 * repeat, so open(), a failed commit() and the destructor all rely on it.
 */
#include "OutputFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> s_sequence{ 0 };

} // namespace

OutputFile::OutputFile(std::string target)
	: _target(std::move(target))
{
}

OutputFile::~OutputFile()
{
	discard();
}

bool OutputFile::open()
{
	discard();

	// A fresh name beside the target, so the final rename stays on one file
	// system. Mode 0666 lets the umask decide, as for any newly created file.
	for (int attempt = 0; attempt < 100; ++attempt)
	{
		std::string name = _target + ".part" + std::to_string(::getpid()) + "-" +
			std::to_string(s_sequence.fetch_add(1, std::memory_order_relaxed));
		// O_EXCL refuses a name that already exists instead of reusing that file; the next attempt
		// then takes the next number.
		const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0)
		{
			_fd = fd;
			_temporary = std::move(name);
			return true;
		}
		if (errno != EEXIST)
			return false;
	}
	return false;
}

bool OutputFile::write(const void* data, size_t size)
{
	if (_fd < 0)
		return false;

	const char* bytes = static_cast<const char*>(data);
	while (size > 0)
	{
		// The system may take fewer bytes than asked, so the loop goes on with the rest.
		const ssize_t written = ::write(_fd, bytes, size);
		if (written < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		if (written == 0)
			return false;
		bytes += written;
		size -= static_cast<size_t>(written);
	}
	return true;
}

bool OutputFile::commit()
{
	if (_fd < 0)
		return false;

	const bool synced = ::fsync(_fd) == 0;
	const bool closed = ::close(_fd) == 0;
	// Cleared even when close() failed, so discard() cannot close the same number twice.
	_fd = -1;

	if (!synced || !closed || ::rename(_temporary.c_str(), _target.c_str()) != 0)
	{
		discard();
		return false;
	}
	_temporary.clear();
	return true;
}

void OutputFile::discard()
{
	if (_fd >= 0)
	{
		::close(_fd);
		_fd = -1;
	}
	if (!_temporary.empty())
	{
		::unlink(_temporary.c_str());
		_temporary.clear();
	}
}
