#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>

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
