#pragma once

// The process-wide signal hub. Components that do not know each other meet
// here: producers emit, consumers connect. It has signals only.
//
// Getter signals: the asker creates an empty shared pointer, emits the getter
// with it and reads it afterwards. The daemon answers through a direct
// connection, so the pointer is filled in before the emit returns; when nobody
// answers (before the daemon is built or after its shutdown) it stays empty.

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include <utils/DiscoveryRecord.h>
#include <utils/PerformanceReport.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/MemoryBuffer.h>

class OrvexiumManager;
class AccessManager;
class SoundCapture;
class GrabberHelper;
class PerformanceCounters;
class DiscoveryWrapper;

class GlobalSignals : public QObject
{
	Q_OBJECT

public:
	// The one hub, created on the first call (safe from any thread) and
	// destroyed at process exit. It lives in the application's main thread.
	static GlobalSignals* getInstance();

	// Registers the types that the hub's queued signals (and the components
	// around it) carry across threads. Called once by the daemon before any
	// queued signal carries them; calling it again is harmless.
	static void registerMetaTypes();

signals:
	// Getters, answered through direct connections.
	void SignalGetInstanceManager(std::shared_ptr<OrvexiumManager>& instanceManager);
	void SignalGetAccessManager(std::shared_ptr<AccessManager>& accessManager);
	void SignalGetSoundCapture(std::shared_ptr<SoundCapture>& soundCapture);
	void SignalGetSystemGrabber(std::shared_ptr<GrabberHelper>& systemGrabber);
	void SignalGetVideoGrabber(std::shared_ptr<GrabberHelper>& videoGrabber);
	void SignalGetPerformanceCounters(std::shared_ptr<PerformanceCounters>& performanceCounters);
	void SignalGetDiscoveryWrapper(std::shared_ptr<DiscoveryWrapper>& discoveryWrapper);

	// Captured frames: a desktop frame and a decoded video-capture frame.
	void SignalNewSystemImage(const QString& name, const Image<ColorRgb>& image);
	void SignalNewVideoImage(const QString& name, const Image<ColorRgb>& image);

	// Network inputs for every instance.
	void SignalClearGlobalInput(int priority, bool forceClearAll);
	void SignalSetGlobalImage(int priority, const Image<ColorRgb>& image, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);
	void SignalSetGlobalColor(int priority, const std::vector<ColorRgb>& ledColor, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);

	// A component switched, or a source asked to run for an instance (-1: global).
	void SignalRequestComponent(orvexium::Components component, int orvexiumInd, bool listen);

	// Performance reports.
	void SignalPerformanceNewReport(const PerformanceReport& pr);
	void SignalPerformanceStateChanged(bool enabled, orvexium::PerformanceReportType type, int id,
		const QString& name = QString());

	// Discovery.
	void SignalDiscoveryRequestToScan(DiscoveryRecord::Service type);
	void SignalDiscoveryEvent(const DiscoveryRecord& message);

	// The LUT. Listeners connect SignalSetLut blocking queued: the buffer stays
	// the sender's and is valid only until the emit returns.
	void SignalSetLut(MemoryBuffer<uint8_t>* lut);
	void SignalLutRequest();

	// MQTT traffic of LED drivers.
	void SignalMqttSubscribe(bool subscribe, const QString& topic);
	void SignalMqttReceived(const QString& topic, const QString& payload);
	void SignalMqttPublish(const QString& topic, const QString& payload);
	void SignalMqttLastWill(const QString& id, const QStringList& pairs);

private:
	GlobalSignals();
	~GlobalSignals() override = default;
};
