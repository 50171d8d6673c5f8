#include <utils/SmartPointer.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <cstdio>

namespace SmartPointer {

void logRemoval(const QString& name)
{
	std::printf("SmartPointer is removing: %s\n", name.toUtf8().constData());
	std::fflush(stdout);
}

void deleteObjectInThread(const QString& name, QThread* thread, QObject* object)
{
	QList<QObject*> objects;
	objects.append(object);
	deleteObjectsInThread(name, thread, std::move(objects));
}

namespace {

// Interval at which a waiting caller looks for queued calls addressed to it.
constexpr int SERVE_INTERVAL_MS = 5;

void release(const QString& name, QThread* thread, const QList<QObject*>& objects, bool serveCalls)
{
	logRemoval(name);

	if (thread != nullptr && thread->isRunning())
	{
		// The deferred deletions are carried out by the thread itself before it
		// finishes, so each destructor runs in the thread its object lives in.
		for (QObject* object : objects)
		{
			if (object != nullptr)
				object->deleteLater();
		}
		thread->quit();
		if (serveCalls && thread != QThread::currentThread())
		{
			while (!thread->wait(QDeadlineTimer(SERVE_INTERVAL_MS)))
				QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
		}
		else
		{
			thread->wait();
		}
	}
	else
	{
		for (QObject* object : objects)
			delete object;
	}

	delete thread;
}

} // namespace

void deleteObjectsInThread(const QString& name, QThread* thread, QList<QObject*> objects)
{
	release(name, thread, objects, false);
}

void deleteObjectsInThreadServingCalls(const QString& name, QThread* thread, QList<QObject*> objects)
{
	release(name, thread, objects, true);
}

} // namespace SmartPointer
