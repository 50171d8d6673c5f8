#include <led-drivers/DiscoveryQuery.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>

namespace {

std::atomic<orvexium::leds::DiscoveryObjectResolver> s_resolver{ nullptr };

} // namespace

namespace orvexium::leds {

void setDiscoveryObjectResolver(DiscoveryObjectResolver resolver)
{
	s_resolver.store(resolver);
}

QList<DiscoveryRecord> askDiscoveryRegistry(const std::weak_ptr<DiscoveryWrapper>& registry, const char* slotName)
{
	QList<DiscoveryRecord> records;

	const std::shared_ptr<DiscoveryWrapper> locked = registry.lock();
	const DiscoveryObjectResolver resolver = s_resolver.load();
	if (!locked || resolver == nullptr)
		return records;

	QObject* object = resolver(locked.get());
	if (object == nullptr)
		return records;

	const Qt::ConnectionType type =
		(object->thread() == QThread::currentThread()) ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
	if (!QMetaObject::invokeMethod(object, slotName, type, Q_RETURN_ARG(QList<DiscoveryRecord>, records)))
		records.clear();
	return records;
}

} // namespace orvexium::leds
