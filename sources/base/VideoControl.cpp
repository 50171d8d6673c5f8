/*
 * Brings video frames from the decoding thread into an instance as one prioritised input, and asks
 * the grabber for a revival when they stop. The frame signal is handled directly in the emitting
 * thread, where Incoming::store keeps just the newest frame and queues one hand-over;
 * handleUsbImage then takes it in the object's own thread and forwards it. Both threads share the
 * Incoming slot under its mutex. s_videoFramesSeen is common to all instances, so that one silence
 * leads to one revival request.
 */
#include <base/VideoControl.h>

#include <base/OrvexiumInstance.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>
#include <utils/GlobalSignals.h>

#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kInactiveWatchdogMs = 800;
constexpr int kDefaultPriority = 240;
// The priorities the settings allow for a capture input.
constexpr int kMinPriority = 100;
constexpr int kMaxPriority = 253;

} // namespace

std::atomic<bool> VideoControl::s_videoFramesSeen{ false };

VideoControl::VideoControl(OrvexiumInstance* instance)
	: QObject(nullptr)
	, _instance(instance)
	, _instanceIndex(instance->getInstanceIndex())
	, _usbInactiveTimer(new QTimer(this))
	, _incoming(std::make_shared<Incoming>())
{
	// Must be set before the capture is enabled, since store drops frames without a target.
	_incoming->target = this;
	_usbInactiveTimer->setInterval(kInactiveWatchdogMs);
	_usbInactiveTimer->setSingleShot(false);

	connect(_instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this, &VideoControl::handleSettingsUpdate);
	connect(_instance, &OrvexiumInstance::SignalRequestComponent, this, &VideoControl::handleCompStateChangeRequest);
	connect(_usbInactiveTimer, &QTimer::timeout, this, &VideoControl::setUsbInactive);

	// The settings take effect once the instance's event loop runs.
	const QJsonDocument section = _instance->getSetting(settings::videoControl);
	QMetaObject::invokeMethod(
		this, [this, section]() { handleSettingsUpdate(settings::videoControl, section); }, Qt::QueuedConnection);
}

VideoControl::~VideoControl()
{
	// A decoding thread already delivering a frame finds no target from here on.
	disconnect(_incomingConnection);
	{
		QMutexLocker locker(&_incoming->mutex);
		_incoming->target = nullptr;
		// The connection's lambda may keep the slot alive a little longer, so the pixels are
		// released here rather than with the slot.
		Image<ColorRgb> dropped = std::move(_incoming->frame);
	}

	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::VIDEOGRABBER, _instanceIndex, false);
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::CEC, _instanceIndex, false);
	std::printf("VideoControl exits now\n");
	std::fflush(stdout);
}

void VideoControl::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::videoControl)
		return;

	const QJsonObject obj = config.object();
	const int priority = qBound(kMinPriority, obj[QStringLiteral("videoInstancePriority")].toInt(kDefaultPriority),
		kMaxPriority);
	if (_usbCaptPrio != priority)
	{
		// The input is registered under the old number, so it has to be cleared before the number
		// changes; the call further down registers it again if the settings enable it.
		setUsbCaptureEnable(false);
		_usbCaptPrio = static_cast<quint8>(priority);
	}

	setUsbCaptureEnable(obj[QStringLiteral("videoInstanceEnable")].toBool(true));
	_isCEC = obj[QStringLiteral("cecControl")].toBool(false);

	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::CEC, _instanceIndex, _isCEC);
}

void VideoControl::handleCompStateChangeRequest(orvexium::Components component, bool enable)
{
	if (component == orvexium::VIDEOGRABBER)
		setUsbCaptureEnable(enable);
}

void VideoControl::setUsbCaptureEnable(bool enable)
{
	if (_usbCaptEnabled == enable)
		return;

	GlobalSignals* hub = GlobalSignals::getInstance();
	if (enable)
	{
		_instance->registerInput(_usbCaptPrio, orvexium::VIDEOGRABBER, QStringLiteral("System"), _usbCaptName);
		// called in the decoding thread; holds only what it stores into
		_incomingConnection = connect(hub, &GlobalSignals::SignalNewVideoImage, this,
			[incoming = _incoming](const QString& name, const Image<ColorRgb>& image) { incoming->store(name, image); },
			Qt::DirectConnection);
	}
	else
	{
		disconnect(_incomingConnection);
		_instance->clear(_usbCaptPrio, false);
		_usbInactiveTimer->stop();
	}

	_usbCaptEnabled = enable;
	_instance->setNewComponentState(orvexium::VIDEOGRABBER, enable);
	emit hub->SignalRequestComponent(orvexium::VIDEOGRABBER, _instanceIndex, enable);
}

void VideoControl::Incoming::store(const QString& source, const Image<ColorRgb>& image)
{
	QMutexLocker locker(&mutex);
	// The destructor clears target under the same mutex, so a non-null target stays alive until
	// this call has queued the hand-over.
	if (target == nullptr)
		return;
	frame = image;
	name = source;
	// If three frames arrive while the instance thread is busy, the first queues the call and the
	// other two replace the frame, so handleUsbImage runs once, with the third.
	if (!handOverQueued)
	{
		handOverQueued = true;
		QMetaObject::invokeMethod(target, &VideoControl::handleUsbImage, Qt::QueuedConnection);
	}
}

void VideoControl::handleUsbImage()
{
	QString name;
	Image<ColorRgb> frame;
	{
		QMutexLocker locker(&_incoming->mutex);
		// Reset under the same lock that takes the frame, so a frame stored afterwards queues a
		// call of its own.
		_incoming->handOverQueued = false;
		// While switched off the frame stays; the next one queues a new hand-over.
		if (!_usbCaptEnabled)
			return;
		name = _incoming->name;
		// The moved-from handle holds no pixels: calls that find it do nothing.
		frame = std::move(_incoming->frame);
	}

	if (frame.width() < 2 || frame.height() < 2)
		return;

	s_videoFramesSeen.store(true, std::memory_order_relaxed);

	if (_usbCaptName != name)
	{
		_usbCaptName = name;
		_instance->registerInput(_usbCaptPrio, orvexium::VIDEOGRABBER, QStringLiteral("System"), _usbCaptName);
	}

	_alive = true;

	if (!_usbInactiveTimer->isActive())
		_usbInactiveTimer->start();

	_instance->setInputImage(_usbCaptPrio, frame, -1, true);
}

// A frame sets _alive, the first tick after it clears the flag, and the second finds silence, 800
// to 1600 ms after the last frame. Until frames return, each further tick marks the input inactive
// again.
void VideoControl::setUsbInactive()
{
	if (!_alive)
	{
		_instance->setInputInactive(_usbCaptPrio);

		// Of all instances, the first to notice the silence asks for the revival.
		if (s_videoFramesSeen.exchange(false))
		{
			std::shared_ptr<GrabberHelper> helper;
			emit GlobalSignals::getInstance()->SignalGetVideoGrabber(helper);
			if (helper != nullptr)
			{
				// The revival is queued to the wrapper, so it runs in the wrapper's thread and
				// does not hold up this one.
				GrabberWrapper* wrapper = helper->grabberWrapper();
				if (wrapper != nullptr)
					QMetaObject::invokeMethod(wrapper, "revive", Qt::QueuedConnection);
			}
		}
	}

	_alive = false;
}
