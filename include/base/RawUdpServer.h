#pragma once

// Receives raw RGB datagrams for one instance. Only its place in the instance
// is here so far: it is built with the instance's "rawUdpServer" section and
// follows that section's changes; it does not listen yet.

#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>

class OrvexiumInstance;

class RawUdpServer : public QObject
{
	Q_OBJECT

public:
	RawUdpServer(const QJsonDocument& config, OrvexiumInstance* ownerInstance);
	~RawUdpServer() override;

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);

private:
	OrvexiumInstance* _ownerInstance;
	QJsonDocument _config;
};
