#include <utils/HostNames.h>

#include <utils/HostLookup.h>
#include <utils/JobStop.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

QHash<QString, QString> HostNames::lookUpTogether(const QStringList& hosts, int boundMs)
{
	const int ms = JobStop::remaining(boundMs, WaitBounds::REPLY_TRAVEL_MS);
	QHash<QString, QString> names;
	QStringList asked = hosts;
	asked.removeDuplicates();
	if (asked.isEmpty() || ms <= 0 || JobStop::requested())
		return names;

	QEventLoop loop;
	qsizetype unanswered = asked.size();
	{
		// The lookups are its children: those not answered when it goes are abandoned.
		QObject owner;
		for (const QString& host : asked)
		{
			const auto done = [&names, &unanswered, &loop, host](const HostLookup::Result& result) {
				if (result.found())
					names.insert(host, result.hostName);
				if (--unanswered == 0)
					loop.quit();
			};
			const QHostAddress address(host);
			if (address.isNull())
				HostLookup::lookup(host, &owner, done, ms);
			else
				HostLookup::reverse(address, &owner, done, ms);
		}

		// the lookups' own bounds end the wait, and so does the job's stop
		QTimer watch;
		QObject::connect(&watch, &QTimer::timeout, &loop, [&loop]() {
			if (JobStop::requested())
				loop.quit();
		});
		watch.start(JobStop::SLICE_MS);
		QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
		if (unanswered > 0)
			loop.exec();
	}
	return names;
}
