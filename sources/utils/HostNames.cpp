/*
 * Resolves several hosts together within one time bound and returns only those whose result counts
 * as found.
 */
#include <utils/HostNames.h>

#include <utils/HostLookup.h>
#include <utils/JobStop.h>

QHash<QString, QString> HostNames::lookUpTogether(const QStringList& hosts, int boundMs)
{
	const int ms = JobStop::remaining(boundMs, WaitBounds::REPLY_TRAVEL_MS);
	QHash<QString, QString> names;
	// With no time left, not even a kept answer is fetched.
	if (hosts.isEmpty() || ms <= 0 || JobStop::requested())
		return names;

	const QHash<QString, HostLookup::Result> results = HostLookup::resolveTogether(hosts, ms);
	for (auto result = results.cbegin(); result != results.cend(); ++result)
	{
		if (result->found())
			names.insert(result.key(), result->hostName);
	}
	return names;
}
