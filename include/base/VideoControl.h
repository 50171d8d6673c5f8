#pragma once

// The USB video capture as an input of one instance. Reads the instance's
// `videoControl` section, registers its priority with the instance, takes the
// decoded frames of GlobalSignals::SignalNewVideoImage while enabled and hands
// the latest one to the instance thread, marks the input inactive when frames
// stop (800 ms watchdog) and tells the capture side whether this instance
// wants frames. Lives in the instance thread; only the frame hand-over runs in
// the decoding thread that emitted the frame.

#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class OrvexiumInstance;
class QTimer;

class VideoControl : public QObject
{
	Q_OBJECT

public:
	explicit VideoControl(OrvexiumInstance* instance);
	// Withdraws this instance's video and CEC requests.
	~VideoControl() override;

	// Switches the input on (registered, subscribed) or off (unsubscribed,
	// its priority cleared).
	void setUsbCaptureEnable(bool enable);
	bool isCEC() const { return _isCEC; }

private slots:
	void handleCompStateChangeRequest(orvexium::Components component, bool enable);
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	// Takes the latest frame into the instance (instance thread).
	void handleUsbImage();
	void setUsbInactive();

private:
	OrvexiumInstance* _instance;
	const int _instanceIndex;
	bool _usbCaptEnabled = false;
	bool _alive = false;
	quint8 _usbCaptPrio = 0;
	QString _usbCaptName;
	QTimer* _usbInactiveTimer;
	bool _isCEC = false;

	// The latest frame, stored by the decoding thread that emitted it. The
	// decoding thread holds this by itself: a frame whose delivery began just
	// before this object went (a disconnect does not wait for a call already
	// under way) finds `target` empty instead of freed memory.
	struct Incoming
	{
		QMutex mutex;
		VideoControl* target = nullptr;
		QString name;
		Image<ColorRgb> frame;
		// A hand-over call is queued and has not run yet: later frames only
		// replace the waiting one, so the instance thread's queue cannot grow.
		bool handOverQueued = false;

		void store(const QString& source, const Image<ColorRgb>& image);
	};
	const std::shared_ptr<Incoming> _incoming;
	QMetaObject::Connection _incomingConnection;

	// Some frame reached an instance since the last revival; the first
	// watchdog that finds the video silent takes it and asks for a revival.
	static std::atomic<bool> s_videoFramesSeen;
};
