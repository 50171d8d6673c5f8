#pragma once

// One LED set-up: one LED layout, calibration, smoothing, effect engine and
// LED device, fed at priorities by the capture sources, the network and the
// API. The manager creates the object, moves it to its "OrvexiumThread" and
// lets that thread call start, which builds every component in that thread.
// Other threads reach the instance through its slots (queued, or blocking
// queued for queries) and through GlobalSignals.

#include <effects/EffectDefinition.h>
#include <led-strip/LedLayout.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ComponentController;
class EffectEngine;
class ImageToLedManager;
class InstanceConfig;
class LedCalibration;
class LedDeviceWrapper;
class Logger;
class Muxer;
class PeerLogGate;
class NetOrigin;
class RawUdpServer;
class Smoothing;
class SystemControl;
class VideoControl;

class OrvexiumInstance : public QObject
{
	Q_OBJECT

public:
	// An empty name becomes "INSTANCE<index>". Nothing is built before start.
	OrvexiumInstance(quint8 instance, bool disableOnStartup = false, const QString& name = QString());
	~OrvexiumInstance() override;

	quint8 getInstanceIndex() const { return _instIndex; }
	QString getName() const { return _name; }
	QSize getLedGridSize() const { return _ledGridSize; }

	// Process-wide shutdown: sets the instance terminate flag once and for
	// good, then the LED devices' one (their next frame is black).
	static void signalTerminateTriggered();
	static bool isTerminated();
	// Number of instance objects alive.
	static int getTotalRunningCount();

	// Forwarded to Smoothing::UpdateConfig; the effect engine registers the
	// effects' smoothing configurations through it. Returns the index in use.
	unsigned updateSmoothingConfig(unsigned id, int settlingTime_ms, double ledUpdateFrequency_hz, bool pause);

	// The network-origin rule the instance's raw UDP server applies to its
	// senders; set before start.
	void setNetOrigin(std::shared_ptr<NetOrigin> netOrigin);

	// The LED device's own fixed refresh interval (0 without one), given to
	// `answer` in the LED device's thread: nothing waits for the device.
	void hasLedClock(std::function<void(int)> answer);
	// Blinks one LED (params "blinkIndex") or identifies the device; `answer`
	// gets, in the LED device's thread, an empty text when it shows, else why
	// it cannot. Nothing waits for the device.
	void identifyLed(const QJsonObject& params, std::function<void(const QString&)> answer);

signals:
	void SignalComponentStateChanged(orvexium::Components comp, bool state);
	void SignalPrioritiesChanged();
	void SignalVisiblePriorityChanged(quint8 priority);
	void SignalVisibleComponentChanged(orvexium::Components comp);
	void SignalInstancePauseChanged(int instance, bool isEnabled);
	void SignalRequestComponent(orvexium::Components component, bool enabled);
	void SignalImageToLedsMappingChanged(int mappingType);
	void SignalInstanceImageUpdated(const Image<ColorRgb>& image);
	// Relayed by the JSON API for the commands it forwards; never emitted here.
	void SignalForwardJsonMessage(QJsonObject message);
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);
	void SignalAdjustmentUpdated(const QJsonArray& newConfig);
	// A finished LED frame for the LED device (smoothing emits it too).
	void SignalUpdateLeds(const std::vector<ColorRgb>& ledValues);
	// The LED device's clock, relayed directly into smoothing in the LED device thread.
	void SignalSmoothingClockTick();
	// Smoothing's new output interval, for the LED device's refresh timer.
	void SignalSmoothingRestarted(int suggestedInterval);
	// The LED colours before calibration.
	void SignalRawColorsChanged(const std::vector<ColorRgb>& ledValues);
	void SignalInstanceJustStarted();
	void SignalColorIsSet(ColorRgb color, int duration);

public slots:
	bool clear(int priority, bool forceClearAll = false);
	QJsonObject getAverageColor();
	bool hasPriority(int priority);
	orvexium::Components getComponentForPriority(int priority);
	orvexium::Components getCurrentPriorityActiveComponent();
	int getCurrentPriority() const;
	std::list<EffectDefinition> getEffects() const;
	// The layout's LED count (not the count padded for the device).
	int getLedCount() const;
	bool getReadOnlyMode() const;
	QJsonDocument getSetting(settings::type type) const;
	// -1 when the component has no state yet.
	int isComponentEnabled(orvexium::Components comp) const;
	void putJsonConfig(QJsonObject& info) const;
	void putJsonInfo(QJsonObject& info, bool full);
	void registerInput(int priority, orvexium::Components component, const QString& origin = QStringLiteral("System"),
		const QString& owner = QString(), unsigned smooth_cfg = 0);
	void saveCalibration(const QString& saveData);
	bool saveSettings(const QJsonObject& config, bool correct = false, QString* error = nullptr);
	// Stores the sections a client sent; the others stay (InstanceConfig::saveSections).
	bool saveSections(const QJsonObject& sent, QString* error = nullptr);
	void setSignalStateByCEC(bool enable);
	bool setInputLeds(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms = -1,
		bool clearEffect = true);
	void setInputImage(int priority, const Image<ColorRgb>& image, qint64 timeout_ms = -1, bool clearEffect = true);
	void signalSetGlobalImageHandler(int priority, const Image<ColorRgb>& image, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);
	void setColor(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms = -1,
		const QString& origin = QStringLiteral("System"), bool clearEffects = true);
	void signalSetGlobalColorHandler(int priority, const std::vector<ColorRgb>& ledColor, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);
	bool setInputInactive(quint8 priority);
	// Makes a registered input active with its time-out before it has shown
	// anything (an effect just started); until its first frame the LEDs keep
	// what they show. False for a priority that is not registered.
	bool setInputActive(int priority, int timeout_ms);
	void setLedMappingType(int mappingType);
	void setNewComponentState(orvexium::Components component, bool state);
	// Stores one section as it is; false with the reason (InstanceConfig::saveSetting).
	bool setSetting(settings::type type, const QString& config, QString* error = nullptr);
	void setSourceAutoSelect(bool state);
	void setSmoothing(int time);
	bool setVisiblePriority(int priority);
	bool sourceAutoSelectEnabled() const;
	void start();
	void turnGrabbers(bool active);
	// Sends the visible input's colours through the frame chain again.
	void update();
	void updateAdjustments(const QJsonObject& config);
	// The frame chain: calibration, colour order, padding, then the LED device or smoothing.
	void updateResult(std::vector<ColorRgb> ledColors);
	int setEffect(const QString& effectName, int priority, int timeout = -1,
		const QString& origin = QStringLiteral("System"));

private slots:
	void handleVisibleComponentChanged(orvexium::Components comp);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void handlePriorityChangedLedDevice(quint8 priority);

private:
	void handleEffectSettings(settings::type type, const QJsonDocument& config);
	// Starts the background (or boot) effect or colour a section describes;
	// false when it is switched off or cannot be shown.
	bool showEffectSettings(bool background, const QJsonObject& settings);
	void handleLedsSettings(const QJsonArray& ledsConfig);
	// The colours of the visible input on the present layout, after the
	// layout changed: its picture mapped again, or the colours it gave when
	// they still fit, else black.
	void fitColorsToLayout();
	void handleDeviceSettings(const QJsonObject& deviceConfig);
	// The LED device is made again once the settings saved together have all
	// arrived (a device and a layout in one request give one device, with the
	// new layout's count); also when only the count changed.
	void scheduleLedDeviceRebuild(bool configChanged);
	void rebuildLedDevice();
	void replaceCalibration(const QJsonObject& colorConfig);
	int ledCountForDevice(const QJsonObject& deviceConfig) const;
	void applyDisabledLeds(std::vector<ColorRgb>& ledColors) const;
	void countFrame();
	// Logs an input whose colour count does not fit the LEDs once per change
	// of the counts, not with every frame.
	void reportDiscrepancy(int priority, size_t inputCount);
	std::vector<ColorRgb> frameBuffer(std::vector<ColorRgb>::const_iterator first,
		std::vector<ColorRgb>::const_iterator last) const;
	int smoothingInterval() const;

	const quint8 _instIndex;
	// Uptime (ms) until which the boot effect may still start.
	int64_t _bootEffectDeadline;
	LedLayout _ledLayout;
	std::unique_ptr<InstanceConfig> _instanceConfig;
	std::unique_ptr<ComponentController> _componentController;
	std::unique_ptr<ImageToLedManager> _imageProcessor;
	std::unique_ptr<Muxer> _muxer;
	std::unique_ptr<LedCalibration> _ledCalibration;
	std::unique_ptr<LedDeviceWrapper> _ledDeviceWrapper;
	std::unique_ptr<Smoothing> _smoothing;
	std::unique_ptr<EffectEngine> _effectEngine;
	std::unique_ptr<VideoControl> _videoControl;
	std::unique_ptr<SystemControl> _systemControl;
	std::unique_ptr<RawUdpServer> _rawUdpServer;
	std::shared_ptr<NetOrigin> _netOrigin;
	Logger* _log;
	int _hwLedCount;
	// The device section the LED device was (or is about to be) made from,
	// and the LED count it was made with.
	QJsonObject _deviceConfig;
	int _deviceLedCount = 0;
	bool _deviceRebuildQueued = false;
	bool _deviceConfigChanged = false;
	QSize _ledGridSize;
	std::vector<ColorRgb> _currentLedColors;
	// The picture those colours were mapped from, and its priority: mapped
	// again when the layout changes, so the LEDs go on showing it instead of
	// going dark until the input's next picture.
	std::optional<Image<ColorRgb>> _shownImage;
	int _shownImagePriority = -1;
	// The counts of the last discrepancy logged (input, LEDs); 0 and 0 after
	// an input that fitted.
	std::pair<size_t, size_t> _reportedDiscrepancy{ 0, 0 };
	// A sender may change its count with every datagram: lines per priority
	// are limited as well, and what is held back is summed up once its
	// minute has passed.
	PeerLogGate* _discrepancyLog;
	QString _name;
	bool _disableOnStartup;

	// Frame-rate statistics of the produced frames.
	int64_t _computeStatsToken;
	int64_t _computeStatsStart;
	int _computeStatsFrames;

	static std::atomic<bool> _signalTerminate;
	static std::atomic<int> _totalRunningCount;
};
