#pragma once

// A call on an object that may live in another thread, waiting for it: at
// once when the object lives in the calling thread, else through its
// thread's event loop.

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

namespace ThreadCall {

// Runs `call` for `target` and waits for it: directly in the target's own
// thread, else blocking queued (the target's thread must be running).
template <typename F>
void blocking(QObject* target, F&& call)
{
	if (target->thread() == QThread::currentThread())
		call();
	else
		QMetaObject::invokeMethod(target, std::forward<F>(call), Qt::BlockingQueuedConnection);
}

} // namespace ThreadCall
