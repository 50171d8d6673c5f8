#include <api/RequestErrorLog.h>

#include <utils/Logger.h>
#include <utils/PeerLogKind.h>

namespace {

constexpr int LINES_PER_MINUTE = 5;
// Lines of all clients together a minute: a crowd of addresses, each within
// its share, still fills no more than this.
constexpr int LINES_OF_ALL_PER_MINUTE = 50;

PeerLogKind& kind()
{
	static PeerLogKind instance(QStringLiteral("Malformed or invalid requests from"), Logger::WARNING,
		LINES_PER_MINUTE, LINES_OF_ALL_PER_MINUTE);
	return instance;
}

} // namespace

namespace RequestErrorLog {

bool admit(const QString& peer, Logger* log)
{
	return kind().admit(peer, log);
}

void reset()
{
	kind().reset();
}

} // namespace RequestErrorLog
