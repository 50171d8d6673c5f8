#pragma once

// The JSON API as one client sees it. Each transport (TCP, WebSocket,
// JSON-RPC over HTTP, MQTT) makes one object per client, connects
// SignalCallbackJsonMessage to its sending function, calls init once and then
// handleMessage for every request. The object parses the request, checks it
// against the built-in command schemas, enforces authorization and a running
// current instance, dispatches the command and replies through
// SignalCallbackJsonMessage.

#include <api/CallbackAPI.h>
#include <base/OrvexiumManager.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/Logger.h>
#include <utils/WaitBounds.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class GrabberWrapper;
class LutDownload;
class QTimer;

class OrvexAPI : public CallbackAPI
{
	Q_OBJECT

public:
	// parent: the transport's connection object, so the API dies with it.
	// noListener: true for JSON-RPC objects, which take a token from the HTTP
	// "Authorization" header and have no "authorize" command of their own.
	OrvexAPI(const QString& peerAddress, Logger* log, bool localConnection, QObject* parent, bool noListener = false);
	~OrvexAPI() override;

	void init();

	// Every request that waits on an LED device, its thread or a host the
	// client names (discover, getProperties, identify, hasLedClock, tunnel)
	// is answered within this time of its arrival, with an error saying what
	// did not answer when its answer has not come by then. Shorter than the
	// web interface's wait for a reply, so what a page sends behind such a
	// request is answered before the page gives up on it.
	static constexpr int DEVICE_REQUEST_BOUND_MS = WaitBounds::DEVICE_REQUEST_MS;

	// The single entry for requests; every outcome is a message on
	// SignalCallbackJsonMessage. The replies come in the order of the
	// requests: one whose answer comes later from a device holds back the
	// replies of the requests after it (not the update messages) until it is
	// sent.
	void handleMessage(const QString& message, const QString& httpAuthHeader = QString());

	// How many requests handleMessage has been given; they are numbered from 1.
	quint64 requestsTaken() const { return _replies.requests(); }
	// Drops the messages of the requests the filter refuses (0: the messages
	// that answer no request) before they are sent or held back.
	void setReplyFilter(ReplyOrder::Filter filter) { _replies.setFilter(std::move(filter)); }
	// What the replies held back behind a device's answer take, about, as
	// text: a transport counts it with its unsent bytes before it reads the
	// client's next request.
	qint64 heldReplyBytes() const { return _replies.heldBytes(); }
	// How many of its requests wait for a device's or a driver's answer: the
	// client has a request in progress while one does.
	int answersPending() const { return _answers.pending(); }
	// Of those, how many only wait in the device pool's queue for a worker:
	// nothing runs for them yet (and nothing will once the client has gone).
	int answersQueued() const { return _answers.queued(); }
	// Since its last request was answered (handled with no answer left to
	// wait for, or the last answer it waited for delivered); -1 while none was.
	qint64 finishedMs() const { return _sinceFinished.isValid() ? _sinceFinished.elapsed() : -1; }

	void sendErrorReply(const QString& error, const QString& command, int tan);
	void sendSuccessDataReply(const QJsonDocument& doc, const QString& command, int tan);
	void sendSuccessReply(const QString& command, int tan);

	// Makes that instance the client's current one; always true.
	bool handleInstanceSwitch(quint8 instance, bool forced = false);

	// Whether the host (an address or a name, looked up when it is one) lies
	// in the local network; the tunnel forwards only there.
	bool isLocal(const QString& host);

	// How many bytes wait unsent for this client in its transport. While more
	// than ClientLimits::STREAM_BACKLOG wait, the log stream drops lines and
	// later says how many. Transports without such a queue set nothing.
	void setTransportBacklog(std::function<qint64()> backlog);

	// Whether a "lut-install" of this client is on its way: its result, the
	// "lut-install-update" message, comes later, followed by
	// SignalLutInstallEnded. A transport that would delete the object after
	// the request's reply keeps it until then.
	bool isInstallingLut() const;

signals:
	void SignalCallbackBinaryImageMessage(Image<ColorRgb> image);
	void SignalForwardJsonMessage(QJsonObject message);
	void SignalCallbackJsonMessage(QJsonObject message);
	// The LED colour stream's messages already written: the text
	// JsonUtils::messageText makes of the message object, and a line end. A
	// transport that sends every message as such a line connects this signal
	// and writes the line as it is; while nothing is connected to it, the
	// stream's messages come as objects on SignalCallbackJsonMessage.
	void SignalCallbackJsonLine(QByteArray line);
	// The installation of a "lut-install" has ended and its result was sent.
	void SignalLutInstallEnded();

public slots:
	// Sends one LED-stream message with these colours.
	void streamLedcolorsUpdate(const std::vector<ColorRgb>& ledColors);
	// The component of the current instance's visible input.
	orvexium::Components getActiveComponent();

private slots:
	void newPendingTokenRequest(const QString& id, const QString& comment);
	void handleTokenResponse(bool success, const QString& token, const QString& comment, const QString& id, int tan);
	void handleInstanceStateChange(orvexium::InstanceState state, quint8 instance, const QString& name = QString());
	void handleLedColorsTimer();

protected slots:
	// The instance's LED colours ("leds-colors"): kept for the stream's next tick.
	void handleIncomingColors(const std::vector<ColorRgb>& ledValues) override;
	// The instance's picture ("live-video"): sent when due, the newest first.
	void handlerInstanceImageUpdated(const Image<ColorRgb>& image) override;
	// Sends the waiting picture once the spacing since the last one has passed.
	void sendImage();
	// One record of the log relay while the client streams the log.
	void incommingLogMessage(const Logger::T_LOG_MESSAGE& message);

protected:
	void stopDataStreams() override;
	void stopAdminDataStreams() override;

private:
	using CommandHandler = void (OrvexAPI::*)(const QJsonObject& message, const QString& command, int tan);

	void handleClearCommand(const QJsonObject& message, const QString& command, int tan);
	void handleClearallCommand(const QJsonObject& message, const QString& command, int tan);
	void handleAdjustmentCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSourceSelectCommand(const QJsonObject& message, const QString& command, int tan);
	void handleProcessingCommand(const QJsonObject& message, const QString& command, int tan);
	void handleVideoModeHdrCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSaveDbCommand(const QJsonObject& message, const QString& command, int tan);
	void handleHelpCommand(const QJsonObject& message, const QString& command, int tan);
	void handleAuthorizeCommand(const QJsonObject& message, const QString& command, int tan);
	void handleLutInstallCommand(const QJsonObject& message, const QString& command, int tan);
	void handleLutCalibrationCommand(const QJsonObject& message, const QString& command, int tan);

	// Where "lut-install" puts the LUT: in the user data directory.
	QString lutTargetPath() const;
	// Installs a finished download, lets its claim go and sends "lut-install-update".
	void lutDownloaded(LutDownload* download, const QString& downloadError, const QString& address,
		int hardwareBrightness, int hardwareContrast, int hardwareSaturation, qlonglong time);
	// A new calibration of this client from the current visible source,
	// replacing its own; false when another client's calibration runs.
	bool startLutCalibration(bool debug, bool lchCorrection);

	// Inputs and control.
	void handleColorCommand(const QJsonObject& message, const QString& command, int tan);
	void handleImageCommand(const QJsonObject& message, const QString& command, int tan);
	void handleEffectCommand(const QJsonObject& message, const QString& command, int tan);
	void handleComponentStateCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSmoothingCommand(const QJsonObject& message, const QString& command, int tan);
	void handleVideoCropCommand(const QJsonObject& message, const QString& command, int tan);
	void handleVideoControlsCommand(const QJsonObject& message, const QString& command, int tan);
	void handleBenchmarkCommand(const QJsonObject& message, const QString& command, int tan);

	// Server information.
	void handleServerInfoCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSysInfoCommand(const QJsonObject& message, const QString& command, int tan);
	void handleCurrentStateCommand(const QJsonObject& message, const QString& command, int tan);
	void handlePerformanceCountersCommand(const QJsonObject& message, const QString& command, int tan);

	// The LED colour and live picture streams.
	void handleLedColorsCommand(const QJsonObject& message, const QString& command, int tan);

	// Configuration, backups, instances, the log stream and the signal calibration.
	void handleConfigCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSchemaGetCommand(const QJsonObject& message, const QString& command, int tan);
	void handleLoadDbCommand(const QJsonObject& message, const QString& command, int tan);
	void handleInstanceCommand(const QJsonObject& message, const QString& command, int tan);
	void handleLoggingCommand(const QJsonObject& message, const QString& command, int tan);
	void handleSignalCalibrationCommand(const QJsonObject& message, const QString& command, int tan);

	// LED devices not yet configured and the REST tunnel to them.
	void handleLedDeviceCommand(const QJsonObject& message, const QString& command, int tan);
	void handleTunnel(const QJsonObject& message, const QString& command, int tan);

	// The subcommands of "authorize"; `replyCommand` is "authorize-<subcommand>".
	void handleTokenRequiredCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleAdminRequiredCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleNewPasswordRequiredCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleLogoutCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleNewPasswordCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleCreateTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleRenameTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleDeleteTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleRequestTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleGetPendingTokenRequestsCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleAnswerRequestCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleGetTokenListCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	void handleLoginCommand(const QJsonObject& message, const QString& replyCommand, int tan);
	// A success reply for an empty error text, else an error reply with it.
	void sendErrorTextReply(const QString& error, const QString& replyCommand, int tan);
	// The reply of a device request whose answer did not come within its
	// bound: the error, which says what did not answer, also logged.
	void sendUnansweredReply(const QString& error, const QString& replyCommand, int tan);

	// The handler of a command after the gates; null for a known command
	// whose handler this build does not have.
	static CommandHandler findHandler(const QString& command, bool& known);

	// Steps of handleMessage that may throw.
	void processMessage(const QString& message, const QString& httpAuthHeader);
	bool isInstanceRunning(quint8 index);

	// The origin of a client's input: the request's "origin" (or "JsonRpc"), "@", the peer.
	QString inputOrigin(const QJsonObject& message) const;
	// The USB capture wrapper; null without one.
	GrabberWrapper* videoGrabberWrapper() const;
	// The "info" of "serverinfo".
	QJsonObject serverInfo();
	// Starts the LED-stream timer at the stream interval unless it already runs at it.
	void runLedStreamTimer();
	// Ends the client's log stream, armed or running.
	void stopLogStream();
	void sendLogRecords(const QJsonArray& records);
	// The address of a local-network host (see isLocal); false when it is
	// none. Blocks on a name look-up; any thread.
	static bool resolveLocalAddress(const QString& host, QHostAddress& address, Logger* log);
	// Whether a request whose work waits on a device may be taken: what it
	// holds until its answer (member, bytes) within bounds, and not too many
	// of this client's and of all clients' waiting. Refused with the reply.
	bool admitDeviceRequest(const QList<QPair<QString, qsizetype>>& heldMembers, const QString& replyCommand, int tan);

	std::shared_ptr<LoggerManager> _loggerManager;
	bool _noListener;
	QString _peerAddress;
	// The frame of every LED-stream message.
	QJsonObject _streamingLedsReply;
	// The text of every LED-stream message up to its first colour.
	QByteArray _streamingLedsHead;
	QTimer* _ledStreamTimer;
	// Sends the waiting picture when its spacing has passed.
	QTimer* _imageTimer;
	int64_t _ledStreamInterval = 50;
	int64_t _lastSentImage = 0;
	std::vector<ColorRgb> _currentLedValues;

	// The log stream: the relay's connection while it runs, whether it runs,
	// and the frame of every message.
	QMetaObject::Connection _logStreamConnection;
	bool _streamingLogging = false;
	QJsonObject _streamingLogReply;
	// the transport's unsent bytes, and the log lines dropped while it was behind
	std::function<qint64()> _transportBacklog;
	qint64 _droppedLogLines = 0;
	// The starts this client asked for and not yet confirmed: their tan and
	// the number of the request.
	QList<QPair<int, quint64>> _startRequests;
	// since its last request was answered; invalid while none was
	QElapsedTimer _sinceFinished;
};
