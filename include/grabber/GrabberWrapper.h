#pragma once

// The Qt object through which the rest of the system drives the USB video
// grabber. It owns the grabber (a subclass creates it and hands it over with
// attachGrabber), applies the settings sections videoGrabber, videoDetection
// and automaticToneMapping to it, runs it while at least one instance wants
// video frames, pauses it while every listening instance has its LEDs off,
// switches HDR tone mapping on global requests and CEC keys, restarts a
// stalled device on request and relays the signal-detection calibration.
//
// The wrapper and its grabber live in the video grabber's thread: callers in
// other threads invoke the queries blocking queued and the commands queued.

#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class Grabber;
class Logger;

class GrabberWrapper : public QObject
{
	Q_OBJECT

public:
	explicit GrabberWrapper(const QString& name);
	// Deletes the grabber.
	~GrabberWrapper() override;

signals:
	// Relayed to GlobalSignals::SignalNewVideoImage.
	void SignalNewVideoImage(const QString& name, const Image<ColorRgb>& image);
	void SignalVideoStreamChanged(QString device, QString videoMode);
	void SignalCecKeyPressed(int key);
	void SignalInstancePauseChanged(int instance, bool isEnabled);
	void SignalSetNewComponentStateToAllInstances(orvexium::Components component, bool enable);
	void SignalSaveCalibration(QString saveData);

public slots:
	void capturingExceptionHandler(const char* err);
	bool start();
	void stop();
	// Restarts a stalled device 3 s later, when "autoResume" is on.
	// Virtual: the call by name reaches a subclass's own revive (a stand-in
	// in the tests counts the requests) through this class's meta-object.
	virtual void revive();
	QJsonObject getJsonInfo();
	QJsonDocument startCalibration();
	QJsonDocument stopCalibration();
	QJsonDocument getCalibrationInfo();

private slots:
	void signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen);

public slots:
	void signalCecKeyPressedHandler(int key);
	int getHdrToneMappingEnabled();
	void setSignalThreshold(double redSignalThreshold, double greenSignalThreshold, double blueSignalThreshold, int noSignalCounterThreshold);
	void setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom);
	void setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax);
	void setSignalDetectionEnable(bool enable);
	void setDeviceVideoStandard(const QString& device);
	void setFpsSoftwareDecimation(int decimation);
	void setEncoding(QString enc);
	void setBrightnessContrastSaturationHue(int brightness, int contrast, int saturation, int hue);
	void setQFrameDecimation(int setQframe);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void signalInstancePauseChangedHandler(int instance, bool isEnabled);
	QString getVideoCurrentModeResolution();

protected:
	// For a subclass that stands in for the wrapper without a grabber.
	GrabberWrapper();

	// Takes ownership of the grabber and wires its signals to this wrapper.
	void attachGrabber(Grabber* grabber);

	// The delays of the pause decisions (LEDs off, LEDs on) and of revive;
	// tests shorten them.
	void setDelays(int ledsOffPauseMs, int ledsOnResumeMs, int reviveMs);

	Grabber* _grabber = nullptr;

private:
	void setCecStartStop(int cecHdrStart, int cecHdrStop);
	void applyVideoGrabberSettings(const QJsonObject& config);
	void applyDetectionSettings(const QJsonObject& config);
	void applyToneMappingSettings(const QJsonObject& config);
	// Starts the grabber for the first listener, stops it after the last.
	void checkListeners();
	void emitStreamChanged();
	void pauseDecision(int eventNumber);

	QString _name;
	Logger* _log;
	bool _configuredOnce = false;
	int _cecHdrStart = 0;
	int _cecHdrStop = 0;
	bool _autoResume = false;
	bool _isPaused = false;
	bool _pausingModeEnabled = false;
	QList<int> _runningInstances;
	QList<int> _ledsOffInstances;

	int _ledsOffPauseMs = 10000;
	int _ledsOnResumeMs = 1000;
	int _reviveMs = 3000;
};
