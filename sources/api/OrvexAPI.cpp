#include <api/OrvexAPI.h>

#include <api/ApiSchemas.h>
#include <api/LedStreamText.h>
#include <api/LutDownload.h>
#include <api/RequestErrorLog.h>
#include <base/ImageToLedManager.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <json-utils/JsonUtils.h>
#include <lut-calibrator/LutCalibrator.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>
#include <utils/settings.h>

#include <QDir>
#include <QJsonArray>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>

namespace {

const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

// One calibration in the process: two runs would spoil each other's capture.
// The client whose calibration is held, and which of its runs holds it.
std::mutex s_calibrationMutex;
const QObject* s_calibrationOwner = nullptr;
uint64_t s_calibrationRun = 0;
uint64_t s_calibrationRuns = 0;

// Claims the calibration for `client`; 0 when another client holds it.
uint64_t claimCalibration(const QObject* client)
{
	std::lock_guard<std::mutex> lock(s_calibrationMutex);
	if (s_calibrationOwner != nullptr && s_calibrationOwner != client)
		return 0;
	s_calibrationOwner = client;
	s_calibrationRun = ++s_calibrationRuns;
	return s_calibrationRun;
}

// Lets the claim go, unless a later run of the same client holds it now.
void releaseCalibration(uint64_t run)
{
	std::lock_guard<std::mutex> lock(s_calibrationMutex);
	if (s_calibrationRun == run)
	{
		s_calibrationOwner = nullptr;
		s_calibrationRun = 0;
	}
}

// The commands in the order in which a request's command is compared with
// them; the first equal name decides. Commands listed without a handler are
// answered "Command not implemented" like unknown ones.
struct CommandEntry
{
	const char* name;
	void (OrvexAPI::*handler)(const QJsonObject&, const QString&, int);
};

} // namespace

OrvexAPI::OrvexAPI(const QString& peerAddress, Logger* log, bool localConnection, QObject* parent, bool noListener)
	: CallbackAPI(log, localConnection, parent)
	, _loggerManager(LoggerManager::getInstance())
	, _noListener(noListener)
	, _peerAddress(peerAddress)
	, _streamingLedsHead(LedStreamText::head(QJsonObject()))
	, _ledStreamTimer(new QTimer(this))
	, _imageTimer(new QTimer(this))
{
	connect(_ledStreamTimer, &QTimer::timeout, this, &OrvexAPI::handleLedColorsTimer, Qt::UniqueConnection);
	_imageTimer->setSingleShot(true);
	_imageTimer->setTimerType(Qt::PreciseTimer);
	connect(_imageTimer, &QTimer::timeout, this, &OrvexAPI::sendImage);
	_replies.setSink([this](const QJsonObject& message) { emit SignalCallbackJsonMessage(message); });
	// a request that waited for a device is answered once its answer is given
	_answers.setSettled([this]() { _sinceFinished.start(); });
}

OrvexAPI::~OrvexAPI() = default;

void OrvexAPI::init()
{
	BaseAPI::init();

	connect(this, &BaseAPI::SignalPendingTokenClientNotification, this, &OrvexAPI::newPendingTokenRequest);
	connect(this, &BaseAPI::SignalTokenClientNotification, this, &OrvexAPI::handleTokenResponse);
	if (_instanceManager != nullptr)
	{
		connect(_instanceManager.get(), &OrvexiumManager::SignalInstanceStateChanged, this,
			&OrvexAPI::handleInstanceStateChange);
	}
	connect(this, &CallbackAPI::SignalCallbackToClient, this,
		[this](const QJsonObject& message) { _replies.send(message); });

	// "startInstance" is confirmed once the instance runs: one connection for
	// the whole life of the object, so every start this client asked for is
	// confirmed exactly once, with the tan of its request. The confirmation
	// follows the start and holds up no other reply: it is sent when it comes,
	// as the reply of the request that asked for it.
	connect(this, &BaseAPI::SignalInstanceStartedClientNotification, this, [this](int tan) {
		quint64 request = 0;
		const auto asked = std::find_if(_startRequests.begin(), _startRequests.end(),
			[tan](const QPair<int, quint64>& start) { return start.first == tan; });
		if (asked != _startRequests.end())
		{
			request = asked->second;
			_startRequests.erase(asked);
		}
		const ReplyOrder::Late confirming(_replies, request);
		sendSuccessReply(QStringLiteral("instance-startInstance"), tan);
	});

	// made once, to the instance current now; later switches do not move it
	if (_orvexium != nullptr)
		connect(this, &OrvexAPI::SignalForwardJsonMessage, _orvexium.get(), &OrvexiumInstance::SignalForwardJsonMessage);
}

// ---------------------------------------------------------------- replies

void OrvexAPI::sendErrorReply(const QString& error, const QString& command, int tan)
{
	QJsonObject reply;
	reply[QStringLiteral("success")] = false;
	reply[QStringLiteral("error")] = error;
	reply[QStringLiteral("command")] = command;
	reply[QStringLiteral("tan")] = tan;
	_replies.send(reply);
}

void OrvexAPI::sendSuccessDataReply(const QJsonDocument& doc, const QString& command, int tan)
{
	QJsonObject reply;
	reply[QStringLiteral("success")] = true;
	reply[QStringLiteral("command")] = command;
	reply[QStringLiteral("tan")] = tan;
	if (doc.isArray())
		reply[QStringLiteral("info")] = doc.array();
	else
		reply[QStringLiteral("info")] = doc.object();
	_replies.send(reply);
}

void OrvexAPI::sendSuccessReply(const QString& command, int tan)
{
	QJsonObject reply;
	reply[QStringLiteral("success")] = true;
	reply[QStringLiteral("command")] = command;
	reply[QStringLiteral("tan")] = tan;
	_replies.send(reply);
}

// ---------------------------------------------------------------- request pipeline

void OrvexAPI::handleMessage(const QString& message, const QString& httpAuthHeader)
{
	const ReplyOrder::Request request(_replies);
	if (OrvexiumInstance::isTerminated())
		return;

	try
	{
		processMessage(message, httpAuthHeader);
	}
	catch (...)
	{
		sendErrorReply(QStringLiteral("Exception"), QString(), 0);
	}
	// answered, unless its answer (or an earlier request's) comes later
	if (_answers.pending() == 0)
		_sinceFinished.start();
}

void OrvexAPI::processMessage(const QString& message, const QString& httpAuthHeader)
{
	const QString origin = QStringLiteral("JsonRpc@") + _peerAddress;

	// A check runs without a log first: the lines one client's bad requests
	// cause are limited per address, and only an admitted failure runs again
	// to log what it found (a parse error as a short, masked excerpt).
	const auto passes = [this](const auto& check) {
		if (check(nullptr))
			return true;
		if (RequestErrorLog::admit(_peerAddress, _log))
			check(_log);
		return false;
	};

	QJsonObject request;
	if (!passes([&](Logger* log) { return JsonUtils::parseObject(origin, message, request, log); }))
	{
		sendErrorReply(QStringLiteral("Errors during message parsing, please consult the Orvexium Log."), QString(), 0);
		return;
	}

	const auto tanValue = request.constFind(QLatin1String("tan"));
	const int tan = (tanValue != request.constEnd()) ? tanValue.value().toInt(0) : 0;

	const auto matches = [&](const QString& schema) {
		return passes([&](Logger* log) { return ApiSchemas::validate(origin, request, schema, log); });
	};
	if (!matches(QStringLiteral(":/schema")))
	{
		sendErrorReply(QStringLiteral("Errors during message validation, please consult the Orvexium Log."), QString(), tan);
		return;
	}

	const QString command = request.value(QLatin1String("command")).toString();

	if (!matches(QStringLiteral(":/schema-%1").arg(command)))
	{
		sendErrorReply(QStringLiteral("Errors during specific message validation, please consult the Orvexium Log"),
			command, tan);
		return;
	}

	// A sign-in the password change ended has lost what it gave from now on,
	// even when the news of the change has not reached this thread yet.
	endRevokedSignIn();

	if (!_noListener && command == QLatin1String("authorize"))
	{
		handleAuthorizeCommand(request, command, tan);
		return;
	}

	if (!isAuthorized())
	{
		bool authorized = false;
		if (_noListener)
		{
			// "Bearer <token>" or "token <token>": the first five characters are dropped whatever they are
			const QString token = httpAuthHeader.mid(5).trimmed();
			authorized = isTokenAuthorized(token);
		}
		if (!authorized)
		{
			sendErrorReply(NO_AUTHORIZATION, command, tan);
			return;
		}
	}

	if (_orvexium == nullptr || !isInstanceRunning(getCurrentInstanceIndex()))
	{
		sendErrorReply(QStringLiteral("Not ready"), command, tan);
		return;
	}

	bool known = false;
	const CommandHandler handler = findHandler(command, known);
	if (handler == nullptr)
	{
		sendErrorReply(QStringLiteral("Command not implemented"), command, tan);
		return;
	}
	(this->*handler)(request, command, tan);
}

OrvexAPI::CommandHandler OrvexAPI::findHandler(const QString& command, bool& known)
{
	static const CommandEntry table[] = {
		{ "color", &OrvexAPI::handleColorCommand },
		{ "image", &OrvexAPI::handleImageCommand },
		{ "effect", &OrvexAPI::handleEffectCommand },
		{ "sysinfo", &OrvexAPI::handleSysInfoCommand },
		{ "serverinfo", &OrvexAPI::handleServerInfoCommand },
		{ "clear", &OrvexAPI::handleClearCommand },
		{ "adjustment", &OrvexAPI::handleAdjustmentCommand },
		{ "sourceselect", &OrvexAPI::handleSourceSelectCommand },
		{ "config", &OrvexAPI::handleConfigCommand },
		{ "componentstate", &OrvexAPI::handleComponentStateCommand },
		{ "ledcolors", &OrvexAPI::handleLedColorsCommand },
		{ "logging", &OrvexAPI::handleLoggingCommand },
		{ "processing", &OrvexAPI::handleProcessingCommand },
		{ "videomodehdr", &OrvexAPI::handleVideoModeHdrCommand },
		{ "lut-calibration", &OrvexAPI::handleLutCalibrationCommand },
		{ "instance", &OrvexAPI::handleInstanceCommand },
		{ "leddevice", &OrvexAPI::handleLedDeviceCommand },
		{ "save-db", &OrvexAPI::handleSaveDbCommand },
		{ "load-db", &OrvexAPI::handleLoadDbCommand },
		{ "tunnel", &OrvexAPI::handleTunnel },
		{ "signal-calibration", &OrvexAPI::handleSignalCalibrationCommand },
		{ "performance-counters", &OrvexAPI::handlePerformanceCountersCommand },
		{ "clearall", &OrvexAPI::handleClearallCommand },
		{ "help", &OrvexAPI::handleHelpCommand },
		{ "video-crop", &OrvexAPI::handleVideoCropCommand },
		{ "video-controls", &OrvexAPI::handleVideoControlsCommand },
		{ "benchmark", &OrvexAPI::handleBenchmarkCommand },
		{ "lut-install", &OrvexAPI::handleLutInstallCommand },
		{ "smoothing", &OrvexAPI::handleSmoothingCommand },
		{ "current-state", &OrvexAPI::handleCurrentStateCommand },
	};

	for (const CommandEntry& entry : table)
	{
		if (command == QLatin1String(entry.name))
		{
			known = true;
			return entry.handler;
		}
	}
	known = false;
	return nullptr;
}

bool OrvexAPI::isInstanceRunning(quint8 index)
{
	if (_instanceManager == nullptr)
		return false;

	// The manager's flags answer in any thread without waiting for the
	// manager's: every request passes this gate, and a transport thread that
	// waited here could not be released while the manager's thread waits for it.
	return _instanceManager->isInstanceRunningFromAnyThread(index);
}

// ---------------------------------------------------------------- commands of the pipeline

void OrvexAPI::handleClearCommand(const QJsonObject& message, const QString& command, int tan)
{
	emit SignalForwardJsonMessage(message);

	const int priority = message.value(QLatin1String("priority")).toInt(0);
	QString replyMsg;
	if (clearPriority(priority, replyMsg))
		sendSuccessReply(command, tan);
	else
		sendErrorReply(replyMsg, command, tan);
}

void OrvexAPI::handleClearallCommand(const QJsonObject& message, const QString& command, int tan)
{
	emit SignalForwardJsonMessage(message);

	QString replyMsg;
	clearPriority(-1, replyMsg);
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleAdjustmentCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QJsonObject adjustment = message.value(QLatin1String("adjustment")).toObject();
	QMetaObject::invokeMethod(_orvexium.get(), "updateAdjustments", Qt::QueuedConnection, Q_ARG(QJsonObject, adjustment));
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleSourceSelectCommand(const QJsonObject& message, const QString& command, int tan)
{
	if (message.contains(QLatin1String("auto")))
	{
		setSourceAutoSelect(message.value(QLatin1String("auto")).toBool(false));
	}
	else if (message.contains(QLatin1String("priority")))
	{
		setVisiblePriority(message.value(QLatin1String("priority")).toInt());
	}
	else
	{
		sendErrorReply(QStringLiteral("Priority request is invalid"), command, tan);
		return;
	}
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleProcessingCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString mappingType =
		message.value(QLatin1String("mappingType")).toString(QStringLiteral("multicolor_mean"));
	setLedMappingType(ImageToLedManager::mappingTypeToInt(mappingType));
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleVideoModeHdrCommand(const QJsonObject& message, const QString& command, int tan)
{
	if (message.contains(QLatin1String("flatbuffers_user_lut_filename")))
		setFlatbufferUserLutFile(message.value(QLatin1String("flatbuffers_user_lut_filename")).toString());

	setVideoModeHdr(message.value(QLatin1String("HDR")).toInt(0));
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleSaveDbCommand(const QJsonObject& /*message*/, const QString& command, int tan)
{
	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, command, tan);
		return;
	}

	QJsonObject backup;
	QMetaObject::invokeMethod(_instanceManager.get(), "getBackup", queryConnection(_instanceManager.get()),
		Q_RETURN_ARG(QJsonObject, backup));

	if (backup.isEmpty())
		sendErrorReply(QStringLiteral("Error while generating the backup file, please consult the Orvexium logs."),
			command, tan);
	else
		sendSuccessDataReply(QJsonDocument(backup), command, tan);
}

void OrvexAPI::handleHelpCommand(const QJsonObject& /*message*/, const QString& command, int tan)
{
	static const QJsonDocument help(QJsonObject{
		{ QStringLiteral("available_commands"),
			QStringLiteral("color, image, effect, serverinfo, clear, clearall, adjustment, sourceselect, config, "
						   "componentstate, ledcolors, logging, processing, sysinfo, videomodehdr, videomode, "
						   "video-crop, authorize, instance, leddevice, transform, correction, temperature, help") } });
	sendSuccessDataReply(help, command, tan);
}

// ---------------------------------------------------------------- instance state

orvexium::Components OrvexAPI::getActiveComponent()
{
	orvexium::Components component = orvexium::COMP_INVALID;
	if (_orvexium == nullptr)
		return component;

	QMetaObject::invokeMethod(_orvexium.get(), "getCurrentPriorityActiveComponent", queryConnection(_orvexium.get()),
		Q_RETURN_ARG(orvexium::Components, component));
	return component;
}

void OrvexAPI::handleInstanceStateChange(orvexium::InstanceState state, quint8 instance, const QString& /*name*/)
{
	if (state == orvexium::InstanceState::STOPPED && instance == getCurrentInstanceIndex())
		handleInstanceSwitch(0);
}

bool OrvexAPI::handleInstanceSwitch(quint8 instance, bool /*forced*/)
{
	if (instance == getCurrentInstanceIndex() && _orvexium != nullptr)
		return true;

	setOrvexiumInstance(instance);
	Debug(_log, "Client '%s' switch to Orvexium instance %d", QSTRING_CSTR(_peerAddress), instance);
	return true;
}

void OrvexAPI::stopDataStreams()
{
	// the client's own log stream; those of other clients go on
	stopLogStream();
	removeSubscriptions();
	if (_orvexium != nullptr)
		disconnect(_orvexium.get(), &OrvexiumInstance::SignalRawColorsChanged, this, nullptr);
	_ledStreamTimer->stop();
	_imageTimer->stop();
}

void OrvexAPI::stopAdminDataStreams()
{
	// the log stream and the live picture need the admin right; the LED
	// colours and the other updates go on
	stopLogStream();
	removeAdminSubscriptions();
	_imageTimer->stop();
}

// ---------------------------------------------------------------- LUT commands

void OrvexAPI::handleLutInstallCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString address =
		QStringLiteral("%1/lut_lin_tables.3d.zst").arg(message.value(QLatin1String("subcommand")).toString().trimmed());
	const int brightness = message.value(QLatin1String("hardware_brightness")).toInt(0);
	const int contrast = message.value(QLatin1String("hardware_contrast")).toInt(0);
	const int saturation = message.value(QLatin1String("hardware_saturation")).toInt(0);
	const qlonglong now = message.value(QLatin1String("now")).toVariant().toLongLong();

	const QUrl url(address, QUrl::TolerantMode);
	// Never a user name or password in the log.
	const QString shown = url.toString(QUrl::RemoveUserInfo);
	Debug(_log, "Request to install LUT from: %s (params => [%i, %i, %i])", QSTRING_CSTR(shown), brightness, contrast,
		saturation);

	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, command, tan);
		return;
	}

	// One installation at a time in the process, as for the calibration.
	const QString target = lutTargetPath();
	LutDownload* download = LutDownload::create(url, target + QStringLiteral(".zst.download"), _log, this);
	if (download == nullptr)
	{
		sendErrorReply(LutDownload::BUSY, command, tan);
		return;
	}
	// What a killed installation left is gone before this one begins.
	LutDownload::removeLeftovers(target);
	connect(download, &LutDownload::SignalFinished, this,
		[this, download, shown, brightness, contrast, saturation, now](const QString& error) {
			lutDownloaded(download, error, shown, brightness, contrast, saturation, now);
			download->setParent(nullptr);
			download->deleteLater();
			emit SignalLutInstallEnded();
		});
	download->start();
	sendSuccessReply(command, tan);
}

bool OrvexAPI::isInstallingLut() const
{
	return findChild<LutDownload*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
}

QString OrvexAPI::lutTargetPath() const
{
	return QDir::cleanPath(_instanceManager->getRootPath() + QDir::separator() + QStringLiteral("lut_lin_tables.3d"));
}

void OrvexAPI::lutDownloaded(LutDownload* download, const QString& downloadError, const QString& address,
	int hardwareBrightness, int hardwareContrast, int hardwareSaturation, qlonglong /*time*/)
{
	OrvexiumInstance* instance = _orvexium.get();
	const auto storeGrabber = [instance](const QJsonObject& grabber) {
		QString error;
		const QString text = QString::fromUtf8(QJsonDocument(grabber).toJson(QJsonDocument::Compact));
		QMetaObject::invokeMethod(
			instance,
			[instance, &text, &error]() {
				if (!instance->setSetting(settings::type::videoGrabber, text, &error) && error.isEmpty())
					error = QStringLiteral("it could not be stored");
			},
			queryConnection(instance));
		return error;
	};

	// The capture device's hardware values belong to the new LUT: they are
	// stored before it replaces the old one, and a LUT whose values could not
	// be stored is not put in place (the database's reason is the answer).
	QJsonObject before;
	bool stored = false;
	const auto storeHardware = [&]() {
		if (instance == nullptr)
			return QString();
		QJsonDocument section;
		QMetaObject::invokeMethod(instance, "getSetting", queryConnection(instance), Q_RETURN_ARG(QJsonDocument, section),
			Q_ARG(settings::type, settings::type::videoGrabber));
		before = section.object();
		QJsonObject grabber = before;
		grabber[QStringLiteral("hardware_brightness")] = hardwareBrightness;
		grabber[QStringLiteral("hardware_contrast")] = hardwareContrast;
		grabber[QStringLiteral("hardware_saturation")] = hardwareSaturation;
		const QString error = storeGrabber(grabber);
		stored = error.isEmpty();
		return stored ? QString() : QStringLiteral("Could not store the LUT's hardware settings: ") + error;
	};

	const QString target = lutTargetPath();
	const QString error =
		downloadError.isEmpty() ? installLut(download->stagingPath(), target, storeHardware) : downloadError;
	// the next installation may start once this one's reply is out
	download->release();

	if (!error.isEmpty())
	{
		Error(_log, "Error occured while installing new LUT: %s", QSTRING_CSTR(error));
		// values stored for a LUT that then could not be put in place go back
		if (stored)
		{
			const QString undone = storeGrabber(before);
			if (!undone.isEmpty())
				Error(_log, "Could not put the hardware settings of the old LUT back: %s", QSTRING_CSTR(undone));
		}
	}
	else
	{
		Info(_log, "Reloading LUT...");
		// The sources load the new file when HDR comes back on.
		setVideoModeHdr(0);
		setVideoModeHdr(1);
		Info(_log, "New LUT has been installed as: %s (from: %s)", QSTRING_CSTR(target), QSTRING_CSTR(address));
	}

	const QJsonObject info{ { QStringLiteral("status"), error.isEmpty() ? 1 : 0 }, { QStringLiteral("error"), error } };
	sendSuccessDataReply(QJsonDocument(info), QStringLiteral("lut-install-update"), 0);
}

void OrvexAPI::handleLutCalibrationCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = message.value(QLatin1String("subcommand")).toString();
	const QString replyCommand = command + QLatin1Char('-') + subcommand;

	if (subcommand == QLatin1String("capture"))
	{
		const bool debug = message.value(QLatin1String("debug")).toBool(false);
		const bool lchCorrection = message.value(QLatin1String("lch_correction")).toBool(false);
		if (!startLutCalibration(debug, lchCorrection))
		{
			sendErrorReply(QStringLiteral("A LUT calibration of another client is running"), replyCommand, tan);
			return;
		}
		sendSuccessReply(command, tan);
	}
	else if (subcommand == QLatin1String("stop") && _lutCalibratorThread != nullptr)
	{
		_lutCalibratorThread.reset();
		sendSuccessReply(command, tan);
	}
	else
	{
		sendErrorReply(QStringLiteral("The command does not have any effect"), replyCommand, tan);
	}
}

bool OrvexAPI::startLutCalibration(bool debug, bool lchCorrection)
{
	const orvexium::Components source = getActiveComponent();

	const uint64_t run = claimCalibration(this);
	if (run == 0)
		return false;

	// The earlier run of this client is cancelled and deleted first.
	_lutCalibratorThread.reset();

	auto* thread = new QThread();
	thread->setObjectName(QStringLiteral("LutCalibrator"));
	auto* calibrator = new LutCalibrator(_instanceManager->getRootPath(), source, debug, lchCorrection);
	calibrator->moveToThread(thread);
	connect(thread, &QThread::finished, calibrator, &QObject::deleteLater);
	connect(thread, &QThread::started, calibrator, &LutCalibrator::startHandler);
	connect(calibrator, &LutCalibrator::SignalLutCalibrationUpdated, this, &CallbackAPI::lutCalibrationUpdateHandler);

	_lutCalibratorThread = std::unique_ptr<QThread, std::function<void(QThread*)>>(thread,
		[calibrator, run](QThread* held) {
			calibrator->cancelCalibrationSafe();
			SmartPointer::deleteObjectInThread(QStringLiteral("LutCalibrator"), held, calibrator);
			releaseCalibration(run);
		});
	thread->start();
	return true;
}
