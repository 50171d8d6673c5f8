// The descriptor limit of Linux (RLIMIT_NOFILE).

#include <utils/DescriptorLimit.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/resource.h>

namespace DescriptorLimit {

namespace {

qint64 limitValue(rlim_t value)
{
	if (value == RLIM_INFINITY || value > static_cast<rlim_t>(std::numeric_limits<qint32>::max()))
		return std::numeric_limits<qint32>::max();
	return static_cast<qint64>(value);
}

} // namespace

qint64 raiseSoftLimit(QString& error)
{
	error.clear();
	struct rlimit limit {};
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
	{
		error = qt_error_string(errno);
		return softLimit();
	}
	// (a hard limit without bound is not taken whole: some libraries size
	// tables by the soft limit)
	const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(RAISE_AT_MOST));
	if (limit.rlim_cur < wanted)
	{
		limit.rlim_cur = wanted;
		if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
			error = qt_error_string(errno);
	}
	return softLimit();
}

qint64 softLimit()
{
	struct rlimit limit {};
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return std::numeric_limits<qint32>::max();
	return limitValue(limit.rlim_cur);
}

} // namespace DescriptorLimit
