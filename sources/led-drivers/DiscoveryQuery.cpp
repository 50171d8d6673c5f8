#include <led-drivers/DiscoveryQuery.h>

#include <utils/JobStop.h>

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

std::atomic<orvexium::leds::DiscoveryObjectResolver> s_resolver{ nullptr };

// The registry's answer to a job that may be asked to stop: its thread may be
// the one that waits for the job to end, so the job waits only until then.
struct PostedQuestion
{
	QSemaphore answered;
	QList<DiscoveryRecord> records;
};

QList<DiscoveryRecord> askInItsThread(QObject* object, const char* slotName)
{
	auto question = std::make_shared<PostedQuestion>();
	const QByteArray slot(slotName);
	// dropped unrun with the registry's events when it goes first
	QMetaObject::invokeMethod(
		object,
		[object, slot, question]() {
			if (!QMetaObject::invokeMethod(object, slot.constData(), Qt::DirectConnection,
					Q_RETURN_ARG(QList<DiscoveryRecord>, question->records)))
				question->records.clear();
			question->answered.release();
		},
		Qt::QueuedConnection);
	if (!JobStop::tryAcquire(question->answered, -1))
		return QList<DiscoveryRecord>();
	return question->records;
}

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

	if (object->thread() != QThread::currentThread() && JobStop::isBound())
		return askInItsThread(object, slotName);

	const Qt::ConnectionType type =
		(object->thread() == QThread::currentThread()) ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
	if (!QMetaObject::invokeMethod(object, slotName, type, Q_RETURN_ARG(QList<DiscoveryRecord>, records)))
		records.clear();
	return records;
}

} // namespace orvexium::leds
