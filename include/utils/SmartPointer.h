#pragma once

// Deleters for objects that live on a thread of their own: the object is
// destroyed inside its thread, then the thread is ended, waited for and deleted.

#include <QList>
#include <QString>

class QObject;
class QThread;

namespace SmartPointer {

// Writes "SmartPointer is removing: <name>" to the standard output (not through a logger).
void logRemoval(const QString& name);

// Releases `object` (may be null) in `thread`, then quits, waits for and deletes the thread.
// A thread that is not running has its object deleted at once.
void deleteObjectInThread(const QString& name, QThread* thread, QObject* object);

// The same for several objects of one thread, released in list order.
void deleteObjectsInThread(const QString& name, QThread* thread, QList<QObject*> objects);

// `deleteObjectsInThread` for a thread whose objects may wait for the calling
// thread in a blocking queued call: while waiting, queued calls addressed to
// the calling thread's objects are carried out, so such a call is answered
// instead of holding both threads for ever. Other events stay queued.
void deleteObjectsInThreadServingCalls(const QString& name, QThread* thread, QList<QObject*> objects);

} // namespace SmartPointer
