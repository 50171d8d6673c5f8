#pragma once

// The owner of the process-wide objects: the global configuration, the
// instance manager, the access manager, the performance counters, the network
// origin, the discovery registry, the service threads and the suspend
// handler. Built once by main on the main thread; it answers the getter
// signals of GlobalSignals, installs the suspend handler and starts the
// network services once every instance started at launch runs, and releases
// everything in a fixed order when the application quits.

#include <base/OrvexiumManager.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class AccessManager;
class DeviceRequestPool;
class DiscoveryWrapper;
class GrabberHelper;
class InstanceConfig;
class Logger;
class NetOrigin;
class PerformanceCounters;
class SoundCapture;
class SuspendHandler;

class OrvexiumDaemon : public QObject
{
	Q_OBJECT

public:
	// A service thread with the function that releases it and its objects.
	using ThreadHolder = std::unique_ptr<QThread, std::function<void(QThread*)>>;

	// Throws std::exception when a process-wide object cannot be built.
	OrvexiumDaemon(const QString& rootPath, QObject* parent, bool logLvlOverwrite);
	~OrvexiumDaemon() override;

	// The "port" of the webConfig section (8090 when it has none).
	quint16 getWebPort();

	// Whether a device request that could not be stopped still runs after
	// the release: then nothing it may use (the loggers, Qt's process-wide
	// state) may be released, and the program ends without that.
	bool leavesDeviceRequestsRunning() const { return _deviceRequestsRunning; }

public slots:
	// The answers to the getter signals of GlobalSignals (direct connections).
	void getInstanceManager(std::shared_ptr<OrvexiumManager>& instanceManager);
	void getAccessManager(std::shared_ptr<AccessManager>& accessManager);
	void getSoundCapture(std::shared_ptr<SoundCapture>& soundCapture);
	void getSystemGrabber(std::shared_ptr<GrabberHelper>& systemGrabber);
	void getVideoGrabber(std::shared_ptr<GrabberHelper>& videoGrabber);
	void getPerformanceCounters(std::shared_ptr<PerformanceCounters>& performanceCounters);
	void getDiscoveryWrapper(std::shared_ptr<DiscoveryWrapper>& discoveryWrapper);

	void settingsChangedHandler(settings::type settingsType, const QJsonDocument& config);
	// Starts the service threads once every instance started at launch runs.
	void instanceStateChangedHandler(orvexium::InstanceState state, quint8 instance, const QString& name);
	// Releases everything in order; connected to the application's aboutToQuit.
	void freeObjects();

private:
	void startNetworkServices();
	void createMqttClient();
	QJsonDocument getSetting(settings::type type);
	// Builds the video grabber once, on a thread of its own.
	void createVideoGrabberHelper(const QJsonDocument& section, const QString& device, const QString& rootPath);
	// Builds the desktop grabber once, on a thread of its own.
	void createSoftwareGrabberHelper(const QJsonDocument& config, const QString& device, const QString& rootPath);
	// Returns once the creation of each grabber that exists has finished.
	void waitForGrabberCreation();
	// Drops the device requests not started, stops the running ones and
	// waits for them (bounded), before anything they use is released.
	void endDeviceRequests();

	Logger* _log;
	std::unique_ptr<DeviceRequestPool> _deviceRequests;
	bool _deviceRequestsRunning = false;
	std::shared_ptr<OrvexiumManager> _instanceManager;
	std::shared_ptr<AccessManager> _accessManager;
	std::shared_ptr<NetOrigin> _netOrigin;
	std::shared_ptr<GrabberHelper> _videoGrabber;
	std::shared_ptr<GrabberHelper> _systemGrabber;
	std::shared_ptr<SoundCapture> _soundCapture;
	std::shared_ptr<PerformanceCounters> _performanceCounters;
	std::shared_ptr<DiscoveryWrapper> _discoveryWrapper;
	ThreadHolder _flatProtoThread;
	ThreadHolder _networkThread;
	ThreadHolder _mqttThread;
	std::unique_ptr<SuspendHandler> _suspendHandler;
	std::unique_ptr<InstanceConfig> _globalConfig;
	QString _rootPath;
	bool _disableLedsStartup = false;
};
