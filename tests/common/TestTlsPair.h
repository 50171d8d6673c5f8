#pragma once

// A self-signed TLS pair with a 2048-bit key, made by the openssl program and
// put where the program keeps its own pair in a user data directory. A
// program started there takes it instead of making its own: a 4096-bit key,
// seconds of work of random length (many more on a busy machine) in the
// thread its HTTPS server shares with the JSON and HTTP servers, which answer
// nothing meanwhile. Tests of the own pair itself start without it.

#include <common/PeerProcess.h>
#include <common/WaitFor.h>

#include <webserver/DefaultTlsPair.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace testsupport {

inline bool placeTestTlsPair(const QString& userDataPath)
{
	const QString certificate = DefaultTlsPair::certificatePath(userDataPath);
	const QString key = DefaultTlsPair::keyPath(userDataPath);
	if (!QDir().mkpath(QFileInfo(key).absolutePath()))
		return false;
	PeerProcess openssl;
	openssl.setProcessChannelMode(QProcess::MergedChannels);
	openssl.start(QStringLiteral("openssl"),
		{ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext",
			"subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", certificate });
	return openssl.waitForFinished(kWaitMs) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0
		&& DefaultTlsPair::isUsable(certificate, key);
}

} // namespace testsupport
