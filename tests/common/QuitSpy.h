#pragma once

// Counts the application's quit requests and keeps them from ending anything:
// an application event filter takes every QEvent::Quit for its lifetime.
// QCoreApplication::quit does nothing outside the application's event loop,
// so runEventLoop() runs that loop until everything queued before it has run.

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>

namespace testsupport {

class QuitSpy : public QObject
{
public:
	QuitSpy() { QCoreApplication::instance()->installEventFilter(this); }
	~QuitSpy() override { QCoreApplication::instance()->removeEventFilter(this); }

	int count() const { return _count; }

	// Runs the application's event loop until a marker queued now has run:
	// a quit queued before it has reached this spy by then.
	static void runEventLoop()
	{
		QMetaObject::invokeMethod(
			QCoreApplication::instance(), []() { QCoreApplication::exit(0); }, Qt::QueuedConnection);
		QCoreApplication::exec();
	}

protected:
	bool eventFilter(QObject* watched, QEvent* event) override
	{
		if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
		{
			++_count;
			return true;
		}
		return false;
	}

private:
	int _count = 0;
};

} // namespace testsupport
