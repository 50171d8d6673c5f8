#pragma once

// The web front of the daemon on one protocol: the plain one or the TLS one.
// It owns its embedded HTTP server, applies the webConfig settings (document
// root, port with probing for a free one, TLS files with the installation's
// own pair as fallback), answers ordinary requests through the shared
// FileServer and reports when it starts and stops listening. The plain one
// also announces the web interface over mDNS (BonjourServiceRegister).
// When the installation's own pair has to be made first, that is done in a
// thread of its own: the servers sharing this one's thread answer meanwhile,
// and the TLS one listens once the pair is there.

#include <webserver/HttpLimits.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class BonjourServiceRegister;
class FileServer;
class Logger;
class NetOrigin;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;
class QThread;

class WebServer : public QObject
{
	Q_OBJECT

public:
	// userDataPath: where the default TLS pair is kept, and what the document
	// root may not expose.
	WebServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config, bool useSsl,
		const QString& userDataPath, QObject* parent = nullptr);
	~WebServer() override;

	// Bounds of connections made from now on (tests shorten the times).
	void setLimits(const HttpLimits& limits);

	// What makes the installation's own TLS pair, in a thread of its own
	// (DefaultTlsPair::ensure; tests hold it back). Set before initServer.
	using PairMaker = std::function<bool(const QString& userDataPath, QString& error, bool* created,
		const std::atomic<bool>* cancel)>;
	void setPairMaker(PairMaker maker);

	static constexpr quint16 DEFAULT_PORT = 8090;
	static constexpr quint16 DEFAULT_SSL_PORT = 8092;

public slots:
	void initServer();
	void onServerStopped();
	void onServerStarted(quint16 port);
	void onServerError(const QString& msg);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void setSsdpXmlDesc(const QString& desc);
	void onInitRequestNeedsReply(QtHttpRequest* request, QtHttpReply* reply);
	quint16 getPort() const;

signals:
	void stateChange(bool newState);
	void portChanged(quint16 port);

private:
	QString documentRoot(const QJsonObject& config) const;
	// The settings name no usable key or certificate of their own.
	bool usesDefaultPair(const QJsonObject& config) const;
	void applyTlsSettings(const QJsonObject& config);
	// Starts making the own pair unless that runs already.
	void makeDefaultPair();
	void defaultPairMade(bool ok, const QString& error, bool created);

	quint16 _port;
	QJsonDocument _config;
	bool _useSsl;
	Logger* _log;
	QString _documentRoot;
	QtHttpServer* _server;
	// the plain server's mDNS announcement, a child
	BonjourServiceRegister* _mdnsRegister;
	std::shared_ptr<NetOrigin> _netOrigin;
	const QString _defaultRoot;
	QString _userDataPath;
	QString _defaultCertificatePath;
	QString _defaultKeyPath;
	quint16 _defaultPort;
	std::shared_ptr<FileServer> _fileServer;
	HttpLimits _limits;
	PairMaker _pairMaker;
	// the thread making the own pair, and what tells it to give up
	QThread* _pairThread;
	std::shared_ptr<std::atomic<bool>> _cancelPair;
	// the port is usable: the server starts once the pair is there
	bool _startWhenPairMade;
};
