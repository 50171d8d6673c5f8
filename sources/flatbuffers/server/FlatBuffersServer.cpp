/*
 * Accepts clients on a TCP port and on a local socket and passes their pictures on to the
 * instances through GlobalSignals. handlerNewConnection vets a socket and wraps it in a
 * FlatBuffersServerConnection, which decodes the frames and calls handlerImageReceived back for a
 * picture. That call checks the sizes, applies the LUT and emits SignalSetGlobalImage; the text it
 * returns is empty on success and otherwise becomes the client's error reply. The LUT, its loaded
 * flag and its pixel format are shared by the clients and have no lock, so this work stays in the
 * server's own thread. initServer has to follow the constructor, as it connects the listeners and
 * applies the configuration.
 */
#include <flatbuffers/server/FlatBuffersServer.h>

#include <utils/AcceptPause.h>
#include <utils/AcceptTurns.h>
#include <utils/ClientLimits.h>
#include <utils/ClientSlots.h>
#include <flatbuffers/server/FlatBuffersServerConnection.h>
#include <flatbuffers/server/FrameReader.h>
#include <flatbuffers/server/LocalSocketFile.h>
#include <utils/FrameDecoder.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/PeerLogGate.h>
#include <utils/UptimeClock.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// In seconds; the connection multiplies it by 1000 for its idle timer. It also stands in when the
// settings have no "timeout" key.
constexpr int DEFAULT_TIMEOUT_S = 5;
constexpr int DEFAULT_PORT = 19400;

// Lines about one peer that pass within a minute; the rest are counted.
constexpr int PEER_LINES_PER_MINUTE = 5;
// Also the interval of the summary timer, so counted lines are reported about once per window.
constexpr int64_t PEER_LINE_WINDOW_MS = 60000;

// The log and error texts take an int. A value out of range sticks at the limit instead of
// wrapping: 3000000000 is shown as 2147483647.
int clampToInt(int64_t value)
{
	return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Why an RGB picture cannot be taken, empty when it can. The sizes come from
// the network: both must be positive and their product is taken in 64 bits.
QString rgbRefusal(const FlatBuffersParser::FlatbuffersTransientImage& image)
{
	// The match must be exact, since handleRgbImage copies image.size bytes into a picture of
	// width x height. 1920 x 1080 needs 6220800 bytes; one more or one less is refused.
	if (image.width <= 0 || image.height <= 0 || image.size == 0 || image.firstPlane.data == nullptr
		|| int64_t(image.width) * image.height * 3 != image.size)
	{
		return QStringLiteral(
			"The RGB image data size does not match the width and height or it's empty. Image size: %1 (%2 x %3)")
			.arg(image.size)
			.arg(image.width)
			.arg(image.height);
	}
	return QString();
}

// Why an NV12 picture cannot be decoded, empty when it can. 4:2:0 needs an
// even width and height; each plane must hold what the decoder reads of it:
// the luma plane width x height bytes (and the chroma after them when there
// is no chroma plane of its own), the chroma plane width x height / 2.
QString nv12Refusal(const FlatBuffersParser::FlatbuffersTransientImage& image)
{
	const int width = image.width;
	const int height = image.height;
	const FlatBuffersParser::FlatbuffersTransientImage::Plane& luma = image.firstPlane;
	const FlatBuffersParser::FlatbuffersTransientImage::Plane& chroma = image.secondPlane;
	const int64_t pixels = int64_t(width) * height;
	// For 1920 x 1080 there are 2073600 luma bytes and 1036800 chroma bytes, 3110400 together.
	const int64_t expected = pixels * 3 / 2;
	const auto sizeError = [&]() {
		return QStringLiteral("The NV12 image data size (%1) does not match the width and height (%2) or it's empty")
			.arg(image.size)
			.arg(clampToInt(expected));
	};

	if (width <= 0 || height <= 0 || image.size == 0)
		return sizeError();
	// Checked before the total, because the halves are exact only for even sizes: 3 x 3 has 9
	// pixels, and 9 * 3 / 2 would be cut to 13.
	if ((width % 2) != 0 || (height % 2) != 0)
		return QStringLiteral("The NV12 image size %1 x %2 is odd: width and height must be even").arg(width).arg(height);
	if (image.size != expected)
		return sizeError();

	// A null pointer or a size of zero both mean that no separate chroma plane came.
	// handleNv12Image uses the same test to choose what it gives the decoder, so the two must stay
	// alike.
	const bool hasChroma = chroma.data != nullptr && chroma.size > 0;
	if (luma.data == nullptr || luma.size < pixels)
		return QStringLiteral("The NV12 luma plane is too short: %1 bytes, expected %2").arg(luma.size).arg(pixels);
	if (hasChroma && chroma.size < pixels / 2)
	{
		return QStringLiteral("The NV12 chroma plane is too short: %1 bytes, expected %2")
			.arg(chroma.size)
			.arg(pixels / 2);
	}

	// The decoder is called with the width as its line length, so padded rows cannot be taken. For
	// a width of 1920 the strides 1920 and 1920, or 0 and 0, pass; 2048 and 2048 do not.
	if (luma.stride != chroma.stride || (luma.stride != 0 && luma.stride != width))
	{
		return QStringLiteral("The NV12 image data contains incorrect stride size: %1 and %2, expected %3 or 0")
			.arg(luma.stride)
			.arg(chroma.stride)
			.arg(width);
	}
	return QString();
}

} // namespace

// Opens no listener yet: port, time-out and the tone mapping state hold defaults until initServer
// runs the configuration through handleSettingsUpdate.
FlatBuffersServer::FlatBuffersServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config,
	const QString& rootPath, QObject* parent)
	: QObject(parent)
	, _server(new QTcpServer(this))
	, _domain(new QLocalServer(this))
	, _netOrigin(std::move(netOrigin))
	, _log(Logger::getInstance(QStringLiteral("FLATBUFSERVER"), Logger::INFO))
	, _timeout(DEFAULT_TIMEOUT_S)
	, _port(DEFAULT_PORT)
	, _config(config)
	, _rootPath(rootPath)
	, _currentLutPixelFormat(rgb24)
	, _configuredToneMapping(0)
	, _quarterOfFrameMode(false)
	, _enabled(false)
	, _lastLutLoad(0)
	, _peerLines(PEER_LINES_PER_MINUTE, PEER_LINE_WINDOW_MS)
	, _peerSummaryTimer(new QTimer(this))
	, _slots(new ClientSlots(_log, this))
	, _frameLog(new PeerLogGate(_log, this))
	, _frameBudget(FrameReader::BUDGET_BYTES, _frameLog)
{
	_frameBudget.describe(_log, QStringLiteral("Frame"), QStringLiteral("frames"));
	_peerSummaryTimer->setInterval(int(PEER_LINE_WINDOW_MS));
	connect(_peerSummaryTimer, &QTimer::timeout, this, &FlatBuffersServer::logPeerSummaries);

	GlobalSignals* hub = GlobalSignals::getInstance();
	// Blocking, so the emitter waits until the handler has copied from the buffer it points to.
	// The signal must therefore come from another thread; emitted in this one it would deadlock.
	connect(hub, &GlobalSignals::SignalSetLut, this, &FlatBuffersServer::signalSetLutHandler,
		Qt::BlockingQueuedConnection);
	connect(hub, &GlobalSignals::SignalRequestComponent, this, &FlatBuffersServer::handleRequestComponent);
}

FlatBuffersServer::~FlatBuffersServer()
{
	Debug(_log, "Prepare to shutdown");
	// The blocking LUT signal is cut first, so that no further delivery is aimed at an object
	// being torn down. stopServer then closes the clients while the list and the slots they report
	// back to still exist.
	disconnect(GlobalSignals::getInstance(), &GlobalSignals::SignalSetLut, this,
		&FlatBuffersServer::signalSetLutHandler);
	stopServer();
	Debug(_log, "FlatBuffersServer instance is closed");
}

// Zero means not listening. handleSettingsUpdate counts on this: a stopped server differs from the
// configured port, and so the port is stored before the start.
quint16 FlatBuffersServer::serverPort() const
{
	return _server->isListening() ? _server->serverPort() : 0;
}

bool FlatBuffersServer::isLocalServerListening() const
{
	return _domain->isListening();
}

// Counts TCP and local clients alike. One that is giving way stays in the list until its socket
// has disconnected.
int FlatBuffersServer::connectionCount() const
{
	return static_cast<int>(_openConnections.size());
}

// To be called once; a second call would connect the handlers again.
void FlatBuffersServer::initServer()
{
	// new connections are taken in turns, beside the clients already here
	AcceptTurns::connect(_server, this, [this]() { handlerNewConnection(); });
	// without a descriptor for a new connection, accepting pauses a moment
	AcceptPause::watch(_server, _log);
	connect(_domain, &QLocalServer::newConnection, this, &FlatBuffersServer::handlerNewConnection);
	connect(this, &FlatBuffersServer::SignalImportFromProto, this, &FlatBuffersServer::handlerImportFromProto);

	// Comes last, because it may open the listeners and their signals must be connected by then.
	handleSettingsUpdate(settings::type::flatbufServer, _config);
}

void FlatBuffersServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::flatbufServer)
		return;

	const QJsonObject obj = config.object();

	// The LUT file name arrives as an object of its own. It is stored and the method returns,
	// leaving port, tone mapping and listeners alone; the name counts from the next loadLutFile
	// on.
	if (obj.contains(QLatin1String("BASEAPI_user_lut_file")))
	{
		// only a plain file name in the user data directory
		QString file = obj.value(QLatin1String("BASEAPI_user_lut_file")).toString();
		// The order matters: ".." goes last, so that dots brought together by the earlier removals
		// are caught too. "../../a.3d" becomes "....a.3d" and then "a.3d"; "a.~.b" becomes "a..b"
		// and then "ab".
		file.remove(QLatin1Char('~'));
		file.remove(QLatin1Char('/'));
		file.remove(QLatin1Char('\\'));
		file.remove(QLatin1String(".."));
		_userLutFile = file;
		Info(_log, "Setting user LUT filename to: '%s'", QSTRING_CSTR(_userLutFile));
		return;
	}

	const int port = obj.value(QLatin1String("port")).toInt(DEFAULT_PORT);
	// A new port ends the clients of both listeners, the local ones included, as stopServer closes
	// everything; startServer below opens both again when the server is enabled.
	if (serverPort() != port)
	{
		stopServer();
		_port = static_cast<quint16>(port);
	}

	// The configured value is kept apart from the live one, which signalRequestSourceHandler
	// switches at run time. New settings put the live value back to the configured one.
	_configuredToneMapping = obj.value(QLatin1String("hdrToneMapping")).toBool(false) ? 1 : 0;
	_hdrToneMappingEnabled = _configuredToneMapping;
	Info(_log, "Tone mapping: %i", _hdrToneMappingEnabled);

	// Must precede the signal below, which reports HDR as on only when a LUT is really loaded.
	updateLut();
	emit SignalSetNewComponentStateToAllInstances(orvexium::Components::HDR,
		_hdrToneMappingEnabled != 0 && _lutBufferInit);

	// a time-out below a second would close every client at once
	_timeout = std::max(obj.value(QLatin1String("timeout")).toInt(DEFAULT_TIMEOUT_S), 1);

	// handleRequestComponent reads this flag too. The time-out is set before the start, so new
	// connections get it; those already open keep the one they were built with.
	_enabled = obj.value(QLatin1String("enable")).toBool(true);
	if (_enabled)
		startServer();
	else
		stopServer();

	// Read for each NV12 picture, so a change takes effect with the next one, without a restart.
	_quarterOfFrameMode = obj.value(QLatin1String("quarterOfFrameMode")).toBool(false);

	Info(_log, "Tone mapping: %i", _configuredToneMapping);
	Info(_log, "NV12 quarter of frame mode: %i", _quarterOfFrameMode ? 1 : 0);
}

void FlatBuffersServer::updateLut()
{
	// NV12 pictures are turned into RGB through the table, so after one of them it is needed even
	// with tone mapping off. For RGB it serves tone mapping alone.
	if (_hdrToneMappingEnabled != 0 || _currentLutPixelFormat == yuyv)
	{
		loadLutFile();
	}
	else
	{
		// The flag falls together with the buffer, since the picture handlers take it as leave to
		// read _lut.
		_lutBufferInit = false;
		_lut.resize(0);
	}
}

void FlatBuffersServer::loadLutFile()
{
	QList<QString> files;
	const QString programDir = QCoreApplication::applicationDirPath();

	// The user's file heads the list. After it come the flat tables and then the general ones, the
	// data directory before the program directory in each pair.
	if (!_userLutFile.isEmpty())
	{
		const QString userFile = _rootPath + QLatin1Char('/') + _userLutFile;
		Debug(_log, "Adding user LUT file for searching: %s", QSTRING_CSTR(userFile));
		files.append(userFile);
	}
	files.append(_rootPath + QStringLiteral("/flat_lut_lin_tables.3d"));
	files.append(programDir + QStringLiteral("/flat_lut_lin_tables.3d"));
	files.append(_rootPath + QStringLiteral("/lut_lin_tables.3d"));
	files.append(programDir + QStringLiteral("/lut_lin_tables.3d"));

	// Noted before the attempt, whatever its outcome. Without it, handleNv12Image would go to the
	// disk again for each picture while the table is missing.
	_lastLutLoad = UptimeClock::now();
	LutLoader::loadLutFile(_log, _currentLutPixelFormat, files);
}

void FlatBuffersServer::signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen)
{
	if (component != orvexium::Components::HDR)
		return;

	// A negative index addresses all instances and switches the shared table. For a single
	// instance nothing changes here; the current state is merely announced again below.
	if (instanceIndex < 0)
	{
		// Resuming restores the configured value, so it cannot turn tone mapping on when the
		// settings have it off.
		_hdrToneMappingEnabled = listen ? _configuredToneMapping : 0;
		Info(_log, "Tone mapping: %i", _hdrToneMappingEnabled);
		updateLut();
	}

	emit SignalSetNewComponentStateToAllInstances(orvexium::Components::HDR,
		_hdrToneMappingEnabled != 0 && _lutBufferInit);
}

void FlatBuffersServer::handleRequestComponent(orvexium::Components component, int orvexiumInd, bool listen)
{
	// A server disabled in the settings cannot be resumed this way. A pause leaves _enabled as it
	// is, so that a later resume is still accepted.
	if (component != orvexium::Components::FLATBUFSERVER || orvexiumInd != -1 || !_enabled)
		return;

	Warning(_log, "Global request to %s FlatBuffersServer", listen ? "resume" : "pause");
	if (listen)
		startServer();
	else
		stopServer();
}

int FlatBuffersServer::getHdrToneMappingEnabled()
{
	return (_hdrToneMappingEnabled != 0 && _lutBufferInit) ? 1 : 0;
}

void FlatBuffersServer::signalSetLutHandler(MemoryBuffer<uint8_t>* lut)
{
	// Overwrites a table that is already there; it neither allocates one nor sets _lutBufferInit.
	// A shorter table replaces just the beginning of the current one, and a longer one is refused.
	// It runs in the thread that handles the pictures, so none is converted halfway through the
	// copy.
	if (lut != nullptr && lut->data() != nullptr && _lut.data() != nullptr && _lut.size() >= lut->size())
	{
		std::memcpy(_lut.data(), lut->data(), lut->size());
		Info(_log, "The byte array loaded into LUT");
	}
	else
	{
		Error(_log, "Could not set LUT: current size = %i, incoming size = %i", clampToInt(int64_t(_lut.size())),
			lut != nullptr ? clampToInt(int64_t(lut->size())) : 0);
	}
}

// May be called again at will: a listener already running is left alone and one that failed before
// is tried again. The two are independent, so a taken port does not keep the local socket from
// starting.
void FlatBuffersServer::startServer()
{
	if (!_server->isListening())
	{
		if (AcceptTurns::listen(_server, _port))
			Info(_log, "Started on port %d", _port);
		else
			Error(_log, "Failed to bind port %d", _port);
	}

	if (!_domain->isListening())
	{
		if (startLocalServer())
			Info(_log, "Started local domain socket server: '%s'", QSTRING_CSTR(_domain->serverName()));
		else
			Error(_log, "Could not start local domain socket server '%s'", LOCAL_SOCKET_NAME);
	}
}

// The socket options and the backlog apply to a listen() that follows them, so both are set before
// it.
bool FlatBuffersServer::startLocalServer()
{
	// Only this user may connect: local clients are not asked for their origin.
	_domain->setSocketOptions(QLocalServer::UserAccessOption);
	// a burst of local clients waits in the kernel's queue as the TCP ones do
	_domain->setListenBacklogSize(AcceptTurns::KERNEL_QUEUE);
	const QString name = QString::fromLatin1(LOCAL_SOCKET_NAME);
	QString reason;
	// Without the claim no listen() is tried; startServer logs the failure and carries on with TCP
	// alone.
	if (!LocalSocketFile::claim(name, reason))
	{
		Warning(_log, "The local socket is in use: %s", QSTRING_CSTR(reason));
		return false;
	}
	return _domain->listen(name);
}

void FlatBuffersServer::stopServer()
{
	if (!_server->isListening() && !_domain->isListening())
		return;

	// A copy, because forceClose reports the end at once and handlerClientDisconnected then
	// removes the client from _openConnections while this loop runs.
	const QList<FlatBuffersServerConnection*> connections = _openConnections;
	for (FlatBuffersServerConnection* connection : connections)
		connection->forceClose();

	_server->close();
	_domain->close();
	Info(_log, "Stopped");
}

void FlatBuffersServer::handlerNewConnection()
{
	// a refused socket goes at once rather than with the listener
	const auto refuse = [](auto* socket) {
		socket->abort();
		socket->deleteLater();
	};

	// Both queues are emptied whichever listener called, so a call that finds nothing pending
	// simply does nothing.
	while (_server->hasPendingConnections())
	{
		QTcpSocket* socket = _server->nextPendingConnection();
		if (socket == nullptr)
			continue;

		// Comes before the slots, so a refused address takes none. Without a NetOrigin no TCP
		// client is let in.
		if (_netOrigin == nullptr || !_netOrigin->accessAllowed(socket->peerAddress(), socket->localAddress()))
		{
			refuse(socket);
			continue;
		}
		// The slots give one address at most its share of them (a client
		// between requests may give way); the bound of all clients counts
		// those of the local socket too.
		const QHostAddress peer = socket->peerAddress();
		const QString name = ClientLimits::peerName(socket);
		if (!_slots->enter(peer, name))
		{
			refuse(socket);
			continue;
		}

		Debug(_log, "New connection from %s", QSTRING_CSTR(socket->peerAddress().toString()));
		auto* connection = new FlatBuffersServerConnection(socket, nullptr, _timeout, this);
		if (FlatBuffersServerConnection* client = acceptConnection(connection))
		{
			// it waits in the room until its first whole frame; one that
			// gives way, or whose frame finds no place (answered), ends
			// cleanly and holds a slot among those closing until its socket
			// is gone; one cut goes at once
			_slots->hold(client, peer, name, [client]() { return client->facts(); }, [client]() { client->giveWay(); },
				[client]() { client->cut(); },
				[client](const QString& reason) { client->turnAway(reason); });
			client->waitForPlace(_slots);
		}
		else
		{
			// enter() has already counted this address, and no client will leave() for it, so the
			// slot is given back here.
			_slots->release(peer);
		}
	}

	while (_domain->hasPendingConnections())
	{
		QLocalSocket* socket = _domain->nextPendingConnection();
		if (socket == nullptr)
			continue;

		// Local clients have no share per address, just the common bound: with a bound of 10, 7
		// TCP and 3 local clients mean that the next local one is refused.
		if (clientsHoldingSlots() >= _slots->maxClients())
		{
			ClientLimits::logRefused(_log, clientsHoldingSlots(), QStringLiteral("on the local socket"));
			refuse(socket);
			continue;
		}

		Debug(_log, "New local domain connection");
		acceptConnection(new FlatBuffersServerConnection(nullptr, socket, _timeout, this));
		// Counted anew from the list rather than stepped up, so a connection that failed to
		// initialize does not count.
		_slots->setHeldElsewhere(localClients());
	}
}

qsizetype FlatBuffersServer::localClients() const
{
	// Must equal the text the connection's constructor gives a client without a TCP socket; if
	// they differed, local clients would drop out of the bound unnoticed.
	const QString local = QStringLiteral("@LocalSocket");
	return std::count_if(_openConnections.cbegin(), _openConnections.cend(),
		[&local](const FlatBuffersServerConnection* client) { return client->getClientAddress() == local; });
}

qsizetype FlatBuffersServer::clientsHoldingSlots() const
{
	// TCP clients in places, and those of the local socket
	return _slots->count() + localClients();
}

FlatBuffersServerConnection* FlatBuffersServer::acceptConnection(FlatBuffersServerConnection* client)
{
	// With an error set, the constructor returned before connecting the socket's signals, so this
	// client would never report its end. The null result tells the TCP path to give the slot back.
	if (!client->getErrorText().isEmpty())
	{
		Error(_log, "Could not initialize server client: %s", QSTRING_CSTR(client->getErrorText()));
		client->deleteLater();
		return nullptr;
	}

	GlobalSignals* hub = GlobalSignals::getInstance();
	connect(client, &FlatBuffersServerConnection::SignalClientDisconnected, this,
		&FlatBuffersServer::handlerClientDisconnected);
	// The hub's signals are emitted here, in this thread, like those of the
	// pictures: colours, clears and pictures of a client then reach every
	// instance in the order the client sent them. (Queued to the hub, a
	// clear would take a detour through the main thread and could overtake
	// or trail a picture.)
	connect(client, &FlatBuffersServerConnection::SignalClearGlobalInput, hub, &GlobalSignals::SignalClearGlobalInput,
		Qt::DirectConnection);
	connect(client, &FlatBuffersServerConnection::SignalSetGlobalColor, hub, &GlobalSignals::SignalSetGlobalColor,
		Qt::DirectConnection);
	// From here on stopServer closes the client, and a local one counts in localClients.
	_openConnections.append(client);
	return client;
}

void FlatBuffersServer::handlerClientDisconnected(FlatBuffersServerConnection* client)
{
	// A client no longer in the list is ignored, so a repeated report neither frees its slot twice
	// nor deletes it twice.
	if (_openConnections.removeAll(client) > 0)
	{
		// Before the deletion, because the callbacks given to hold() carry a bare pointer to the
		// client.
		_slots->leave(client);
		_slots->setHeldElsewhere(localClients());
		// Deferred, since the client is still inside the method that emitted this signal.
		client->deleteLater();
	}
}

bool FlatBuffersServer::admitPeerLine(const QString& peer)
{
	// Finished counts are logged before the new line is judged. The key is the address without a
	// port, so connections from one address share an allowance: of 8 lines in a minute 5 pass and
	// 3 are counted.
	logPeerSummaries();
	const bool admitted = _peerLines.admit(peer);
	// The timer brings out the counts of a peer that has since gone quiet.
	if (!_peerSummaryTimer->isActive())
		_peerSummaryTimer->start();
	return admitted;
}

void FlatBuffersServer::logPeerSummaries()
{
	const QList<QPair<QString, qint64>> summaries = _peerLines.takeSummaries();
	for (const QPair<QString, qint64>& summary : summaries)
	{
		Warning(_log, "Client %s: %s", QSTRING_CSTR(summary.first),
			QSTRING_CSTR(PeerLogLimiter::summaryText(summary.second)));
	}
	// Nothing is left to report, so the timer rests until admitPeerLine starts it again.
	if (!_peerLines.counting())
		_peerSummaryTimer->stop();
}

QString FlatBuffersServer::requestLut(const QString& peer)
{
	// Emitted on each call, even when the log line below is held back.
	emit GlobalSignals::getInstance()->SignalLutRequest();
	const QString error =
		QStringLiteral("The LUT file is not loaded. A new LUT was requested. It usually takes less than a minute");
	if (admitPeerLine(peer))
		Error(_log, "%s", QSTRING_CSTR(error));
	return error;
}

QString FlatBuffersServer::handlerImageReceived(int priority, FlatBuffersParser::FlatbuffersTransientImage* flatImage,
	int timeout_ms, orvexium::Components origin, const QString& clientDescription, const QString& peer)
{
	// The LUT state is read and reloaded without a lock, so a call from another thread is turned
	// down before it touches any of it.
	if (QThread::currentThread() != thread())
	{
		Error(_log, "Sanity check. FlatBuffersServer::handlerImageReceived uses the wrong thread affiliation.");
		return QStringLiteral("The picture could not be handled");
	}
	if (flatImage == nullptr)
		return QStringLiteral("The picture could not be handled");

	switch (flatImage->format)
	{
		case FlatBuffersParser::RGB_IMAGE:
			return handleRgbImage(priority, *flatImage, timeout_ms, origin, clientDescription, peer);
		case FlatBuffersParser::NV12_IMAGE:
			return handleNv12Image(priority, *flatImage, timeout_ms, origin, clientDescription, peer);
		default:
		{
			const QString error = QStringLiteral("Unsupported flatbuffers image format");
			if (admitPeerLine(peer))
				Error(_log, "%s", QSTRING_CSTR(error));
			return error;
		}
	}
}

QString FlatBuffersServer::handleRgbImage(int priority,
	const FlatBuffersParser::FlatbuffersTransientImage& flatImage, int timeout_ms, orvexium::Components origin,
	const QString& clientDescription, const QString& peer)
{
	const int width = flatImage.width;
	const int height = flatImage.height;

	// The table fits one pixel format at a time, so a change of format means loading it anew. With
	// tone mapping off RGB needs no table, and just the format is noted.
	if (_currentLutPixelFormat != rgb24)
	{
		_currentLutPixelFormat = rgb24;
		if (_hdrToneMappingEnabled != 0)
			loadLutFile();
		Debug(_log, "Received first RGB frame. Image size: %i (%i x %i)", flatImage.size, width, height);
	}

	const QString refusal = rgbRefusal(flatImage);
	if (!refusal.isEmpty())
	{
		if (admitPeerLine(peer))
			Error(_log, "%s", QSTRING_CSTR(refusal));
		return refusal;
	}

	Image<ColorRgb> image(width, height);
	if (image.rawData() == nullptr)
		return QStringLiteral("The picture could not be handled");
	// Stays within both buffers because rgbRefusal has matched the size to width x height x 3.
	std::memcpy(image.rawData(), flatImage.firstPlane.data, size_t(flatImage.size));

	// Without its LUT the picture goes on untouched.
	if (_hdrToneMappingEnabled != 0)
	{
		// The text requestLut returns is dropped on purpose here: the picture is still shown, so
		// the client gets no error reply.
		if (!_lutBufferInit)
			requestLut(peer);
		else
			FrameDecoder::applyLUT(image.rawData(), unsigned(width), unsigned(height), _lut.data(), 1);
	}

	emit GlobalSignals::getInstance()->SignalSetGlobalImage(priority, image, timeout_ms, origin, clientDescription);
	return QString();
}

QString FlatBuffersServer::handleNv12Image(int priority,
	const FlatBuffersParser::FlatbuffersTransientImage& flatImage, int timeout_ms, orvexium::Components origin,
	const QString& clientDescription, const QString& peer)
{
	const int width = flatImage.width;
	const int height = flatImage.height;
	const FlatBuffersParser::FlatbuffersTransientImage::Plane& luma = flatImage.firstPlane;
	const FlatBuffersParser::FlatbuffersTransientImage::Plane& chroma = flatImage.secondPlane;

	// Loaded whether tone mapping is on or not, because the conversion to RGB itself goes through
	// the table.
	if (_currentLutPixelFormat != yuyv)
	{
		_currentLutPixelFormat = yuyv;
		loadLutFile();
		Debug(_log,
			"Received first NV12 frame. First plane size: %i (stride: %i). Second plane size: %i (stride: %i). Image "
			"size: %i (%i x %i)",
			luma.size, luma.stride, chroma.size, chroma.stride, flatImage.size, width, height);
	}

	// A picture that cannot be decoded is refused for what it is, whether a
	// LUT is loaded or not.
	const QString refusal = nv12Refusal(flatImage);
	if (!refusal.isEmpty())
	{
		if (admitPeerLine(peer))
			Error(_log, "%s", QSTRING_CSTR(refusal));
		return refusal;
	}

	// The default LUT may be written after the server started.
	if (!_lutBufferInit && UptimeClock::now() - _lastLutLoad >= LUT_RETRY_INTERVAL_MS)
		loadLutFile();

	// Unlike RGB, an NV12 picture cannot go on without the table, so the client gets this text as
	// its error reply.
	if (!_lutBufferInit)
		return requestLut(peer);

	const bool hasChroma = chroma.data != nullptr && chroma.size > 0;
	// Without a chroma plane of its own the decoder gets a null pointer and a size of 0.
	const uint8_t* secondPlane = hasChroma ? chroma.data : nullptr;
	const size_t secondPlaneSize = hasChroma ? size_t(chroma.size) : 0;
	// empty, so that a frame the decoder refuses cannot pass for a decoded one
	Image<ColorRgb> image(0, 0);
	int outWidth = width;
	int outHeight = height;
	if (_quarterOfFrameMode)
	{
		// Half of each side, a quarter of the pixels: 1920 x 1080 becomes 960 x 540. nv12Refusal
		// let only even sizes through, so nothing is cut off.
		outWidth = width / 2;
		outHeight = height / 2;
		FrameDecoder::processQImage(luma.data, secondPlane, width, height, width, nv12, _lut.data(), image, false,
			nullptr, size_t(luma.size), secondPlaneSize);
	}
	else
	{
		FrameDecoder::processImage(0, 0, 0, 0, luma.data, secondPlane, width, height, width, nv12, _lut.data(), image,
			false, size_t(luma.size), secondPlaneSize);
	}

	// The decoder's outcome is read from the picture: a refused frame leaves it at 0 x 0, which
	// cannot match the positive size expected.
	if (image.width() != unsigned(outWidth) || image.height() != unsigned(outHeight))
		return QStringLiteral("The NV12 picture could not be decoded");

	emit GlobalSignals::getInstance()->SignalSetGlobalImage(priority, image, timeout_ms, origin, clientDescription);
	return QString();
}

void FlatBuffersServer::handlerImportFromProto(int priority, int duration, const Image<ColorRgb>& image,
	const QString& clientDescription)
{
	// The format is switched only when tone mapping is on; otherwise the picture passes without
	// the table and the one loaded for NV12 stays in place.
	if (_currentLutPixelFormat != rgb24 && _hdrToneMappingEnabled != 0)
	{
		_currentLutPixelFormat = rgb24;
		loadLutFile();
	}

	// applyLUT changes the pixels in place, and the picture handed in is const.
	Image<ColorRgb> picture = image;
	// A missing table is not requested here; the picture then goes on unchanged.
	if (_hdrToneMappingEnabled != 0 && _lutBufferInit)
		FrameDecoder::applyLUT(picture.rawData(), picture.width(), picture.height(), _lut.data(), 1);

	emit GlobalSignals::getInstance()->SignalSetGlobalImage(priority, picture, duration,
		orvexium::Components::PROTOSERVER, clientDescription);
}
