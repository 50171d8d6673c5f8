#pragma once

// The flatbuffers image server: listens on TCP and on the local socket
// "orvexium-domain", gives every client a FlatBuffersServerConnection, turns
// each received picture into an Image<ColorRgb> and hands it to every
// instance through the signal hub. It also owns the HDR treatment of network
// pictures: RGB pictures go through its LUT while tone mapping is on, NV12
// pictures are always converted through the LUT's YUV tables. Pictures of
// the protobuf server pass through it for the same tone mapping. At most
// ClientLimits::MAX_CLIENTS clients at once (both listeners together), and
// ClientLimits::MAX_CLIENTS_PER_PEER TCP clients of one address; when they
// are taken, a TCP client that only holds its slot gives way to a newcomer
// (ClientSlots). The frames being read by all clients together take at most
// FrameReader::BUDGET_BYTES.
//
// Lives in "FlatProtoThread" with its listeners and connections.

#include <flatbuffers/server/FlatBuffersParser.h>
#include <utils/BodyBudget.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/LutLoader.h>
#include <utils/MemoryBuffer.h>
#include <utils/PeerLog.h>
#include <utils/VideoPixelFormat.h>
#include <utils/settings.h>

#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class ClientSlots;
class FlatBuffersServerConnection;
class Logger;
class NetOrigin;
class PeerLogGate;
class QLocalServer;
class QTcpServer;
class QTimer;

class FlatBuffersServer : public QObject, public LutLoader
{
	Q_OBJECT

public:
	// The name of the local socket (a file in the temporary directory).
	static constexpr const char* LOCAL_SOCKET_NAME = "orvexium-domain";

	// While no LUT is loaded, an NV12 picture tries to load it again at most this often.
	static constexpr int64_t LUT_RETRY_INTERVAL_MS = 1000;

	FlatBuffersServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config, const QString& rootPath,
		QObject* parent = nullptr);
	~FlatBuffersServer() override;

	// The TCP port listened on, 0 while not listening.
	quint16 serverPort() const;
	bool isLocalServerListening() const;
	int connectionCount() const;

	// A received picture, called directly by its connection while the picture
	// points into the connection's receive buffer: converted and handed to
	// every instance. Returns why the picture was refused, empty when it was
	// taken, for the client's reply. `peer` (the client's address) is what
	// the lines about the picture are limited by.
	QString handlerImageReceived(int priority, FlatBuffersParser::FlatbuffersTransientImage* flatImage,
		int timeout_ms, orvexium::Components origin, const QString& clientDescription,
		const QString& peer = QString());

	// Whether a line a client caused may be logged now: a few per peer (its
	// address) and minute; of the rest only a count is logged, once.
	bool admitPeerLine(const QString& peer);

	// The bound on the frames being read by all clients together.
	BodyBudget* frameBudget() { return &_frameBudget; }

signals:
	void SignalSetNewComponentStateToAllInstances(orvexium::Components component, bool enable);
	void SignalImportFromProto(int priority, int duration, const Image<ColorRgb>& image,
		const QString& clientDescription);

public slots:
	void handleRequestComponent(orvexium::Components component, int orvexiumInd, bool listen);
	void signalSetLutHandler(MemoryBuffer<uint8_t>* lut);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void initServer();
	int getHdrToneMappingEnabled();
	void handlerImportFromProto(int priority, int duration, const Image<ColorRgb>& image,
		const QString& clientDescription);
	void signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen);

private slots:
	void handlerNewConnection();
	void handlerClientDisconnected(FlatBuffersServerConnection* client);
	void logPeerSummaries();

private:
	void startServer();
	void stopServer();
	void loadLutFile();
	void updateLut();
	bool startLocalServer();
	// The clients that count against the bound of all, and of them those
	// of the local socket.
	qsizetype clientsHoldingSlots() const;
	qsizetype localClients() const;
	// Takes a new connection in; null when it could not be set up (and is deleted).
	FlatBuffersServerConnection* acceptConnection(FlatBuffersServerConnection* client);
	QString handleRgbImage(int priority, const FlatBuffersParser::FlatbuffersTransientImage& flatImage, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription, const QString& peer);
	QString handleNv12Image(int priority, const FlatBuffersParser::FlatbuffersTransientImage& flatImage,
		int timeout_ms, orvexium::Components origin, const QString& clientDescription, const QString& peer);
	// Asks for a LUT to be made; returns the error text, logged for `peer`.
	QString requestLut(const QString& peer);

	QTcpServer* _server;
	QLocalServer* _domain;
	std::shared_ptr<NetOrigin> _netOrigin;
	Logger* _log;
	int _timeout;
	quint16 _port;
	const QJsonDocument _config;
	QList<FlatBuffersServerConnection*> _openConnections;
	QString _rootPath;
	QString _userLutFile;
	VideoPixelFormat _currentLutPixelFormat;
	int _configuredToneMapping;
	bool _quarterOfFrameMode;
	bool _enabled;
	// Uptime of the last attempt to load the LUT.
	int64_t _lastLutLoad;
	// Lines caused by clients, limited per peer; the timer logs the counts
	// of held-back lines while any peer is tracked.
	PeerLogLimiter _peerLines;
	QTimer* _peerSummaryTimer;
	// At most ClientLimits::MAX_CLIENTS_PER_PEER TCP clients of one address
	ClientSlots* _slots;
	// the lines of refused frames, limited per address and in all
	PeerLogGate* _frameLog;
	BodyBudget _frameBudget;
};
