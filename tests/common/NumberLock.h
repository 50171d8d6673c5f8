#pragma once

// A number (a port, an X display) reserved among the test programs that run
// side by side, also in namespaces of their own: a lock on a file named after
// the number in a directory they all share under /tmp. The lock lives as long
// as its descriptor, and the kernel lets it go when the process ends, however
// it ends.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// What lockNumber() returns besides a descriptor that holds the lock.
constexpr int kNumberTaken = -1;
// The shared directory or its file cannot be made: nothing can be reserved.
constexpr int kNumberUnshared = -2;

inline int lockNumber(const char* directory, int number)
{
	// sticky and open to all, as /tmp: developers and CI (root) share it
	if (::mkdir(directory, 01777) == 0)
		::chmod(directory, 01777);
	struct stat status{};
	if (::stat(directory, &status) != 0 || !S_ISDIR(status.st_mode))
		return kNumberUnshared;
	const std::string path = std::string(directory) + '/' + std::to_string(number);
	const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return kNumberUnshared;
	if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
	{
		::close(fd);
		return kNumberTaken;
	}
	return fd;
}

} // namespace testsupport
