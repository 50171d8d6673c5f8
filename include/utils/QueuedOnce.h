#pragma once

// A call queued to its object's event loop at most once: asking again
// before it has run adds nothing. A client connection uses it to continue
// with what it has read on a later turn of the loop, after the others.

#include <QMetaObject>
#include <QObject>

#include <utility>

class QueuedOnce
{
public:
	// Queues `call` on `context` unless it is queued already; the call is
	// dropped with `context`, which must own this object.
	template <typename F>
	void post(QObject* context, F call)
	{
		if (std::exchange(_pending, true))
			return;
		QMetaObject::invokeMethod(context, [this, call = std::move(call)]() {
			_pending = false;
			call();
		}, Qt::QueuedConnection);
	}

private:
	bool _pending = false;
};
