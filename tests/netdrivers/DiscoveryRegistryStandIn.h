#pragma once

// Stands in for the registry of discovered services, which lives in a higher
// library: the drivers reach it only through the hub and by slot name. One
// definition for the whole test program, so every test file shares it.

#include <utils/DiscoveryRecord.h>

#include <QList>
#include <QObject>

#include <atomic>
#include <memory>

class DiscoveryWrapper : public QObject
{
	Q_OBJECT

public:
	QList<DiscoveryRecord> records;
	std::atomic<int> calls{ 0 };

public slots:
	QList<DiscoveryRecord> getWLED();
	QList<DiscoveryRecord> getHomeAssistant();
};

namespace nettest {

// While it lives, the hub hands `registry` to every new LED device and the
// drivers' questions reach it by slot name.
class RegistryInstalled
{
public:
	explicit RegistryInstalled(std::shared_ptr<DiscoveryWrapper> registry);
	~RegistryInstalled();

	RegistryInstalled(const RegistryInstalled&) = delete;
	RegistryInstalled& operator=(const RegistryInstalled&) = delete;

private:
	QMetaObject::Connection _connection;
};

} // namespace nettest
