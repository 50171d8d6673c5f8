#pragma once

// One LED set-up. Only the part that the image-to-LED mapping and the
// black-border detection talk to is declared here so far: the instance's
// index, its settings and the signals those components connect to.

#include <utils/Components.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QString>

class OrvexiumInstance : public QObject
{
	Q_OBJECT

public:
	explicit OrvexiumInstance(quint8 instance, bool disableOnStartup = false, const QString& name = QString());
	~OrvexiumInstance() override;

	quint8 getInstanceIndex() const { return _instIndex; }
	QString getName() const { return _name; }

signals:
	void SignalRequestComponent(orvexium::Components component, bool enabled);
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);

public slots:
	QJsonDocument getSetting(settings::type type) const;
	void setSetting(settings::type type, const QString& config);
	void setNewComponentState(orvexium::Components component, bool state);

private:
	const quint8 _instIndex;
	bool _disableOnStartup;
	QString _name;
	// Stands in for the instance configuration until it is attached.
	QMap<settings::type, QJsonDocument> _settings;
};
