/*
 * Turns a failed accept into a pause: after RESUME_MS the server accepts again if it still
 * listens, with at most one warning per LOG_INTERVAL_MS.
 */
#include <utils/AcceptPause.h>

#include <utils/Logger.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <memory>

namespace AcceptPause {

void watch(QTcpServer* server, Logger* log)
{
	// Shared with the lambda to outlive this call; not valid until the first error, which is
	// therefore logged.
	auto lastLine = std::make_shared<QElapsedTimer>();
	QObject::connect(server, &QTcpServer::acceptError, server, [server, log, lastLine](QAbstractSocket::SocketError) {
		if (!lastLine->isValid() || lastLine->elapsed() >= LOG_INTERVAL_MS)
		{
			lastLine->start();
			Warning(log, "No new connection can be accepted now (%s); accepting pauses for %d ms",
				QSTRING_CSTR(server->errorString()), RESUME_MS);
		}
		// Qt stopped accepting for any error that is not a passing one
		QTimer::singleShot(RESUME_MS, server, [server]() {
			if (server->isListening())
				server->resumeAccepting();
		});
	});
}

} // namespace AcceptPause
