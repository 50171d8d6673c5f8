#include <utils/SmartPointer.h>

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

void deleteObjectsInThread(const QString& name, QThread* thread, QList<QObject*> objects)
{
	logRemoval(name);

	if (thread != nullptr && thread->isRunning())
	{
		// The deferred deletions are carried out by the thread itself before it
		// finishes, so each destructor runs in the thread its object lives in.
		for (QObject* object : std::as_const(objects))
		{
			if (object != nullptr)
				object->deleteLater();
		}
		thread->quit();
		thread->wait();
	}
	else
	{
		for (QObject* object : std::as_const(objects))
			delete object;
	}

	delete thread;
}

} // namespace SmartPointer
