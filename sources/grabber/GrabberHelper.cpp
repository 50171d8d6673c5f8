/*
 * Holds one wrapper as a plain QObject, deletes it on destruction, and returns it cast to the
 * requested type, or null when it is of another type.
 */
#include <grabber/GrabberHelper.h>

#include <grabber/GrabberWrapper.h>
#include <grabber/SystemWrapper.h>

GrabberHelper::GrabberHelper(QObject* parent)
	: QObject(parent)
{
}

GrabberHelper::~GrabberHelper()
{
	delete _grabberWrapper.data();
}

void GrabberHelper::setGrabber(QObject* wrapper)
{
	_grabberWrapper = wrapper;
}

GrabberWrapper* GrabberHelper::grabberWrapper()
{
	return qobject_cast<GrabberWrapper*>(_grabberWrapper.data());
}

SystemWrapper* GrabberHelper::systemWrapper()
{
	return qobject_cast<SystemWrapper*>(_grabberWrapper.data());
}
