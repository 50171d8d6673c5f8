#include <base/RawUdpServer.h>

#include <base/OrvexiumInstance.h>

RawUdpServer::RawUdpServer(const QJsonDocument& config, OrvexiumInstance* ownerInstance)
	: _ownerInstance(ownerInstance)
	, _config(config)
{
}

RawUdpServer::~RawUdpServer() = default;

void RawUdpServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type == settings::rawUdpServer)
		_config = config;
}
