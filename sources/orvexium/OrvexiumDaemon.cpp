#include <orvexium/OrvexiumDaemon.h>

#include <jsonserver/JsonServer.h>
#include <base/NetworkForwarder.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <proto-nano-server/ProtoServer.h>
#include <ssdp/SSDPHandler.h>
#include <webserver/WebServer.h>

#include <api/AccessManager.h>
#include <api/BaseAPI.h>
#include <api/DeviceRequestPool.h>
#include <api/LutDownload.h>
#include <base/InstanceConfig.h>
#include <bonjour/DiscoveryWrapper.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <grabber/DxWrapper.h>
#include <grabber/GrabberHelper.h>
#include <led-drivers/DiscoveryQuery.h>
#include <grabber/MFWrapper.h>
#include <lut-calibrator/LutCalibrator.h>
#include <lut-calibrator/LutFileWriter.h>
#include <mqtt/mqtt.h>
#include <performance-counters/PerformanceCounters.h>
#include <sound-capture/linux/SoundCaptureWindows.h>
#include <suspend-handler/SuspendHandler.h>
#include <utils/GlobalSignals.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/SmartPointer.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>

namespace {

constexpr quint16 DEFAULT_WEB_PORT = 8090;

// A deleter that announces the release of a process-wide object and deletes it.
template<typename T>
std::function<void(T*)> removalDeleter(const QString& label)
{
	return [label](T* object)
	{
		SmartPointer::logRemoval(label);
		delete object;
	};
}

// Holds the object from the start, so that the deleter also runs when the
// holder itself cannot be made.
template<typename T>
std::shared_ptr<T> makeShared(T* object, const QString& label)
{
	return std::shared_ptr<T>(object, removalDeleter<T>(label));
}

OrvexiumDaemon::ThreadHolder makeThreadHolder(QThread* thread, const QString& label, QList<QObject*> objects)
{
	return OrvexiumDaemon::ThreadHolder(thread,
		// the service threads' API objects may be waiting for this thread
		[label, objects](QThread* t) { SmartPointer::deleteObjectsInThreadServingCalls(label, t, objects); });
}

// A grabber helper moved to a thread of its own (not started yet), held with
// the deleter that releases it there and ends the thread.
std::shared_ptr<GrabberHelper> makeGrabberHelper(const QString& label)
{
	auto* helper = new GrabberHelper();
	std::shared_ptr<GrabberHelper> held(helper, [label](GrabberHelper* object) {
		SmartPointer::deleteObjectInThread(label, object->thread(), object);
	});
	auto* thread = new QThread();
	helper->moveToThread(thread);
	QObject::connect(thread, &QThread::started, helper, &GrabberHelper::SignalCreateGrabber);
	QObject::connect(thread, &QThread::finished, helper, &QObject::deleteLater);
	return held;
}

// Starts the helper's thread and returns once its creation function has begun.
void startGrabberThread(GrabberHelper* helper)
{
	helper->thread()->start();
	helper->semaphore().acquire();
}

} // namespace

OrvexiumDaemon::OrvexiumDaemon(const QString& rootPath, QObject* parent, bool logLvlOverwrite)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("DAEMON"), Logger::INFO))
	, _rootPath(rootPath)
{
	GlobalSignals::registerMetaTypes();
	GlobalSignals* hub = GlobalSignals::getInstance();

	// A LUT installation or calibration killed in its middle left its
	// staging files in the data directory; nothing writes them yet.
	LutDownload::removeLeftovers(LutFileWriter::targetPath(rootPath));
	QFile::remove(LutFileWriter::temporaryPath(rootPath));

	_globalConfig = std::make_unique<InstanceConfig>(true, 0, this);

	// The API's device requests (the wizards' drivers, the tunnel) work here
	// until the release begins.
	_deviceRequests = std::make_unique<DeviceRequestPool>();

	_instanceManager = makeShared(new OrvexiumManager(rootPath), QStringLiteral("OrvexiumManager"));
	_instanceManager->setDefaultLutCreator(&LutCalibrator::CreateDefaultLut);
	connect(hub, &GlobalSignals::SignalGetInstanceManager, this, &OrvexiumDaemon::getInstanceManager,
		Qt::DirectConnection);

	// Without a parent: the holder alone decides when the object goes, also
	// when a copy outlives the daemon.
	_accessManager = makeShared(new AccessManager(), QStringLiteral("AccessManager"));
	connect(hub, &GlobalSignals::SignalGetAccessManager, this, &OrvexiumDaemon::getAccessManager,
		Qt::DirectConnection);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, _accessManager.get(),
		&AccessManager::handleSettingsUpdate);
	_accessManager->handleSettingsUpdate(settings::type::network, getSetting(settings::type::network));

	_performanceCounters = makeShared(new PerformanceCounters(), QStringLiteral("PerformanceCounters"));
	connect(hub, &GlobalSignals::SignalGetPerformanceCounters, this, &OrvexiumDaemon::getPerformanceCounters,
		Qt::DirectConnection);
	// The API reaches them by name: it knows them only by their class name.
	BaseAPI::setPerformanceCountersResolver([](PerformanceCounters* counters) -> QObject* { return counters; });

	// Without a parent, as the access manager: the holder decides when it goes.
	_discoveryWrapper = makeShared(new DiscoveryWrapper(), QStringLiteral("DiscoveryWrapper"));
	// The LED drivers ask the registry by slot name; they know it only by its class name.
	orvexium::leds::setDiscoveryObjectResolver([](DiscoveryWrapper* registry) -> QObject* { return registry; });
	connect(hub, &GlobalSignals::SignalGetDiscoveryWrapper, this, &OrvexiumDaemon::getDiscoveryWrapper,
		Qt::DirectConnection);

	_netOrigin = makeShared(new NetOrigin(nullptr, Logger::getInstance(QStringLiteral("NETWORK"), Logger::INFO)),
		QStringLiteral("NetOrigin"));
	// The handler is the origin's private slot: reached through its meta-object.
	connect(_instanceManager.get(), SIGNAL(SignalSettingsChanged(settings::type, QJsonDocument)), _netOrigin.get(),
		SLOT(settingsChangedHandler(settings::type, QJsonDocument)));
	QMetaObject::invokeMethod(_netOrigin.get(), "settingsChangedHandler", Qt::DirectConnection,
		Q_ARG(settings::type, settings::type::network), Q_ARG(QJsonDocument, getSetting(settings::type::network)));

	if (!logLvlOverwrite)
		settingsChangedHandler(settings::type::logger, getSetting(settings::type::logger));

	_soundCapture = makeShared(new SoundCaptureWindows(getSetting(settings::type::soundEffect)),
		QStringLiteral("SoundGrabber"));
	connect(hub, &GlobalSignals::SignalGetSoundCapture, this, &OrvexiumDaemon::getSoundCapture, Qt::DirectConnection);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, _soundCapture.get(),
		&SoundCapture::settingsChangedHandler);
	connect(hub, &GlobalSignals::SignalGetVideoGrabber, this, &OrvexiumDaemon::getVideoGrabber, Qt::DirectConnection);
	connect(hub, &GlobalSignals::SignalGetSystemGrabber, this, &OrvexiumDaemon::getSystemGrabber,
		Qt::DirectConnection);
	settingsChangedHandler(settings::type::videoGrabber, getSetting(settings::type::videoGrabber));
	settingsChangedHandler(settings::type::systemGrabber, getSetting(settings::type::systemGrabber));

	// Before the instances: their LED drivers may register a last will as soon as they start.
	createMqttClient();

	_disableLedsStartup =
		getSetting(settings::type::general).object().value(QStringLiteral("disableLedsStartup")).toBool(false);
	// the instances' raw UDP servers ask it about their senders
	_instanceManager->setNetOrigin(_netOrigin);
	_instanceManager->startAll(_disableLedsStartup);

	// The instances report from their threads through this thread's event
	// loop, so these connections are in place before the first report.
	if (QCoreApplication* app = QCoreApplication::instance())
		connect(app, &QCoreApplication::aboutToQuit, this, &OrvexiumDaemon::freeObjects);
	connect(_instanceManager.get(), &OrvexiumManager::SignalInstanceStateChanged, this,
		&OrvexiumDaemon::instanceStateChangedHandler);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, this,
		&OrvexiumDaemon::settingsChangedHandler);

	startNetworkServices();
}

OrvexiumDaemon::~OrvexiumDaemon()
{
	// Whatever freeObjects left, in reverse order of declaration; first the
	// device requests, which may use any of it.
	endDeviceRequests();
	_globalConfig.reset();
	_suspendHandler.reset();
	_mqttThread.reset();
	_networkThread.reset();
	_flatProtoThread.reset();
	_discoveryWrapper.reset();
	_performanceCounters.reset();
	_soundCapture.reset();
	_systemGrabber.reset();
	_videoGrabber.reset();
	_netOrigin.reset();
	_accessManager.reset();
	_instanceManager.reset();
}

quint16 OrvexiumDaemon::getWebPort()
{
	const int port = getSetting(settings::type::webConfig).object().value(QStringLiteral("port")).toInt(DEFAULT_WEB_PORT);
	return static_cast<quint16>(port);
}

QJsonDocument OrvexiumDaemon::getSetting(settings::type type)
{
	if (_globalConfig == nullptr)
	{
		Error(_log, "Default configuration is not initialized");
		return QJsonDocument();
	}
	return _globalConfig->getSetting(type);
}

void OrvexiumDaemon::getInstanceManager(std::shared_ptr<OrvexiumManager>& instanceManager)
{
	instanceManager = _instanceManager;
}

void OrvexiumDaemon::getAccessManager(std::shared_ptr<AccessManager>& accessManager)
{
	accessManager = _accessManager;
}

void OrvexiumDaemon::getSoundCapture(std::shared_ptr<SoundCapture>& soundCapture)
{
	soundCapture = _soundCapture;
}

void OrvexiumDaemon::getSystemGrabber(std::shared_ptr<GrabberHelper>& systemGrabber)
{
	systemGrabber = _systemGrabber;
}

void OrvexiumDaemon::getVideoGrabber(std::shared_ptr<GrabberHelper>& videoGrabber)
{
	videoGrabber = _videoGrabber;
}

void OrvexiumDaemon::getPerformanceCounters(std::shared_ptr<PerformanceCounters>& performanceCounters)
{
	performanceCounters = _performanceCounters;
}

void OrvexiumDaemon::getDiscoveryWrapper(std::shared_ptr<DiscoveryWrapper>& discoveryWrapper)
{
	discoveryWrapper = _discoveryWrapper;
}

void OrvexiumDaemon::settingsChangedHandler(settings::type settingsType, const QJsonDocument& config)
{
	if (settingsType == settings::type::logger)
	{
		const QString level = config.object().value(QStringLiteral("level")).toString(QStringLiteral("warn"));
		if (level == QLatin1String("silent"))
			Logger::setLogLevel(Logger::OFF);
		else if (level == QLatin1String("warn"))
			Logger::setLogLevel(Logger::WARNING);
		else if (level == QLatin1String("verbose"))
			Logger::setLogLevel(Logger::INFO);
		else if (level == QLatin1String("debug"))
			Logger::setLogLevel(Logger::DEBUG);
	}
	else if (settingsType == settings::type::videoGrabber)
	{
		// Built once; later changes reach the wrapper through its own settings slot.
		if (_videoGrabber == nullptr)
			createVideoGrabberHelper(config,
				config.object().value(QStringLiteral("device")).toString(QStringLiteral("auto")), _rootPath);
	}
	else if (settingsType == settings::type::systemGrabber)
	{
		// Built once; later changes reach the wrapper through its own slot.
		if (_systemGrabber == nullptr)
			createSoftwareGrabberHelper(config,
				config.object().value(QStringLiteral("device")).toString(QStringLiteral("auto")), _rootPath);
	}
	// Every other section is not the daemon's.
}

void OrvexiumDaemon::createVideoGrabberHelper(const QJsonDocument& section, const QString& device, const QString& rootPath)
{
	const QJsonDocument detection = getSetting(settings::type::videoDetection);
	const QJsonDocument toneMapping = getSetting(settings::type::automaticToneMapping);

	_videoGrabber = makeGrabberHelper(QStringLiteral("VideoGrabber"));
	GrabberHelper* helper = _videoGrabber.get();
	QThread* thread = helper->thread();

	OrvexiumManager* manager = _instanceManager.get();
	connect(helper, &GrabberHelper::SignalCreateGrabber, helper,
		[helper, thread, manager, section, detection, toneMapping, device, rootPath]() {
			// The wrapper listens to the instances' requests before the
			// daemon goes on and starts them.
			auto* wrapper = new MFWrapper(device, rootPath);
			helper->setGrabber(wrapper);
			helper->semaphore().release();

			connect(wrapper, &GrabberWrapper::SignalSetNewComponentStateToAllInstances, manager,
				&OrvexiumManager::SignalSetNewComponentStateToAllInstances);
			connect(wrapper, &GrabberWrapper::SignalSaveCalibration, manager, &OrvexiumManager::saveCalibration);
			connect(thread, &QThread::finished, wrapper, &QObject::deleteLater);
			connect(manager, &OrvexiumManager::SignalSettingsChanged, wrapper, &GrabberWrapper::handleSettingsUpdate);
			connect(manager, &OrvexiumManager::SignalInstancePauseChanged, wrapper, &GrabberWrapper::SignalInstancePauseChanged);

			wrapper->handleSettingsUpdate(settings::type::videoGrabber, section);
			wrapper->handleSettingsUpdate(settings::type::videoDetection, detection);
			wrapper->handleSettingsUpdate(settings::type::automaticToneMapping, toneMapping);

			helper->semaphore().release();
		});

	startGrabberThread(helper);
}

void OrvexiumDaemon::createSoftwareGrabberHelper(const QJsonDocument& config, const QString& device, const QString& rootPath)
{
	_systemGrabber = makeGrabberHelper(QStringLiteral("SystemGrabber"));
	GrabberHelper* helper = _systemGrabber.get();

	OrvexiumManager* manager = _instanceManager.get();
	Logger* log = _log;
	connect(helper, &GrabberHelper::SignalCreateGrabber, helper, [helper, manager, log, config, device, rootPath]() {
		// Built before the first release: from then on instances start and
		// ask for desktop frames, and the wrapper must already be listening.
		auto* wrapper = new DxWrapper(device, rootPath);
		helper->semaphore().release();

		if (wrapper->isActivated(false))
		{
			helper->setGrabber(wrapper);
			connect(helper->thread(), &QThread::finished, wrapper, &QObject::deleteLater);
			connect(manager, &OrvexiumManager::SignalSettingsChanged, wrapper, &SystemWrapper::handleSettingsUpdate);
			wrapper->handleSettingsUpdate(settings::type::systemGrabber, config);
		}
		else
		{
			Warning(log, "The system doesn't support the DirectX11 system grabber");
			wrapper->deleteLater();
		}

		helper->semaphore().release();
	});

	startGrabberThread(helper);
}

void OrvexiumDaemon::startNetworkServices()
{
	// The services of these threads join them as they are built; until then
	// the threads are made, started and released in their order all the same.
	auto* flatProtoThread = new QThread();
	flatProtoThread->setObjectName(QStringLiteral("FlatProtoThread"));
	// The image servers: both start listening when the thread starts. The
	// protobuf server's pictures go through the flatbuffers server's tone
	// mapping. A video grabber is always built, and it owns the HDR state, so
	// the flatbuffers server's HDR announcements are not relayed.
	GlobalSignals* hub = GlobalSignals::getInstance();
	auto* flatBuffersServer =
		new FlatBuffersServer(_netOrigin, getSetting(settings::type::flatbufServer), _rootPath);
	auto* protoServer = new ProtoServer(_netOrigin, getSetting(settings::type::protoServer));
	flatBuffersServer->moveToThread(flatProtoThread);
	protoServer->moveToThread(flatProtoThread);
	connect(flatProtoThread, &QThread::started, flatBuffersServer, &FlatBuffersServer::initServer);
	connect(flatProtoThread, &QThread::started, protoServer, &ProtoServer::initServer);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, flatBuffersServer,
		&FlatBuffersServer::handleSettingsUpdate);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, protoServer,
		&ProtoServer::handleSettingsUpdate);
	connect(hub, &GlobalSignals::SignalRequestComponent, flatBuffersServer,
		&FlatBuffersServer::signalRequestSourceHandler);
	connect(protoServer, &ProtoServer::SignalImportFromProto, flatBuffersServer,
		&FlatBuffersServer::SignalImportFromProto);
	// The forwarder finds instance 0 once the thread runs.
	auto* forwarder = new NetworkForwarder();
	forwarder->moveToThread(flatProtoThread);
	connect(flatProtoThread, &QThread::started, forwarder, &NetworkForwarder::startedHandler);
	_flatProtoThread = makeThreadHolder(flatProtoThread, QStringLiteral("FlatProtoBufferThread and children"),
		{ flatBuffersServer, protoServer, forwarder });

	auto* networkThread = new QThread();
	networkThread->setObjectName(QStringLiteral("NetworkThread"));
	// The JSON TCP server listens from its construction; it serves once the
	// thread runs and is released inside that thread.
	auto* jsonServer = new JsonServer(_netOrigin, getSetting(settings::type::jsonServer));
	jsonServer->moveToThread(networkThread);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, jsonServer,
		&JsonServer::handleSettingsUpdate);
	// The web servers, plain and TLS, set themselves up when the thread starts.
	const QJsonDocument webConfig = getSetting(settings::type::webConfig);
	auto* webServer = new WebServer(_netOrigin, webConfig, false, _rootPath);
	auto* sslWebServer = new WebServer(_netOrigin, webConfig, true, _rootPath);
	for (WebServer* server : { webServer, sslWebServer })
	{
		server->moveToThread(networkThread);
		connect(networkThread, &QThread::started, server, &WebServer::initServer);
		connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, server,
			&WebServer::handleSettingsUpdate);
	}
	// The SSDP announcer, set up after the web servers when the thread starts:
	// it follows the plain web server and hands it the device description.
	const auto portOf = [this](settings::type type, const char* key) {
		return static_cast<quint16>(getSetting(type).object().value(QLatin1String(key)).toInt(0));
	};
	auto* ssdpHandler = new SSDPHandler(_accessManager->getID(), portOf(settings::type::flatbufServer, "port"),
		portOf(settings::type::protoServer, "port"), portOf(settings::type::jsonServer, "port"),
		portOf(settings::type::webConfig, "sslPort"), portOf(settings::type::webConfig, "port"),
		getSetting(settings::type::general).object().value(QStringLiteral("name")).toString());
	ssdpHandler->moveToThread(networkThread);
	connect(networkThread, &QThread::started, ssdpHandler, &SSDPHandler::initServer);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, ssdpHandler,
		&SSDPHandler::handleSettingsUpdate);
	connect(webServer, &WebServer::stateChange, ssdpHandler, &SSDPHandler::handleWebServerStateChange);
	connect(ssdpHandler, &SSDPHandler::newSsdpXmlDesc, webServer, &WebServer::setSsdpXmlDesc);
	_networkThread = makeThreadHolder(networkThread, QStringLiteral("NetworkThread and children"),
		{ jsonServer, webServer, sslWebServer, ssdpHandler });

	// The MQTT thread and its client were made before the instances started.
}

void OrvexiumDaemon::createMqttClient()
{
	// A thread without a name of its own. The client connects once the thread
	// starts; until then the last wills it is given wait in its queue. It is
	// released in its thread while this one serves calls: its per-message API
	// objects may be waiting for this thread.
	auto* mqttThread = new QThread();
	auto* mqttClient = new mqtt(getSetting(settings::type::mqtt));
	mqttClient->moveToThread(mqttThread);
	connect(mqttThread, &QThread::started, mqttClient, &mqtt::begin);
	connect(_instanceManager.get(), &OrvexiumManager::SignalSettingsChanged, mqttClient, &mqtt::handleSettingsUpdate);
	_mqttThread = makeThreadHolder(mqttThread, QStringLiteral("MQTT"), { mqttClient });
}

void OrvexiumDaemon::instanceStateChangedHandler(orvexium::InstanceState state, quint8 /*instance*/,
	const QString& /*name*/)
{
	// Once per process: when the last of the instances started at launch runs.
	if (state != orvexium::InstanceState::STARTED || _instanceManager == nullptr
		|| !_instanceManager->countStartedInstance())
		return;

	if (_suspendHandler == nullptr)
	{
		const bool disableOnLocked =
			getSetting(settings::type::general).object().value(QStringLiteral("disableOnLocked")).toBool(false);
		_suspendHandler =
			std::make_unique<SuspendHandler>(disableOnLocked, PowerEvents::createSystem(), _instanceManager);
		connect(_suspendHandler.get(), &SuspendHandler::SignalHibernate, _instanceManager.get(),
			&OrvexiumManager::hibernate);
	}

	waitForGrabberCreation();

	for (const ThreadHolder* holder : { &_flatProtoThread, &_mqttThread, &_networkThread })
	{
		if (*holder != nullptr && !(*holder)->isRunning())
			(*holder)->start();
	}

	if (_disableLedsStartup)
	{
		Warning(_log, "The user has disabled LEDs auto-start in the configuration (interface: 'General' tab)");
		_instanceManager->toggleStateAllInstances(false);
	}
}

// Shared by both grabbers: the desktop grabber first, then the video grabber.
void OrvexiumDaemon::waitForGrabberCreation()
{
	for (const std::shared_ptr<GrabberHelper>* helper : { &_systemGrabber, &_videoGrabber })
	{
		if (*helper != nullptr)
			(*helper)->semaphore().acquire();
	}
}

void OrvexiumDaemon::endDeviceRequests()
{
	if (_deviceRequests == nullptr)
		return;
	if (!_deviceRequests->end(DeviceRequestPool::END_WAIT_MS))
	{
		Warning(_log, "An LED device request did not stop within %d ms: the program ends without releasing what it "
					  "may still use",
			DeviceRequestPool::END_WAIT_MS);
		_deviceRequestsRunning = true;
	}
	_deviceRequests.reset();
}

void OrvexiumDaemon::freeObjects()
{
	Info(_log, "Cleaning up Orvexium before quit [preparing]");
	// A default LUT being written stops at its next slice; it is waited for below.
	LutCalibrator::stopDefaultLutCreation();

	GlobalSignals* hub = GlobalSignals::getInstance();
	emit hub->SignalMqttLastWill(QString(), QStringList());

	// No getter answers from here on, before any holder is let go.
	hub->disconnect();
	if (_instanceManager != nullptr)
		disconnect(_instanceManager.get(), nullptr, nullptr, nullptr);

	// Requests arriving from now on are refused, and the LED devices go dark,
	// all together, within LedDevice::END_SWITCH_OFF_MS. What they need of a
	// name (kept, or looked up within that time) stays until they are off.
	OrvexiumInstance::signalTerminateTriggered();

	// The device requests use the loggers, the REST network thread, the
	// registry and the API objects of the service threads: none is left
	// running when those go.
	Info(_log, "Stopping: LED device requests");
	endDeviceRequests();

	Info(_log, "Releasing SmartPointer: CEC [ 1/15]");

	Info(_log, "Releasing SmartPointer: SuspendHandler [ 2/15]");
	_suspendHandler.reset();

	Info(_log, "Releasing SmartPointer: FlatBuffer/ProtoServer/Forwarder [ 3/15]");
	_flatProtoThread.reset();

	Info(_log, "Releasing SmartPointer: MQTT [ 4/15]");
	_mqttThread.reset();

	Info(_log, "Releasing SmartPointer: WebServers/SSDP/JSonServer [ 5/15]");
	_networkThread.reset();

	Info(_log, "Stopping: InstanceManager [ 6/15]");
	if (_instanceManager != nullptr)
		_instanceManager->stopAllonExit();
	LutCalibrator::waitForDefaultLutCreation();
	// The devices are off: no thread waits for a resolver from now on.
	HostLookup::abandonAll();

	Info(_log, "Releasing SmartPointer: SoundGrabber [ 7/15]");
	_soundCapture.reset();

	Info(_log, "Releasing SmartPointer: BonjourBrowserWrapper [ 8/15]");
	_discoveryWrapper.reset();

	Info(_log, "Releasing SmartPointer: VideoGrabber [ 9/15]");
	_videoGrabber.reset();

	Info(_log, "Releasing SmartPointer: SoftwareGrabber [10/15]");
	_systemGrabber.reset();

	Info(_log, "Releasing SmartPointer: InstanceZeroConfiguration [11/15]");
	_globalConfig.reset();

	Info(_log, "Releasing SmartPointer: InstanceManager [12/15]");
	_instanceManager.reset();

	Info(_log, "Releasing SmartPointer: AccessManager [13/15]");
	_accessManager.reset();

	Info(_log, "Releasing SmartPointer: PerformanceCounters [14/15]");
	_performanceCounters.reset();

	Info(_log, "Releasing SmartPointer: NetOrigin [15/15]");
	_netOrigin.reset();

	Info(_log, "Resources are freed [finished]");
}
