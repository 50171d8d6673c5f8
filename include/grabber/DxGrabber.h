#pragma once

// The desktop grabber: captures one monitor of the screen, or all monitors
// side by side ("MULTI-MONITOR"), on a grab timer in the desktop grabber's
// thread, and turns each picture into an Image<ColorRgb> of at most the
// configured width. The display server is reached through a
// ScreenCaptureBackend; with "hardware" the server scales the picture before
// it is read. An unchanged screen repeats the last frame without reading it.
//
// A lost display (the connection broke, a captured monitor changed or went)
// releases everything and starts again a second later; a display that cannot
// be reached (also one whose server has not come up yet), or a configured
// monitor that is missing, is tried again every five seconds.
//
// Everything here runs in the grabber's thread: the timers, the slots, the
// reads and the conversion.

#include <grabber/Grabber.h>
#include <grabber/ScreenCaptureBackend.h>

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QTimer;

// One captured monitor: the area the backend reads for it and what the
// capture needs to know of it. Owned by the grabber's display list.
class DisplayHandle
{
public:
	DisplayHandle(ScreenCaptureBackend* backend, const QString& name, const QRect& geometry, int targetNits);
	// Releases the backend's area.
	~DisplayHandle();

	DisplayHandle(const DisplayHandle&) = delete;
	DisplayHandle& operator=(const DisplayHandle&) = delete;

	// Spends one message of the budget; false once it is used up.
	bool spendWarning();

	// The monitor's name and the screen's, as the device entry shows them.
	QString name;
	// The monitor's place on the screen when it was set up.
	QRect geometry;
	// Capture warnings and errors still to be logged for this monitor.
	int warningBudget = 6;
	// Always false: the desktop pictures are 8-bit SDR.
	bool wideGamut = false;
	// How often the picture is halved by the server before it is read (-1: not scaled there).
	int scaleLevel = -1;
	// The size of the picture read back.
	int width = 0;
	int height = 0;
	int targetNits = 200;
	// The backend's area, -1 while there is none.
	int area = -1;

private:
	ScreenCaptureBackend* _backend;
};

class DxGrabber : public Grabber
{
	Q_OBJECT

public:
	// Captures through the X server that DISPLAY names.
	DxGrabber(const QString& device, const QString& configurationPath);
	// Captures through the given backend.
	DxGrabber(const QString& device, const QString& configurationPath, std::unique_ptr<ScreenCaptureBackend> backend);
	~DxGrabber() override;

	// Whether the display could be reached when the grabber was made.
	bool isDisplayOpen() const;
	// Whether a display is named, reached or not: one that does not answer
	// yet is tried again like a lost one until it does.
	bool hasDisplay() const;

	bool init() override;
	void uninit() override;
	void setHdrToneMappingEnabled(int mode) override;
	// Stored as given; the frame processing falls back to the whole picture
	// when a crop leaves too little of it.
	void setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom) override;

	// Fills the device map: one entry per monitor, "MULTI-MONITOR" with two or more.
	void enumerateDevices();

public slots:
	void grabFrame();
	void cacheHandler(const Image<ColorRgb>& image);
	bool start() override;
	void stop() override;
	// Starts the grabber when it is not running (the retry timer's slot).
	void restart();
	void newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 _frameBegin) override;
	void newWorkerFrameErrorHandler(unsigned workerIndex, QString error, quint64 sourceCount) override;

private:
	bool initDirectX(const QString& selectedName);
	// Sets up the reads of one monitor; null (logged) when that fails.
	std::unique_ptr<DisplayHandle> setUpDisplay(const ScreenCaptureBackend::Monitor& monitor, const QString& name);
	// Reads one monitor and logs what went wrong; a picture of the wrong size counts as failed.
	ScreenCaptureBackend::CaptureResult readDisplay(DisplayHandle& display, ScreenCaptureBackend::Frame& frame);
	// The single monitor: emits its frame, or the cached one when it did not change.
	void captureFrame(DisplayHandle& display);
	// One monitor of several: 1 new picture in `image`, 0 unchanged with a
	// cached frame to build on, -1 failure.
	int captureFrame(DisplayHandle& display, Image<ColorRgb>& image);
	void grabMultiMonitor();
	// At most once a second: a captured monitor that moved, changed its size
	// or went counts as a lost display.
	bool monitorsChanged();
	void accessLost();
	void loadLutFile(VideoPixelFormat pixelFormat, bool silent);

	// Declared before the displays, which release their areas through it.
	std::unique_ptr<ScreenCaptureBackend> _backend;
	bool _displayOpen = false;
	bool _multiMonitor = false;
	std::vector<std::unique_ptr<DisplayHandle>> _displays;
	QTimer* _grabTimer;
	QTimer* _retryTimer;
	// Set when the display was lost during a capture; the tick ends with uninit.
	bool _captureRestartNeeded = false;
	// The display is lost or unreachable and that has been said: the tries
	// to reach it again stay quiet until capture is back, which is said too.
	bool _outageReported = false;
	Image<ColorRgb> _cachedImage;
	// The cached size last found not to fit the monitors side by side.
	QSize _cacheMismatchReported;
	int64_t _lastMonitorCheck = 0;
	const QString _multiMonitorName = QStringLiteral("MULTI-MONITOR");
};
