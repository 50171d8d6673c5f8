#include <webserver/WebServer.h>

#include <bonjour/BonjourServiceRegister.h>
#include <webserver/DefaultTlsPair.h>
#include <webserver/FileServer.h>
#include <webserver/QtHttpReply.h>
#include <webserver/QtHttpRequest.h>
#include <webserver/QtHttpServer.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>

#include <algorithm>

namespace {

// Certificate and key files are small; a larger one is not read.
constexpr qint64 MAX_TLS_FILE_BYTES = 1024 * 1024;

QByteArray readTlsFile(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_TLS_FILE_BYTES)
		return QByteArray();
	return file.read(MAX_TLS_FILE_BYTES);
}

// a path is inside or equal to another (both canonical)
bool within(const QString& path, const QString& base)
{
	return path == base || path.startsWith(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
}

} // namespace

WebServer::WebServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config, bool useSsl,
	const QString& userDataPath, QObject* parent)
	: QObject(parent)
	, _port(0)
	, _config(config)
	, _useSsl(useSsl)
	, _log(Logger::getInstance(QStringLiteral("WEBSERVER"), Logger::INFO))
	, _server(nullptr)
	, _mdnsRegister(nullptr)
	, _netOrigin(std::move(netOrigin))
	, _defaultRoot(QStringLiteral(":/www"))
	, _userDataPath(userDataPath)
	, _defaultCertificatePath(DefaultTlsPair::certificatePath(userDataPath))
	, _defaultKeyPath(DefaultTlsPair::keyPath(userDataPath))
	, _defaultPort(DEFAULT_PORT)
	, _pairMaker(&DefaultTlsPair::ensure)
	, _pairThread(nullptr)
	, _startWhenPairMade(false)
{
}

WebServer::~WebServer()
{
	Debug(_log, "Prepare to shutdown");
	if (_pairThread != nullptr)
	{
		// a key half made is given up; its result, posted to this object, goes with it
		_cancelPair->store(true);
		_pairThread->wait();
		delete _pairThread;
		_pairThread = nullptr;
	}
	if (_server != nullptr)
		_server->stop();
	// its TLS connections go now, and with them the crypto library's state of this thread
	delete _server;
	_server = nullptr;
	if (_useSsl)
		DefaultTlsPair::releaseThreadState();
	Debug(_log, "Webserver instance is closed");
}

void WebServer::setPairMaker(PairMaker maker)
{
	_pairMaker = std::move(maker);
}

void WebServer::setLimits(const HttpLimits& limits)
{
	_limits = limits;
	if (_server != nullptr)
		_server->setLimits(limits);
}

void WebServer::initServer()
{
	Info(_log, "Initialize Webserver");

	_server = new QtHttpServer(_netOrigin, this);
	_server->setServerName(QStringLiteral("Orvexium WebServer %1").arg(_useSsl ? QStringLiteral("(HTTPS)") : QStringLiteral("(HTTP)")));
	_server->setLimits(_limits);
	if (_useSsl)
	{
		_server->setUseSecure(true);
		_defaultPort = DEFAULT_SSL_PORT;
	}

	connect(_server, &QtHttpServer::started, this, &WebServer::onServerStarted);
	connect(_server, &QtHttpServer::stopped, this, &WebServer::onServerStopped);
	connect(_server, &QtHttpServer::error, this, &WebServer::onServerError);
	connect(_server, &QtHttpServer::requestNeedsReply, this, &WebServer::onInitRequestNeedsReply);

	handleSettingsUpdate(settings::type::webConfig, _config);
}

void WebServer::onServerStarted(quint16 port)
{
	// the configured port was taken
	if (port != _port)
	{
		Warning(_log, "The requested Port '%d' was already in use, will use Port '%d' instead", _port, port);
		_port = port;
		emit portChanged(_port);
	}
	Info(_log, "Started: '%s' on port: %d", QSTRING_CSTR(_server->getServerName()), port);
	// the plain server announces the web interface over mDNS, anew when its port changed
	if (!_useSsl && (_mdnsRegister == nullptr || _mdnsRegister->getPort() != port))
	{
		delete _mdnsRegister;
		_mdnsRegister = new BonjourServiceRegister(this, DiscoveryRecord::Service::Orvexium, port);
		_mdnsRegister->scheduleStart();
	}
	emit stateChange(true);
}

void WebServer::onServerStopped()
{
	Info(_log, "Stopped: %s", QSTRING_CSTR(_server->getServerName()));
	emit stateChange(false);
}

void WebServer::onServerError(const QString& msg)
{
	Error(_log, "%s", QSTRING_CSTR(msg));
}

QString WebServer::documentRoot(const QJsonObject& config) const
{
	const QString root = config.value(QLatin1String("document_root")).toString(_defaultRoot);
	if (root.trimmed().isEmpty() || root == _defaultRoot)
		return _defaultRoot;

	// a root that is, holds or lies inside the user data directory would serve
	// the settings database and the TLS key
	const QFileInfo info(root);
	bool valid = info.exists() && info.isDir();
	if (valid && !_userDataPath.isEmpty())
	{
		const QString realRoot = info.canonicalFilePath();
		const QString realData = QFileInfo(_userDataPath).canonicalFilePath();
		if (!realData.isEmpty() && (within(realData, realRoot) || within(realRoot, realData)))
			valid = false;
	}
	if (!valid)
	{
		Error(_log, "Document_root '%s' is invalid", QSTRING_CSTR(root));
		return _defaultRoot;
	}
	return root;
}

void WebServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::webConfig || _server == nullptr)
		return;

	Info(_log, "Apply Webserver settings");
	const QJsonObject object = config.object();
	_config = config;

	_documentRoot = documentRoot(object);
	Info(_log, "Set document root to: %s", QSTRING_CSTR(_documentRoot));
	FileServer::setBaseUrl(_documentRoot);

	const int configured = object.value(_useSsl ? QLatin1String("sslPort") : QLatin1String("port")).toInt(_defaultPort);
	const quint16 requested = static_cast<quint16>(std::clamp(configured, 1, 65535));
	if (requested != _port)
	{
		_port = requested;
		_server->stop();
	}

	// the server takes the next free port when this one is taken (the one it
	// took is in effect once it started); the settings keep theirs
	bool startable = true;

	if (_useSsl && usesDefaultPair(object) && !DefaultTlsPair::isUsable(_defaultCertificatePath, _defaultKeyPath))
	{
		// Making the key takes seconds: the servers sharing this thread
		// answer meanwhile, and this one listens once the pair is there.
		_startWhenPairMade = true;
		startable = false;
		makeDefaultPair();
	}
	else if (_useSsl)
	{
		// a pair still being made is no longer what this server waits for
		_startWhenPairMade = false;
		applyTlsSettings(object);
	}

	if (startable)
		_server->start(_port);
	emit portChanged(_port);
}

void WebServer::makeDefaultPair()
{
	if (_pairThread != nullptr)
		return;

	Info(_log, "Making the default SSL certificate and key; %s starts once they are there",
		QSTRING_CSTR(_server->getServerName()));
	_cancelPair = std::make_shared<std::atomic<bool>>(false);
	_pairThread = QThread::create([this, maker = _pairMaker, path = _userDataPath, cancel = _cancelPair]() {
		QString error;
		bool created = false;
		const bool ok = maker(path, error, &created, cancel.get());
		DefaultTlsPair::releaseThreadState();
		QMetaObject::invokeMethod(
			this, [this, ok, error, created]() { defaultPairMade(ok, error, created); }, Qt::QueuedConnection);
	});
	_pairThread->setObjectName(QStringLiteral("TlsPairMaker"));
	_pairThread->start(QThread::LowPriority);
}

void WebServer::defaultPairMade(bool ok, const QString& error, bool created)
{
	if (_pairThread != nullptr)
	{
		_pairThread->wait();
		delete _pairThread;
		_pairThread = nullptr;
	}

	if (!ok)
		Error(_log, "The default SSL certificate and key are not available: %s", QSTRING_CSTR(error));
	else if (created)
		Info(_log, "Created the default SSL certificate and key in '%s'",
			QSTRING_CSTR(QFileInfo(_defaultKeyPath).absolutePath()));

	// the settings as they are now: they may have changed meanwhile
	applyTlsSettings(_config.object());
	if (_startWhenPairMade)
		_server->start(_port);
}

quint16 WebServer::getPort() const
{
	return _port;
}

bool WebServer::usesDefaultPair(const QJsonObject& config) const
{
	const QString keyPath = config.value(QLatin1String("keyPath")).toString();
	const QString crtPath = config.value(QLatin1String("crtPath")).toString();
	const auto isDefault = [](const QString& path, const QString& defaultPath) {
		return path.trimmed().isEmpty() || path == defaultPath || !QFile::exists(path);
	};
	return isDefault(keyPath, _defaultKeyPath) || isDefault(crtPath, _defaultCertificatePath);
}

void WebServer::applyTlsSettings(const QJsonObject& config)
{
	QString keyPath = config.value(QLatin1String("keyPath")).toString();
	QString crtPath = config.value(QLatin1String("crtPath")).toString();

	bool defaultKey = keyPath.trimmed().isEmpty() || keyPath == _defaultKeyPath;
	if (!defaultKey && !QFile::exists(keyPath))
	{
		Error(_log, "No SSL key found at '%s' falling back to internal", QSTRING_CSTR(keyPath));
		defaultKey = true;
	}
	bool defaultCertificate = crtPath.trimmed().isEmpty() || crtPath == _defaultCertificatePath;
	if (!defaultCertificate && !QFile::exists(crtPath))
	{
		Error(_log, "No SSL certificate found at '%s' falling back to internal", QSTRING_CSTR(crtPath));
		defaultCertificate = true;
	}

	// the own pair is there by now (made beforehand, away from this thread)
	QString passPhrase = config.value(QLatin1String("keyPassPhrase")).toString();
	if (defaultKey || defaultCertificate)
	{
		if (defaultKey)
		{
			keyPath = _defaultKeyPath;
			// the default key has no pass phrase
			passPhrase.clear();
		}
		if (defaultCertificate)
			crtPath = _defaultCertificatePath;
	}

	QList<QSslCertificate> accepted;
	const QDate tomorrow = QDate::currentDate().addDays(1);
	for (const QSslCertificate& certificate : QSslCertificate::fromData(readTlsFile(crtPath), QSsl::Pem))
	{
		if (!certificate.isNull() && certificate.expiryDate().date() >= tomorrow)
			accepted.append(certificate);
		else
			Error(_log, "The provided SSL certificate is invalid/not supported/reached expiry date ('%s')",
				QSTRING_CSTR(crtPath));
	}
	if (!accepted.isEmpty())
	{
		Info(_log, "Setup SSL certificate");
		_server->setCertificates(accepted);
	}
	else
	{
		Error(_log, "No valid SSL certificate has been found ('%s'). Did you install OpenSSL?", QSTRING_CSTR(crtPath));
	}

	const QSslKey key(readTlsFile(keyPath), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passPhrase.toUtf8());
	if (key.isNull())
	{
		Error(_log, "The provided SSL key is invalid or not supported use RSA encrypt and PEM format ('%s')",
			QSTRING_CSTR(keyPath));
	}
	else
	{
		Info(_log, "Setup private SSL key");
		_server->setPrivateKey(key);
	}
}

void WebServer::setSsdpXmlDesc(const QString& desc)
{
	FileServer::setSsdpXmlDesc(desc);
}

void WebServer::onInitRequestNeedsReply(QtHttpRequest* request, QtHttpReply* reply)
{
	if (_fileServer == nullptr)
		_fileServer = FileServer::shared();
	// each server its own root: the same in the program, where both read one setting
	_fileServer->handleRequest(request, reply, _documentRoot);
}
