/*
 * Exercises the global signal hub as senders and listeners use it: who receives a signal, in which
 * thread, and when the emission returns. Direct connections answer within the emitting call,
 * queued ones carry copies to another thread, and blocking ones hold the sender until the listener
 * is done. Listener and ListenerThread provide the receiving side in a thread of its own. The hub
 * is one object shared by all tests, so a test has to drop its connections before its receivers'
 * threads end. Listener is declared in a source file, which is why its moc output is included at
 * the end.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cstring>
#include <vector>

#include <utils/GlobalSignals.h>

namespace {

GlobalSignals* hub()
{
	return GlobalSignals::getInstance();
}

// A listener that lives in a thread of its own.
class Listener : public QObject
{
	Q_OBJECT

public:
	// Plain data written in the listener's thread; the test reads it only after the blocking
	// emission has returned.
	std::vector<uint8_t> lutCopy;
	std::atomic<int> lutCalls{ 0 };
	std::atomic<int> imageCalls{ 0 };
	// Kept only to compare addresses with the sender's frame, never to read pixels through it.
	const uint8_t* imagePixels = nullptr;
	QString imageName;
	QSemaphore imageArrived;

public slots:
	void handleLut(MemoryBuffer<uint8_t>* lut)
	{
		// Copy slowly, so that a sender that did not wait would see it unfinished.
		QThread::msleep(50);
		// The pointer belongs to the sender and is good only during this call, so the contents are
		// copied out.
		lutCopy.assign(lut->data(), lut->data() + lut->size());
		lutCalls++;
	}

	void handleImage(const QString& name, const Image<ColorRgb>& image)
	{
		imageName = name;
		imagePixels = image.rawData();
		imageCalls++;
		// Released last: whoever acquires the semaphore then sees the name, the pointer and the
		// count already written.
		imageArrived.release();
	}
};

class ListenerThread
{
public:
	ListenerThread()
	{
		// From here on, queued calls to the listener run in this thread's event loop. The
		// connection type is chosen at each emission by comparing threads, so the move has to come
		// before the first signal.
		listener.moveToThread(&thread);
		thread.start();
	}
	~ListenerThread()
	{
		// quit() only asks the event loop to end; wait() blocks until it has. Without the wait,
		// the members would be destroyed under a running thread, and Qt aborts when a running
		// QThread is destroyed.
		thread.quit();
		thread.wait();
	}
	QThread thread;
	Listener listener;
};

} // namespace

TEST(GlobalSignalsTest, SignalsKeepTheirMetaMethodOrder)
{
	struct Expected
	{
		const char* name;
		int argumentCount;
	};
	// SignalPerformanceStateChanged appears twice because its last argument has a default: moc
	// adds a second entry without that argument right after the full one, here with 4 and 3
	// arguments.
	const Expected expected[] = {
		{ "SignalGetInstanceManager", 1 },
		{ "SignalGetAccessManager", 1 },
		{ "SignalGetSoundCapture", 1 },
		{ "SignalGetSystemGrabber", 1 },
		{ "SignalGetVideoGrabber", 1 },
		{ "SignalGetPerformanceCounters", 1 },
		{ "SignalGetDiscoveryWrapper", 1 },
		{ "SignalNewSystemImage", 2 },
		{ "SignalNewVideoImage", 2 },
		{ "SignalClearGlobalInput", 2 },
		{ "SignalSetGlobalImage", 5 },
		{ "SignalSetGlobalColor", 5 },
		{ "SignalRequestComponent", 3 },
		{ "SignalPerformanceNewReport", 1 },
		{ "SignalPerformanceStateChanged", 4 },
		{ "SignalPerformanceStateChanged", 3 },
		{ "SignalDiscoveryRequestToScan", 1 },
		{ "SignalDiscoveryEvent", 1 },
		{ "SignalSetLut", 1 },
		{ "SignalLutRequest", 0 },
		{ "SignalMqttSubscribe", 2 },
		{ "SignalMqttReceived", 2 },
		{ "SignalMqttPublish", 2 },
		{ "SignalMqttLastWill", 2 },
	};

	const QMetaObject* meta = hub()->metaObject();
	// methodCount() includes what is inherited from QObject; the offset skips those entries, so
	// index 0 of the table is the hub's own first signal.
	const int offset = meta->methodOffset();
	ASSERT_EQ(meta->methodCount() - offset, int(std::size(expected)));
	for (int i = 0; i < int(std::size(expected)); ++i)
	{
		const QMetaMethod method = meta->method(offset + i);
		SCOPED_TRACE(i);
		EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
		EXPECT_EQ(method.name(), QByteArray(expected[i].name));
		EXPECT_EQ(method.parameterCount(), expected[i].argumentCount);
	}
}

TEST(GlobalSignalsTest, GetInstanceGivesOneObjectFromEveryThread)
{
	GlobalSignals* fromMain = GlobalSignals::getInstance();
	// Sized before the threads start, so each one writes its own element and the vector never
	// reallocates under them.
	std::vector<GlobalSignals*> seen(4, nullptr);
	std::vector<QThread*> threads;
	for (size_t i = 0; i < seen.size(); ++i)
		threads.push_back(QThread::create([&seen, i]() { seen[i] = GlobalSignals::getInstance(); }));
	for (QThread* thread : threads)
		thread->start();
	for (QThread* thread : threads)
	{
		// The wait makes the thread's result readable below; the caller owns what
		// QThread::create() returns, hence the delete.
		thread->wait();
		delete thread;
	}
	for (GlobalSignals* instance : seen)
		EXPECT_EQ(instance, fromMain);
	EXPECT_EQ(fromMain->thread(), QCoreApplication::instance()->thread());
}

TEST(GlobalSignalsTest, GetterIsEmptyWithoutAnswerAndFilledByDirectAnswer)
{
	{
		std::shared_ptr<PerformanceCounters> counters;
		// The argument is a reference to the caller's pointer. With nobody connected, the emission
		// does nothing and the pointer stays null, which is how a caller learns that the service
		// is absent.
		emit hub()->SignalGetPerformanceCounters(counters);
		EXPECT_EQ(counters, nullptr);
		std::shared_ptr<OrvexiumManager> manager;
		emit hub()->SignalGetInstanceManager(manager);
		EXPECT_EQ(manager, nullptr);
	}

	// The hub only hands pointers over: a stand-in object is enough, and the
	// counters' own type stays unknown here, as it is to the hub.
	static int standIn = 0;
	// The deleter does nothing because the object is static. Passing one also lets shared_ptr
	// accept a type that is only declared here, since the default deleter needs the full
	// definition.
	const std::shared_ptr<PerformanceCounters> owned(
		reinterpret_cast<PerformanceCounters*>(&standIn), [](PerformanceCounters*) {});
	QObject daemon;
	// The connection has to be direct: the slot writes through a reference into the asker's local
	// variable, so it must run before the emission returns. A queued call would come too late to
	// answer.
	QObject::connect(hub(), &GlobalSignals::SignalGetPerformanceCounters, &daemon,
		[owned](std::shared_ptr<PerformanceCounters>& target) { target = owned; }, Qt::DirectConnection);

	// The answer is filled in the asking thread, also when that is not the daemon's.
	std::shared_ptr<PerformanceCounters> fromMain;
	emit hub()->SignalGetPerformanceCounters(fromMain);
	EXPECT_EQ(fromMain, owned);

	std::shared_ptr<PerformanceCounters> fromWorker;
	QThread* worker = QThread::create([&fromWorker]() { emit hub()->SignalGetPerformanceCounters(fromWorker); });
	worker->start();
	// The worker writes to a local of this function, so it has to be finished before the value is
	// compared.
	worker->wait();
	delete worker;
	EXPECT_EQ(fromWorker, owned);

	// After the daemon disconnected (shutdown) nobody answers.
	QObject::disconnect(hub(), nullptr, &daemon, nullptr);
	std::shared_ptr<PerformanceCounters> afterShutdown;
	emit hub()->SignalGetPerformanceCounters(afterShutdown);
	EXPECT_EQ(afterShutdown, nullptr);
}

TEST(GlobalSignalsTest, UniqueConnectionDeliversAFrameOnce)
{
	Listener listener;
	const auto first = QObject::connect(hub(), &GlobalSignals::SignalNewVideoImage, &listener, &Listener::handleImage,
		static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
	// The same signal, receiver and slot again: Qt refuses the duplicate and returns an invalid
	// connection, which converts to false. Without the unique flag each frame would arrive twice.
	const auto second = QObject::connect(hub(), &GlobalSignals::SignalNewVideoImage, &listener,
		&Listener::handleImage, static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
	EXPECT_TRUE(bool(first));
	EXPECT_FALSE(bool(second));

	Image<ColorRgb> frame(4, 2);
	emit hub()->SignalNewVideoImage("USB", frame);
	EXPECT_EQ(listener.imageCalls.load(), 1);
	// delivered directly, the pixels are shared, not copied
	EXPECT_EQ(listener.imagePixels, frame.rawData());
	QObject::disconnect(first);
}

TEST(GlobalSignalsTest, QueuedFrameReachesListenerThreadWithSharedPixels)
{
	// A queued call stores copies of its arguments, for which Qt needs their meta types, so
	// registration precedes the connection.
	GlobalSignals::registerMetaTypes();
	ListenerThread other;
	// No type is given, so Qt compares threads at the emission: the listener lives elsewhere and
	// the call is queued.
	QObject::connect(hub(), &GlobalSignals::SignalNewSystemImage, &other.listener, &Listener::handleImage);

	Image<ColorRgb> frame(8, 8);
	emit hub()->SignalNewSystemImage("DX", frame);
	// The emission returns before the slot has run; this waits up to ten seconds for it, and a
	// lost signal fails instead of hanging.
	ASSERT_TRUE(other.listener.imageArrived.tryAcquire(1, 10000));
	EXPECT_EQ(other.listener.imageName, QString("DX"));
	// Equal addresses show that copying an image for the queue shares its pixels instead of
	// duplicating them.
	EXPECT_EQ(other.listener.imagePixels, frame.rawData());
	QObject::disconnect(hub(), nullptr, &other.listener, nullptr);
}

TEST(GlobalSignalsTest, SetLutReturnsAfterEveryListenerCopiedTheTable)
{
	GlobalSignals::registerMetaTypes();
	ListenerThread first;
	ListenerThread second;
	// A blocking connection makes the sender wait for each listener in turn, here at least 2 * 50
	// ms. It needs a receiver in another thread; in the sender's own it would deadlock.
	for (Listener* listener : { &first.listener, &second.listener })
		QObject::connect(hub(), &GlobalSignals::SignalSetLut, listener, &Listener::handleLut,
			Qt::BlockingQueuedConnection);

	MemoryBuffer<uint8_t> lut(64);
	for (size_t i = 0; i < lut.size(); ++i)
		lut.data()[i] = uint8_t(i);
	emit hub()->SignalSetLut(&lut);

	// The sender may reuse the buffer right away: both copies are complete.
	std::memset(lut.data(), 0xff, lut.size());
	for (Listener* listener : { &first.listener, &second.listener })
	{
		EXPECT_EQ(listener->lutCalls.load(), 1);
		ASSERT_EQ(listener->lutCopy.size(), 64u);
		// The buffer now holds 255 everywhere, and the table only 0 to 63, so any byte taken after
		// the emission returned would differ.
		for (size_t i = 0; i < listener->lutCopy.size(); ++i)
			ASSERT_EQ(listener->lutCopy[i], uint8_t(i));
	}
	// Removed while both threads still run, so no later emission waits for an event loop that has
	// ended.
	QObject::disconnect(hub(), &GlobalSignals::SignalSetLut, nullptr, nullptr);
}

TEST(GlobalSignalsTest, PerformanceStateChangedWithoutNameDeliversEmptyName)
{
	QObject receiver;
	// Starts as a non-empty text, so the empty name at the end must have come from the signal.
	QString received = "unset";
	int calls = 0;
	QObject::connect(hub(), &GlobalSignals::SignalPerformanceStateChanged, &receiver,
		[&](bool, orvexium::PerformanceReportType type, int id, const QString& name) {
			received = name;
			EXPECT_EQ(type, orvexium::LED);
			EXPECT_EQ(id, 3);
			calls++;
		});

	// The fourth argument is left to its default. The receiver lives in this thread, so the lambda
	// has run when the emission returns.
	emit hub()->SignalPerformanceStateChanged(true, orvexium::LED, 3);
	EXPECT_EQ(calls, 1);
	EXPECT_TRUE(received.isEmpty());
	QObject::disconnect(hub(), nullptr, &receiver, nullptr);
}

TEST(GlobalSignalsTest, QueuedSignalsCarryTheirValueTypes)
{
	GlobalSignals::registerMetaTypes();
	ListenerThread other;

	QSemaphore arrived;
	PerformanceReport report;
	DiscoveryRecord record;
	std::vector<ColorRgb> colors;
	orvexium::Components origin = orvexium::COMP_INVALID;
	// The listener only serves as context: it decides the thread in which the lambda runs. The
	// lambda writes to this function's locals, which may be read only after its release of the
	// semaphore.
	QObject::connect(hub(), &GlobalSignals::SignalPerformanceNewReport, &other.listener,
		[&](const PerformanceReport& pr) {
			report = pr;
			arrived.release();
		});
	QObject::connect(hub(), &GlobalSignals::SignalDiscoveryEvent, &other.listener,
		[&](const DiscoveryRecord& message) {
			record = message;
			arrived.release();
		});
	QObject::connect(hub(), &GlobalSignals::SignalSetGlobalColor, &other.listener,
		[&](int, const std::vector<ColorRgb>& ledColor, int, orvexium::Components comp, const QString&) {
			colors = ledColor;
			origin = comp;
			arrived.release();
		});

	emit hub()->SignalPerformanceNewReport(PerformanceReport(orvexium::INSTANCE, 5, "Instance", 24.5, 1, 2, 3, 1));
	DiscoveryRecord found;
	found.type = DiscoveryRecord::HueBridge;
	found.address = "127.0.0.1";
	found.port = 443;
	found.isExists = true;
	emit hub()->SignalDiscoveryEvent(found);
	emit hub()->SignalSetGlobalColor(100, { ColorRgb::RED, ColorRgb::BLUE }, -1, orvexium::FLATBUFSERVER, "client");

	// One permit per signal: acquiring three means that all three lambdas have finished writing.
	ASSERT_TRUE(arrived.tryAcquire(3, 10000));
	EXPECT_EQ(report.type, int(orvexium::INSTANCE));
	EXPECT_EQ(report.token, 5);
	EXPECT_EQ(report.name, QString("Instance"));
	EXPECT_DOUBLE_EQ(report.param1, 24.5);
	EXPECT_EQ(report.param4, 3);
	EXPECT_EQ(report.id, 1);
	EXPECT_EQ(record, found);
	// Checked on its own because the equality above ignores this field.
	EXPECT_TRUE(record.isExists);
	// The extra parentheses keep the macro from splitting the braces at their comma.
	EXPECT_EQ(colors, (std::vector<ColorRgb>{ ColorRgb::RED, ColorRgb::BLUE }));
	EXPECT_EQ(origin, orvexium::FLATBUFSERVER);
	QObject::disconnect(hub(), nullptr, &other.listener, nullptr);
}

#include "GlobalSignalsTest.moc"
