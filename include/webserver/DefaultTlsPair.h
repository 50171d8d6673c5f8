#pragma once

// The installation's own TLS certificate and key for the HTTPS server when
// the settings name none: made on first need with OpenSSL (RSA 4096 key as
// unencrypted PKCS#8 PEM, self-signed certificate for this machine's names,
// valid 10 years) and kept under the user data directory. A pair that is
// missing, expired or whose key does not belong to the certificate is made
// anew. Making the key takes seconds, so it is done away from the threads
// that serve clients. The key is never logged.

#include <QString>

#include <atomic>

namespace DefaultTlsPair {

// "<userDataPath>/tls/orvexium.crt" and "<userDataPath>/tls/orvexium.key".
QString certificatePath(const QString& userDataPath);
QString keyPath(const QString& userDataPath);

// Makes sure a usable pair is there; false with the reason in `error`.
// `created` tells whether a new pair was written. Setting `cancel` while a
// key is being made gives up (false) within moments.
bool ensure(const QString& userDataPath, QString& error, bool* created = nullptr,
	const std::atomic<bool>* cancel = nullptr);

// True when both files are there, the certificate is valid for at least
// another day and the key belongs to it.
bool isUsable(const QString& certificateFile, const QString& keyFile);

// Releases what the crypto library keeps for the calling thread (error
// queue, random generators); called by a thread that is done with TLS, as
// its end may come in an order where the library's own clean-up misses it.
void releaseThreadState();

} // namespace DefaultTlsPair
