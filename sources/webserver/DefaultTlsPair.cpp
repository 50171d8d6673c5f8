/*
 * Keeps a self-signed RSA certificate and its key under the user data directory. ensure() first
 * lets isUsable() check the files on disk and keeps a pair that parses, matches and stays valid
 * for more than a day; otherwise makePair() builds a new one in memory and writeFile() stores both
 * parts. OpenSSL objects are held by Owned pointers, and the thread's OpenSSL error queue is
 * cleared after each check or build, so old errors do not mislead later calls on that thread.
 */
#include <webserver/DefaultTlsPair.h>

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QHostInfo>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

constexpr int KEY_BITS = 4096;
constexpr long VALID_DAYS = 3650;
// certificate and key files are small; a larger file is not read
constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;

// One deleter for all OpenSSL types used here: the pointer type picks the overload with the
// matching free function.
struct Free
{
	void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
	void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
	void operator()(X509* p) const { X509_free(p); }
	void operator()(BIO* p) const { BIO_free(p); }
	void operator()(BIGNUM* p) const { BN_free(p); }
	void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A file that cannot be opened or is too large reads as empty, which checkPair() takes as no
// usable pair.
QByteArray readSmallFile(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_FILE_BYTES)
		return QByteArray();
	// Bounded again, as the file may have grown after size() was taken.
	return file.read(MAX_FILE_BYTES);
}

QByteArray bioBytes(BIO* bio)
{
	char* data = nullptr;
	// The memory belongs to the BIO, so the bytes are copied out before the BIO is freed.
	const long size = BIO_get_mem_data(bio, &data);
	return (size > 0 && data != nullptr) ? QByteArray(data, static_cast<qsizetype>(size)) : QByteArray();
}

bool addExtension(X509* certificate, int nid, const char* value)
{
	X509V3_CTX context;
	X509V3_set_ctx_nodb(&context);
	// The certificate is its own issuer. The subject key identifier is a hash of its public key,
	// so that key must be set before.
	X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
	Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
	// X509_add_ext stores a copy, so the extension made here is still freed on return.
	return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Called now and then while a key is made: 0 gives up.
int keyProgress(EVP_PKEY_CTX* context)
{
	const auto* cancel = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(context));
	return (cancel != nullptr && cancel->load()) ? 0 : 1;
}

// Returns null on failure and also once cancel turns true, because keyProgress() then makes the
// generation fail. A null cancel means it runs to its end.
Owned<EVP_PKEY> makeKey(const std::atomic<bool>* cancel)
{
	Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
	if (context == nullptr || EVP_PKEY_keygen_init(context.get()) <= 0
		|| EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), KEY_BITS) <= 0)
		return nullptr;
	// The const is cast away only to fit the call; keyProgress() puts it back and just reads the
	// flag.
	EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::atomic<bool>*>(cancel));
	EVP_PKEY_CTX_set_cb(context.get(), keyProgress);
	EVP_PKEY* key = nullptr;
	if (EVP_PKEY_keygen(context.get(), &key) <= 0)
		return nullptr;
	return Owned<EVP_PKEY>(key);
}

// A new key and certificate as PEM texts.
bool makePair(QByteArray& certificatePem, QByteArray& keyPem, QString& error, const std::atomic<bool>* cancel)
{
	Owned<EVP_PKEY> key(makeKey(cancel));
	Owned<X509> certificate(X509_new());
	Owned<BIGNUM> serial(BN_new());
	if (key == nullptr || certificate == nullptr || serial == nullptr)
	{
		// A cancelled generation fails like any other, so the flag decides the text.
		error = (cancel != nullptr && cancel->load()) ? QStringLiteral("cancelled")
													  : QStringLiteral("the key could not be made");
		return false;
	}

	QString host = QHostInfo::localHostName();
	if (host.isEmpty())
		host = QStringLiteral("localhost");
	const QByteArray hostUtf8 = host.toUtf8();
	// A host named box gives localhost, box, box.local and the two loopback addresses.
	const QByteArray altNames = "DNS:localhost,DNS:" + hostUtf8 + ",DNS:" + hostUtf8 + ".local,IP:127.0.0.1,IP:::1";

	X509_NAME* name = X509_get_subject_name(certificate.get());
	// The chain stops at the first failure, and its order matters. Version value 2 means X.509 v3,
	// which extensions need. A serial of up to 159 bits fits 20 bytes with the sign bit clear. The
	// subject is filled before it is copied as the issuer, and signing comes last because the
	// signature covers everything set before it.
	const bool ok = X509_set_version(certificate.get(), 2) == 1
		&& BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1
		&& BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr
		&& X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr
		&& X509_time_adj_ex(X509_getm_notAfter(certificate.get()), static_cast<int>(VALID_DAYS), 0, nullptr) != nullptr
		&& X509_set_pubkey(certificate.get(), key.get()) == 1
		&& X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
			   reinterpret_cast<const unsigned char*>(hostUtf8.constData()), -1, -1, 0) == 1
		&& X509_set_issuer_name(certificate.get(), name) == 1
		&& addExtension(certificate.get(), NID_subject_alt_name, altNames.constData())
		&& addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")
		&& addExtension(certificate.get(), NID_ext_key_usage, "serverAuth")
		&& addExtension(certificate.get(), NID_subject_key_identifier, "hash")
		&& X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
	if (!ok)
	{
		error = QStringLiteral("the certificate could not be made");
		return false;
	}

	Owned<BIO> certificateBio(BIO_new(BIO_s_mem()));
	Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
	if (certificateBio == nullptr || keyBio == nullptr || PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1
		|| PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
	{
		error = QStringLiteral("the pair could not be written as PEM");
		return false;
	}
	certificatePem = bioBytes(certificateBio.get());
	keyPem = bioBytes(keyBio.get());
	return !certificatePem.isEmpty() && !keyPem.isEmpty();
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions, QString& error)
{
	// QSaveFile writes to a temporary file that replaces the target on commit(), so a failure
	// leaves the old file as it was. Permissions are set before the data, so the key's bytes
	// arrive in a file already limited to its owner.
	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(permissions) || file.write(data) != data.size()
		|| !file.commit())
	{
		error = QStringLiteral("'%1' could not be written: %2").arg(path, file.errorString());
		return false;
	}
	return true;
}

} // namespace

namespace DefaultTlsPair {

QString certificatePath(const QString& userDataPath)
{
	return QDir(userDataPath).filePath(QStringLiteral("tls/orvexium.crt"));
}

QString keyPath(const QString& userDataPath)
{
	return QDir(userDataPath).filePath(QStringLiteral("tls/orvexium.key"));
}

namespace {

bool checkPair(const QString& certificateFile, const QString& keyFile)
{
	const QByteArray certificatePem = readSmallFile(certificateFile);
	const QByteArray keyPem = readSmallFile(keyFile);
	if (certificatePem.isEmpty() || keyPem.isEmpty())
		return false;

	// These BIOs read the arrays in place, so the arrays must outlive them. The casts to int hold
	// because a file has at most 1 MiB.
	Owned<BIO> certificateBio(BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size())));
	Owned<BIO> keyBio(BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size())));
	if (certificateBio == nullptr || keyBio == nullptr)
		return false;
	Owned<X509> certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
	// an empty pass phrase: the default key is not encrypted
	Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
	if (certificate == nullptr || key == nullptr)
		return false;

	// still valid a day from now
	const time_t tomorrow = time(nullptr) + 24 * 3600;
	// The result is negative when the end is not after tomorrow and 0 on error; both reject the
	// pair.
	if (X509_cmp_time(X509_get0_notAfter(certificate.get()), const_cast<time_t*>(&tomorrow)) <= 0)
		return false;
	return X509_check_private_key(certificate.get(), key.get()) == 1;
}

} // namespace

bool isUsable(const QString& certificateFile, const QString& keyFile)
{
	const bool usable = checkPair(certificateFile, keyFile);
	// a file that did not parse leaves its errors in the thread's queue
	ERR_clear_error();
	return usable;
}

// True means a usable pair is on disk; created tells a new pair from one that was already there,
// and is set only after both files are written.
bool ensure(const QString& userDataPath, QString& error, bool* created, const std::atomic<bool>* cancel)
{
	if (created != nullptr)
		*created = false;
	if (userDataPath.isEmpty())
	{
		error = QStringLiteral("no user data directory");
		return false;
	}

	const QString certificateFile = certificatePath(userDataPath);
	const QString keyFile = keyPath(userDataPath);
	if (isUsable(certificateFile, keyFile))
		return true;

	const QString directory = QFileInfo(keyFile).absolutePath();
	if (!QDir().mkpath(directory))
	{
		error = QStringLiteral("'%1' could not be made").arg(directory);
		return false;
	}
	QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

	QByteArray certificatePem;
	QByteArray keyPem;
	const bool made = makePair(certificatePem, keyPem, error, cancel);
	ERR_clear_error();
	if (!made)
		return false;

	// the key first: a certificate without its key is made anew next time anyway
	if (!writeFile(keyFile, keyPem, QFileDevice::ReadOwner | QFileDevice::WriteOwner, error)
		|| !writeFile(certificateFile, certificatePem,
			QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther, error))
		return false;

	if (created != nullptr)
		*created = true;
	return true;
}

// For a thread that has finished its OpenSSL work: OPENSSL_thread_stop() frees the library's data
// for that thread.
void releaseThreadState()
{
	ERR_clear_error();
	OPENSSL_thread_stop();
}

} // namespace DefaultTlsPair
