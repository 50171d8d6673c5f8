#pragma once

// The desktop capture as an input of one instance. Reads the instance's
// `systemControl` section, registers its priority with the instance, takes
// the frames of GlobalSignals::SignalNewSystemImage (queued into the instance
// thread) while enabled, marks the input inactive when frames stop (800 ms
// watchdog) and tells the capture side whether this instance wants frames.

#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QString>

class OrvexiumInstance;
class QTimer;

class SystemControl : public QObject
{
	Q_OBJECT

public:
	// The instance is the Qt parent.
	explicit SystemControl(OrvexiumInstance* instance);
	// Withdraws this instance's desktop request.
	~SystemControl() override;

	void setSysCaptureEnable(bool enable);
	bool isCEC() const { return _isCEC; }

private slots:
	void handleCompStateChangeRequest(orvexium::Components component, bool enable);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void handleSysImage(const QString& name, const Image<ColorRgb>& image);
	void setSysInactive();

private:
	OrvexiumInstance* _instance;
	const int _instanceIndex;
	bool _sysCaptEnabled = false;
	bool _alive = false;
	quint8 _sysCaptPrio = 0;
	QString _sysCaptName;
	QTimer* _sysInactiveTimer;
	bool _isCEC = false;
};
