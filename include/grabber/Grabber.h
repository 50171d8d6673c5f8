#pragma once

// The base of every capture source (the USB video grabber and the desktop
// grabber). It holds what both share: the requested capture parameters and
// the ones in use, the device map the concrete grabber fills, the restart
// policy that turns a changed setting into an immediate or a delayed
// restart, the JSON description of the devices, the gate between a decoded
// frame and the signal hub (signal detection, statistics), the processing of
// one desktop frame and the placeholder frame shown while a LUT is prepared.
//
// Restart policy. To restart is to call uninit() and start(); to delay is to
// mark a restart as pending. A settings document is applied between
// setBlocked() and unblockAndRestart(), so it restarts at most once.
//
// A grabber is created by its wrapper on the wrapper's thread and everything
// here runs there, except that the capture thread counts frames in
// _currentFrame and a LUT may be handed over from another thread (the
// sender waits until the copy is done).

#include <base/AutomaticToneMapping.h>
#include <grabber/CaptureDevice.h>
#include <grabber/DetectionAutomatic.h>
#include <grabber/DetectionManual.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/LutLoader.h>
#include <utils/MemoryBuffer.h>
#include <utils/VideoPixelFormat.h>

#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>

class Logger;

// "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg", "p010", else "NO_CHANGE".
QString pixelFormatToString(VideoPixelFormat format);
// The same names compared without case; NO_CHANGE for any other text ("auto").
VideoPixelFormat pixelFormatFromString(const QString& name);
// The HDR tone-mapping mode as the logs name it: 0 "Disabled", 2 "Border
// mode", any other "Fullscreen".
const char* toneMappingModeText(int mode);

class Grabber : public DetectionAutomatic, public DetectionManual, public LutLoader
{
	Q_OBJECT

public:
	Grabber(const QString& configurationPath, const QString& grabberName);
	~Grabber() override;

	int getHdrToneMappingEnabled() override;
	int getFpsSoftwareDecimation() override;
	void setFpsSoftwareDecimation(int decimation) override;
	int getActualFps() override;
	QString getSignature() override;

	virtual void setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom);
	virtual bool init() = 0;
	virtual void uninit() = 0;

	bool isInitialized() const;
	QString getConfigurationPath() const;
	// Empty while not initialized; else 0: "<width>x<height>x<fps> <FORMAT>",
	// 1: the device in use.
	QMap<int, QString> getVideoCurrentMode() const;

	// The divisor that brings `width` down to the requested (maximum output)
	// width, and the target size; a requested width of 0 or less sets no limit.
	int getTargetSystemFrameDimension(int actualWidth, int actualHeight, int& targetSizeX, int& targetSizeY) const;

	// Setters. Each applies the restart policy described above where a new
	// value needs the device reopened.
	bool setFramerate(int fps);
	bool setInput(int input);
	bool trySetWidthHeight(int width, int height);
	void setDeviceVideoStandard(const QString& device);
	void setEncoding(const QString& enc);
	void setBrightnessContrastSaturationHue(int brightness, int contrast, int saturation, int hue);
	void setQFrameDecimation(int setQframe);
	void setSignalDetectionEnable(bool enable);
	void setAutoSignalDetectionEnable(bool enable);
	void enableHardwareAcceleration(bool hardware);
	void setMonitorNits(int nits);
	void setReorderDisplays(int order);
	void setAutomaticToneMappingConfig(bool enabled, const ToneMappingThresholds& thresholds, int timeInSec, int timeToDisableInMSec);
	void setBlocked();
	void unblockAndRestart(bool restartAllowed);

	AutomaticToneMapping* getAutomaticToneMapping();

	// The frame gate: a decoded frame goes to the hub when signal detection
	// lets it through. A frame of at most 1 × 1 pixel is only a statistics
	// notice for a frame the decoding worker delivered itself.
	void handleNewFrame(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 frameBegin);
	void handleNewFrame(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 frameBegin, int64_t nowMs);

	// One BGRA desktop frame (stride 0: actual width × 4 bytes) into an
	// image of at most the requested width, emitted as SignalNewCapturedFrame.
	void processSystemFrame(const uint8_t* data, int stride, bool useLut);

	// The placeholder shown while the LUT the input needs is not loaded, then
	// a request for the LUT.
	void sendPleaseWaitFrame(bool videoSource);
	void sendPleaseWaitFrame(bool videoSource, int64_t nowMs);

	void resetFrameStatistics(int64_t now);

signals:
	void SignalNewCapturedFrame(const Image<ColorRgb>& image);
	void SignalCapturingException(const char* err);
	void SignalSetNewComponentStateToAllInstances(orvexium::Components component, bool enable);
	void SignalBenchmarkUpdate(int status, QString message);

public slots:
	virtual bool start() = 0;
	virtual void stop() = 0;
	virtual void newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 _frameBegin) = 0;
	virtual void newWorkerFrameErrorHandler(unsigned workerIndex, QString error, quint64 sourceCount) = 0;
	void revive();
	QJsonObject getJsonInfo();
	QStringList getVideoDevices() const;
	void signalSetLutHandler(MemoryBuffer<uint8_t>* lut);

protected:
	// Brackets the replacement of the LUT: decoding that reads the table in
	// other threads stops before the copy and goes on after it. Nothing to do
	// for a grabber that decodes in its own thread.
	virtual void pauseDecoding() {}
	virtual void resumeDecoding() {}

	QMap<QString, CaptureDevice> _deviceProperties;
	QString _configurationPath;

	// Requested by the settings; the desktop grabber keeps its maximum output
	// width in both.
	int _width = 0;
	int _height = 0;
	int _fps = 0;
	int _input = -1;
	int _cropLeft = 0;
	int _cropRight = 0;
	int _cropTop = 0;
	int _cropBottom = 0;

	Logger* _log;

	// Frame statistics of the current period.
	int64_t _perfToken = 0;
	int64_t _frameStatStart = 0;
	int64_t _frameStatDecodeTime = 0;
	int _frameStatErrors = 0;
	int _frameStatCount = 0;
	bool _frameStatDirect = false;
	std::atomic<int> _currentFrame{ 0 };

	QString _deviceName;
	VideoPixelFormat _enc = NO_CHANGE;
	int _brightness = 0;
	int _contrast = 0;
	int _saturation = 0;
	int _hue = 0;
	bool _qframe = false;
	bool _blocked = false;
	bool _restartNeeded = false;
	bool _initialized = false;
	int _fpsSoftwareDecimation = 1;
	bool _hardware = false;

	// The mode in use, set by init().
	VideoPixelFormat _actualVideoFormat = NO_CHANGE;
	int _actualWidth = 0;
	int _actualHeight = 0;
	int _actualFPS = 0;
	QString _actualDeviceName;

	int _targetMonitorNits = 200;
	int _reorderDisplays = 0;
	int _lineLength = -1;
	int _frameByteSize = -1;

	bool _signalDetectionEnabled = false;
	bool _signalAutoDetectionEnabled = false;

	QSemaphore _semaphore{ 1 };
	AutomaticToneMapping _automaticToneMapping;

private:
	// Restarts (logging restartText at DEBUG) or delays (logging delayText at
	// INFO) with the log context of the calling setter.
	void restartOrDelay(bool restartNow, const char* context, const char* restartText, const char* delayText);
	// Rule R1 of the restart policy: restart when initialized and not
	// blocked, else delay.
	void applyR1(const char* context, const char* delayText);
	void setWidthHeight(int width, int height);

	QMetaObject::Connection _lutConnection;
};
