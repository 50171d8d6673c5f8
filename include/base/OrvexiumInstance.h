#pragma once

<<<<<<< HEAD
// One LED set-up. Only the part that the image-to-LED mapping and the
// black-border detection talk to is declared here so far: the instance's
// index, its settings and the signals those components connect to.

=======
// One LED set-up. Only the part that the image-to-LED mapping, the
// black-border detection and the LED device wrapper talk to is declared here
// so far: the instance's index, its settings, the signals those components
// connect to and the process-wide terminate flags.

#include <utils/ColorRgb.h>
>>>>>>> leddevice
#include <utils/Components.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QString>

<<<<<<< HEAD
=======
#include <atomic>
#include <vector>

>>>>>>> leddevice
class OrvexiumInstance : public QObject
{
	Q_OBJECT

public:
	explicit OrvexiumInstance(quint8 instance, bool disableOnStartup = false, const QString& name = QString());
	~OrvexiumInstance() override;

	quint8 getInstanceIndex() const { return _instIndex; }
	QString getName() const { return _name; }

<<<<<<< HEAD
signals:
	void SignalRequestComponent(orvexium::Components component, bool enabled);
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);
=======
	// Starts the shutdown of the process, once and for good: sets the instance
	// terminate flag, then the LED devices' one (their next frame is black).
	static void signalTerminateTriggered();
	static bool isTerminated();

signals:
	void SignalRequestComponent(orvexium::Components component, bool enabled);
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);
	// The frame for the LED device.
	void SignalUpdateLeds(const std::vector<ColorRgb>& ledValues);
	// Smoothing's new output interval, for the LED device's refresh timer.
	void SignalSmoothingRestarted(int suggestedInterval);
	// The LED device's clock, driving smoothing in the LED device thread.
	void SignalSmoothingClockTick();
>>>>>>> leddevice

public slots:
	QJsonDocument getSetting(settings::type type) const;
	void setSetting(settings::type type, const QString& config);
	void setNewComponentState(orvexium::Components component, bool state);
<<<<<<< HEAD
=======
	// Sends the current colours to the LED device again.
	void update();
>>>>>>> leddevice

private:
	const quint8 _instIndex;
	bool _disableOnStartup;
	QString _name;
	// Stands in for the instance configuration until it is attached.
	QMap<settings::type, QJsonDocument> _settings;
};
