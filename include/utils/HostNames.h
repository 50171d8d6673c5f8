#pragma once

// The names of several hosts at once, for a search that reports the names of
// the devices it found: every lookup runs at the same time (HostLookup), so
// the wait is that of the slowest, not the sum of all, and it has one bound
// for all of them.

#include <utils/WaitBounds.h>

#include <QHash>
#include <QString>
#include <QStringList>

namespace HostNames {

// Looks up the names of `hosts` together: an address (IPv4 or IPv6 as text)
// back to its name, a name forward (found: the name itself). Waits at most
// `boundMs`, and only as long as the job running in this thread (JobStop)
// has time left before its deadline, less the travel of its answer
// (WaitBounds::REPLY_TRAVEL_MS), and is not stopped. The names found by
// then, by host as given; a host whose lookup failed or did not end in time
// is missing, and so is every host beyond the first
// HostLookup::TOGETHER_MOST different ones.
QHash<QString, QString> lookUpTogether(const QStringList& hosts, int boundMs = WaitBounds::LOOKUP_MS);

} // namespace HostNames
