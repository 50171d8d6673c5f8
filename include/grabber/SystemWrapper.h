#pragma once

// The Qt object through which the system drives the desktop grabber: it
// applies the systemGrabber settings section to the grabber, runs the grabber
// while at least one instance wants desktop frames and passes every captured
// desktop frame on to the signal hub under its own name.
//
// The subclass holds the grabber; this wrapper only uses it. The wrapper and
// its grabber live in the desktop grabber's thread.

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

class SystemWrapper : public QObject
{
	Q_OBJECT

public:
	// The grabber stays the caller's.
	SystemWrapper(const QString& name, Grabber* grabber);
	~SystemWrapper() override;

	// Whether the desktop grabber can run here; asked before the wrapper is kept.
	virtual bool isActivated(bool forced);
	virtual QString getGrabberType();

signals:
	// Relayed to GlobalSignals::SignalNewSystemImage.
	void SignalSystemImage(const QString& name, const Image<ColorRgb>& image);

public slots:
	QJsonObject getJsonInfo();
	void newCapturedFrameHandler(const Image<ColorRgb>& image);
	void capturingExceptionHandler(const char* err);
	bool start();
	void stop();

private slots:
	void signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen);

public slots:
	void setSignalThreshold(double redSignalThreshold, double greenSignalThreshold, double blueSignalThreshold, int noSignalCounterThreshold);
	void setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax);
	void setSignalDetectionEnable(bool enable);
	void setDeviceVideoStandard(const QString& device);
	void setHdrToneMappingEnabled(int mode);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	virtual void stateChanged(bool state);

protected:
	Grabber* _grabber;

private:
	void applySettings(const QJsonObject& config);

	QString _name;
	Logger* _log;
	bool _configuredOnce = false;
};
