// The desktop grabber's outputs and set-up: the device entries, choosing the
// monitor, the reads of each monitor and the LUT. The capture loop and the
// recovery are in DxGrabberCapture.cpp.

#include <grabber/DxGrabber.h>

#include <grabber/linux/X11ScreenCapture.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// The wait before init() is tried again when the display can't be reached or the named device
// isn't listed. Two log texts in init() spell out "5 seconds" as fixed words, so they must change
// along with this value.
constexpr int RETRY_UNAVAILABLE_MS = 5000;
// Halving stops here: a picture of 2^16 pixels or more does not exist.
constexpr int MAX_SCALE_LEVEL = 16;

const char* const ASTERISKS = "*************************************************************************************************";

} // namespace

// ---------------------------------------------------------------------------
// DisplayHandle

DisplayHandle::DisplayHandle(ScreenCaptureBackend* backend, const QString& displayName, const QRect& monitorGeometry, int nits)
	: name(displayName)
	, geometry(monitorGeometry)
	, targetNits(nits)
	, _backend(backend)
{
}

// Closes the area through a raw pointer, so the backend must outlive its handles; uninit()
// therefore clears _displays before it disconnects the backend. A handle whose openArea() failed
// has a negative area and closes nothing.
DisplayHandle::~DisplayHandle()
{
	if (area >= 0 && _backend != nullptr)
		_backend->closeArea(area);
	std::printf("SmartPointer is removing: DisplayHandle for %s\n", name.toUtf8().constData());
	std::fflush(stdout);
}

// Takes one message from the handle's budget and tells whether it may be logged: a budget of 2
// gives true, true, then false. Without it readDisplay() could log the same failure with every
// tick. Each set-up makes new handles, and with them a new budget.
bool DisplayHandle::spendWarning()
{
	if (warningBudget <= 0)
		return false;
	--warningBudget;
	return true;
}

// ---------------------------------------------------------------------------
// DxGrabber: construction, device entries, set-up

DxGrabber::DxGrabber(const QString& device, const QString& configurationPath)
	: DxGrabber(device, configurationPath, std::make_unique<X11ScreenCapture>())
{
}

// The timers are only wired here. start() runs the grab timer once init() has succeeded, while the
// retry timer is armed by a failed init() or by uninit() after a lost display.
DxGrabber::DxGrabber(const QString& device, const QString& configurationPath, std::unique_ptr<ScreenCaptureBackend> backend)
	: Grabber(configurationPath, QStringLiteral("DX11_SYSTEM:") + device.left(14))
	, _backend(std::move(backend))
	, _grabTimer(new QTimer(this))
	, _retryTimer(new QTimer(this))
{
	_grabTimer->setObjectName(QStringLiteral("grabTimer"));
	_grabTimer->setTimerType(Qt::PreciseTimer);
	_retryTimer->setObjectName(QStringLiteral("retryTimer"));
	// One shot for each arming: restart() calls start(), and a further failure in init() arms the
	// timer again.
	_retryTimer->setSingleShot(true);
	connect(_grabTimer, &QTimer::timeout, this, &DxGrabber::grabFrame);
	connect(_retryTimer, &QTimer::timeout, this, &DxGrabber::restart);

	_backend->setLogger(_log);
	// Without a display there is nothing to list; the owner asks
	// isDisplayOpen() and says so once.
	_displayOpen = _backend->connect();
	if (_displayOpen)
		enumerateDevices();
}

// The flag is cleared first, because uninit() would otherwise arm the retry timer for an object
// that is going away.
DxGrabber::~DxGrabber()
{
	_captureRestartNeeded = false;
	uninit();
}

bool DxGrabber::isDisplayOpen() const
{
	return _displayOpen;
}

// An open display found by the constructor keeps counting; the backend is asked only if that first
// connection failed.
bool DxGrabber::hasDisplay() const
{
	return _displayOpen || _backend->hasDisplay();
}

// Rebuilds the list from nothing, so it stays empty if the backend can't name its monitors. Keys
// have the form "monitor|screen". Two monitors with different names give three entries, the third
// for both together; a single monitor gives one.
void DxGrabber::enumerateDevices()
{
	_deviceProperties.clear();

	QList<ScreenCaptureBackend::Monitor> monitors;
	if (!_backend->monitors(monitors))
	{
		Error(_log, "Can't enumerate devices");
		return;
	}

	const QString screen = _backend->screenName();
	for (const ScreenCaptureBackend::Monitor& monitor : monitors)
		_deviceProperties.insert(monitor.name + QLatin1Char('|') + screen, CaptureDevice());
	if (monitors.size() >= 2)
		_deviceProperties.insert(_multiMonitorName + QLatin1Char('|') + screen, CaptureDevice());
}

// Connects, lists the devices, picks one and opens it, in that order. A second call on a running
// grabber returns true without touching anything. The retry timer is armed here for an unreachable
// display and for a named device that isn't in the list.
bool DxGrabber::init()
{
	Debug(_log, "init");
	if (_initialized)
		return true;

	const bool automatic = _deviceName.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0;

	// An unreachable display is a busy one: the server may come (back).
	if (!_backend->connect())
	{
		// once per outage: the server may stay away for hours
		if (!_outageReported)
			Error(_log, "The device is temporarily unavailable. Will try in 5 seconds again.");
		else
			Debug(_log, "The device is still unavailable. Will try in 5 seconds again.");
		// accessLost() sets this flag too, so the tries after a lost capture go straight to the
		// debug text. It is cleared only when a set-up succeeds.
		_outageReported = true;
		_retryTimer->start(RETRY_UNAVAILABLE_MS);
		return false;
	}
	// Read anew because monitors may have come or gone since the constructor or the last try.
	enumerateDevices();

	QString selected;
	if (automatic)
	{
		Debug(_log, "Forcing auto discovery device");
		if (!_deviceProperties.isEmpty())
		{
			// The map is sorted by key, so this is the alphabetically first entry, not a primary
			// monitor; the multi-monitor entry takes part in that order as well.
			selected = _deviceProperties.firstKey();
			Debug(_log, "Auto discovery set to %s", QSTRING_CSTR(selected));
		}
	}
	else if (_deviceProperties.contains(_deviceName))
	{
		selected = _deviceName;
	}
	else
	{
		_retryTimer->start(RETRY_UNAVAILABLE_MS);
		Error(_log, "User selected '%s' device is currently not available and the 'auto' discovery is disabled. Retry in %.1f sec...",
			QSTRING_CSTR(_deviceName), RETRY_UNAVAILABLE_MS / 1000.0);
		return false;
	}

	if (selected.isEmpty())
	{
		Error(_log, "Could not find any capture device");
		return false;
	}

	Info(_log, "%s", ASTERISKS);
	Info(_log, "Starting DX grabber. Selected: '%s' max width: %d (%d) @ %d fps", QSTRING_CSTR(selected), _width, _height, _fps);
	Info(_log, "%s", ASTERISKS);

	if (initDirectX(selected))
	{
		// From here each emitted frame is also kept in _cachedImage, which the capture sends again
		// while the screen is unchanged. uninit() removes the connection.
		connect(this, &Grabber::SignalNewCapturedFrame, this, &DxGrabber::cacheHandler, Qt::UniqueConnection);
		_initialized = true;
		// Starts the interval of monitorsChanged(), as the monitors have just been read.
		_lastMonitorCheck = UptimeClock::now();
		// said at the level of the outage's line, which the default log level shows
		if (_outageReported)
			Warning(_log, "The display '%s' is back: capture resumes", QSTRING_CSTR(selected));
		_outageReported = false;
	}
	return _initialized;
}

// Opens the selected monitor, or all of them for the multi-monitor entry. It is all or nothing:
// the result is that of the last monitor tried, and a name that matches no monitor gives false.
bool DxGrabber::initDirectX(const QString& selectedName)
{
	QString error;
	if (!_backend->checkPixelFormat(error))
	{
		Error(_log, "%s", QSTRING_CSTR(error));
		return false;
	}

	QList<ScreenCaptureBackend::Monitor> monitors;
	if (!_backend->monitors(monitors))
	{
		Error(_log, "Can't enumerate devices");
		return false;
	}

	const QString screen = _backend->screenName();
	_multiMonitor = (selectedName == _multiMonitorName + QLatin1Char('|') + screen);

	bool handled = false;
	bool lastSucceeded = false;
	for (const ScreenCaptureBackend::Monitor& monitor : monitors)
	{
		// One monitor, or in multi-monitor mode all of them while each succeeds.
		if (handled && !(_multiMonitor && lastSucceeded))
			break;

		// Must be built just as in enumerateDevices(), or the selected key would match nothing;
		// monitorsChanged() compares the same form.
		const QString name = monitor.name + QLatin1Char('|') + screen;
		if (name != selectedName && !_multiMonitor)
			continue;
		handled = true;

		std::unique_ptr<DisplayHandle> display = setUpDisplay(monitor, name);
		lastSucceeded = (display != nullptr);
		if (display != nullptr)
			_displays.push_back(std::move(display));
	}

	// If the second of three monitors fails, the loop ends before the third and uninit() drops the
	// first handle again, so no half set-up remains.
	if (lastSucceeded)
		_actualDeviceName = selectedName;
	else if (!_displays.empty())
		uninit();
	return lastSucceeded;
}

// Returns null if the area can't be opened. The _actual fields are written for each monitor, so
// with several they describe the last one.
std::unique_ptr<DisplayHandle> DxGrabber::setUpDisplay(const ScreenCaptureBackend::Monitor& monitor, const QString& name)
{
	auto display = std::make_unique<DisplayHandle>(_backend.get(), name, monitor.geometry, _targetMonitorNits);

	int width = monitor.geometry.width();
	int height = monitor.geometry.height();
	const bool scaled = _hardware && _backend->canScale();
	if (scaled)
	{
		// Halved by the server until the longer side fits the maximum width.
		int level = 0;
		// For 3840x2160 and a maximum of 512 the longer side goes 1920, 960, 480, which gives
		// level 3 and a picture of 480x270. A maximum of 0 means no halving.
		while (_width > 0 && level < MAX_SCALE_LEVEL && (std::max(width, height) >> level) > _width)
			++level;
		display->scaleLevel = level;
		// A very narrow side could be shifted down to 0, so at least one pixel is kept.
		width = std::max(1, width >> level);
		height = std::max(1, height >> level);
	}
	display->width = width;
	display->height = height;

	QString error;
	display->area = _backend->openArea(monitor.geometry, width, height, error);
	if (display->area < 0)
	{
		Error(_log, "Could not set up the capture of '%s': %s", QSTRING_CSTR(name), QSTRING_CSTR(error));
		return nullptr;
	}

	_actualVideoFormat = xrgb;
	_actualWidth = width;
	_actualHeight = height;
	_actualFPS = _fps;
	loadLutFile(rgb24, false);
	// Four bytes per pixel: 480x270 gives lines of 1920 bytes and a frame of 518400.
	_frameByteSize = width * height * 4;
	_lineLength = width * 4;

	Info(_log, "The DX11 device has been initialized. Hardware acceleration is %s", scaled ? "enabled" : "disabled");
	return display;
}

void DxGrabber::setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom)
{
	_cropLeft = static_cast<int>(cropLeft);
	_cropRight = static_cast<int>(cropRight);
	_cropTop = static_cast<int>(cropTop);
	_cropBottom = static_cast<int>(cropBottom);
}

// A silent call passes no logger. The capture uses it when the table is missing, as that try can
// repeat with every tick.
void DxGrabber::loadLutFile(VideoPixelFormat pixelFormat, bool silent)
{
	const QList<QString> files{ _configurationPath + QStringLiteral("/lut_lin_tables.3d"),
		QCoreApplication::applicationDirPath() + QStringLiteral("/lut_lin_tables.3d") };
	LutLoader::loadLutFile(silent ? nullptr : _log, pixelFormat, files);
}

void DxGrabber::setHdrToneMappingEnabled(int mode)
{
	// The same mode goes on to the load below if no table is present, so setting it again is also
	// a way to retry the file.
	if (_hdrToneMappingEnabled == mode && _lut.data() != nullptr)
	{
		Debug(_log, "setHdrToneMappingMode nothing changed: %s", toneMappingModeText(mode));
		return;
	}

	_hdrToneMappingEnabled = mode;
	if (_lut.data() == nullptr && mode != 0)
		Warning(_log, "setHdrToneMappingMode to: enable, but the LUT file is currently unloaded");
	else
		Debug(_log, "setHdrToneMappingMode to: %s", toneMappingModeText(mode));

	// The capture runs in this thread: the new table is in use from the next frame on.
	loadLutFile(rgb24, false);
}
