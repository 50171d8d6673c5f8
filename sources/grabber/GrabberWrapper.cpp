#include <grabber/GrabberWrapper.h>

GrabberWrapper::GrabberWrapper(QObject* parent)
	: QObject(parent)
{
}

GrabberWrapper::~GrabberWrapper() = default;

void GrabberWrapper::revive()
{
}
