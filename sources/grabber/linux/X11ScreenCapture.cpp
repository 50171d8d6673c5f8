/*
 * Reads rectangles of an X11 root window as 32-bit pixels, shrunk by the server if asked.
 * connect() probes the extensions, openArea() prepares what one rectangle needs, and capture()
 * reads it through shared memory or plain GetImage. Damage events taken by processEvents() mark
 * areas dirty, which lets capture() answer Unchanged without reading. The areas belong to one
 * connection: disconnect() releases them, and their handles are not found afterwards. A frame is
 * not a copy; it points into memory that its area holds.
 */
#include <grabber/linux/X11ScreenCapture.h>

#include <utils/Logger.h>

#include <QByteArray>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// A reply or event of XCB, freed with free().
template<typename T>
using XcbPointer = std::unique_ptr<T, decltype(&std::free)>;

// Null is allowed: the deleter is not run for it, so callers can wrap a reply first and test it
// afterwards.
template<typename T>
XcbPointer<T> owned(T* pointer)
{
	return XcbPointer<T>(pointer, &std::free);
}

// One area holds at most this many bytes of pixels (an 8K monitor needs 127 MiB).
constexpr uint64_t MAX_AREA_BYTES = uint64_t(256) << 20;
// Monitors beyond this many are not listed.
constexpr int MAX_MONITORS = 32;

// With these masks a pixel is the number 0xXXRRGGBB; stored with the lowest byte first, it lies in
// memory as B, G, R, X.
constexpr uint32_t RED_MASK = 0xff0000;
constexpr uint32_t GREEN_MASK = 0x00ff00;
constexpr uint32_t BLUE_MASK = 0x0000ff;

// RENDER takes 16.16 fixed-point numbers: 1.5 becomes 98304.
xcb_render_fixed_t toFixed(double value)
{
	return static_cast<xcb_render_fixed_t>(value * 65536.0);
}

// Zero or null in an id or pointer means "not created". There is no destructor for the server
// objects and the mapping, so releaseArea() must run before an area is dropped; in return, an area
// can be moved into the map without giving anything up.
struct Area
{
	QRect rect;
	int outputWidth = 0;
	int outputHeight = 0;
	bool scaled = false;
	// Something was drawn in it since its last read (or it was never read).
	bool dirty = true;

	// MIT-SHM: the segment the server writes into.
	xcb_shm_seg_t segment = 0;
	// Null sends capture() down the plain GetImage path for this area, whatever the other areas
	// use.
	uint8_t* shared = nullptr;
	size_t sharedSize = 0;

	// RENDER: the screen as a scaled source and the small picture it is drawn into.
	xcb_pixmap_t pixmap = 0;
	xcb_render_picture_t source = 0;
	xcb_render_picture_t target = 0;

	// Plain GetImage: the last reply, whose pixels the frame points into.
	XcbPointer<xcb_get_image_reply_t> reply{ nullptr, &std::free };
};

} // namespace

// The extension flags describe the current connection and are refilled by queryExtensions(). The
// areas refer to server objects of that connection, so they go with it, while the log flags and
// nextArea live on.
struct X11ScreenCapture::Private
{
	Logger* log = nullptr;

	xcb_connection_t* connection = nullptr;
	int screenNumber = 0;
	xcb_screen_t* screen = nullptr;

	// Also cleared by openArea() once an attach has failed, so it means "worth trying", not just
	// "extension present".
	bool shm = false;
	bool randrMonitors = false;
	bool render = false;
	// The picture format of the root window's visual; 0 while none has been found, in which case
	// render stays false.
	xcb_render_pictformat_t rootFormat = 0;
	bool damage = false;
	// The server assigns each extension its event numbers when it starts, so the base has to be
	// asked for and added to the event's own code.
	uint8_t damageEventBase = 0;
	xcb_damage_damage_t damageObject = 0;
	// A damage event came since the damage was last cleared.
	bool damageSinceSubtract = false;

	// Each said once per object, not once per connection.
	bool unreachableLogged = false;
	bool noShmWarned = false;
	bool noRenderLogged = false;
	bool waylandWarned = false;

	std::map<int, Area> areas;
	// Not reset by disconnect(), so a handle from an earlier connection cannot name an area of a
	// later one.
	int nextArea = 0;

	// Looks at XCB's local state only and costs no round trip. The error state is final: a broken
	// connection does not recover and has to be replaced.
	bool broken() const { return connection == nullptr || xcb_connection_has_error(connection) != 0; }

	void queryExtensions();
	void releaseArea(Area& area);
	void processEvents();
	bool attachShared(Area& area, size_t bytes);
	bool prepareScaling(Area& area, QString& error);
};

X11ScreenCapture::X11ScreenCapture()
	: d(std::make_unique<Private>())
{
}

X11ScreenCapture::~X11ScreenCapture()
{
	disconnect();
}

void X11ScreenCapture::setLogger(Logger* log)
{
	d->log = log;
}

bool X11ScreenCapture::hasDisplay() const
{
	return !qgetenv("DISPLAY").isEmpty();
}

// Can be called at any time: a live connection is kept together with its areas, a dead one is
// dropped with all of them and opened anew. After a reconnect the caller has to open its areas
// again.
bool X11ScreenCapture::connect()
{
	if (d->connection != nullptr)
	{
		// A server that went away is only noticed on a round trip.
		if (!d->broken())
			owned(xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
		// Asked again because the round trip above may just have revealed the error.
		if (!d->broken())
			return true;
		disconnect();
	}

	// Read for the log messages only; xcb_connect() looks up DISPLAY itself when given null.
	const QByteArray display = qgetenv("DISPLAY");
	int screenNumber = 0;
	xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
	// xcb_connect() returns an object even when it fails. The error state has to be asked for, and
	// the object still has to go through xcb_disconnect().
	const int failure = xcb_connection_has_error(connection);
	if (failure != 0)
	{
		xcb_disconnect(connection);
		if (!d->unreachableLogged)
			Info(d->log, "Cannot connect to the X11 display '%s' (XCB error %d)", display.constData(), failure);
		d->unreachableLogged = true;
		return false;
	}
	// A display that is lost after a good connection is reported again, while repeated failed
	// attempts in between stay silent.
	d->unreachableLogged = false;

	xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
	// The roots form a list that can only be walked: for display ":0.1" the screen number is 1, so
	// one step is taken. rem reaches 0 if the list is shorter than that.
	for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
		xcb_screen_next(&screens);
	if (screens.rem == 0)
	{
		xcb_disconnect(connection);
		Error(d->log, "The X11 display '%s' has no screen %d", display.constData(), screenNumber);
		return false;
	}

	// Stored only now that the screen is known, so the failures above leave the object
	// unconnected. queryExtensions() needs both the connection and the screen.
	d->connection = connection;
	d->screenNumber = screenNumber;
	// Points into the setup data owned by the connection, which is why disconnect() clears it too.
	d->screen = screens.data;
	d->queryExtensions();
	Debug(d->log, "Connected to the X11 display '%s', screen %d (%dx%d)", display.constData(), screenNumber,
		d->screen->width_in_pixels, d->screen->height_in_pixels);

	if (!qgetenv("WAYLAND_DISPLAY").isEmpty() && !d->waylandWarned)
	{
		Warning(d->log, "WAYLAND_DISPLAY is set: only the windows of X11 programs are visible to the X11 desktop capture");
		d->waylandWarned = true;
	}
	return true;
}

// Starts from nothing, since another connection may reach another server. This also gives shared
// memory a new chance after openArea() had turned it off.
void X11ScreenCapture::Private::queryExtensions()
{
	shm = false;
	randrMonitors = false;
	render = false;
	rootFormat = 0;
	damage = false;
	damageObject = 0;
	damageSinceSubtract = false;

	const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
	if (extension != nullptr && extension->present)
		shm = owned(xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr)) != nullptr;
	if (!shm && !noShmWarned)
	{
		Warning(log, "The X11 display has no MIT-SHM (a remote display?): the screen is read with plain GetImage, "
					 "which is much slower");
		noShmWarned = true;
	}

	extension = xcb_get_extension_data(connection, &xcb_randr_id);
	if (extension != nullptr && extension->present)
	{
		auto version = owned(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
		// GetMonitors came with RandR 1.5, so 1.4 is refused and 1.5 or 2.0 accepted. Otherwise
		// monitors() falls back to the root window.
		randrMonitors = version != nullptr && (version->major_version > 1 || version->minor_version >= 5);
	}

	extension = xcb_get_extension_data(connection, &xcb_render_id);
	if (extension != nullptr && extension->present)
	{
		auto version = owned(xcb_render_query_version_reply(connection, xcb_render_query_version(connection, 0, 11), nullptr));
		// Transforms and filters came with RENDER 0.6.
		if (version != nullptr && (version->major_version > 0 || version->minor_version >= 6))
		{
			auto formats = owned(xcb_render_query_pict_formats_reply(connection, xcb_render_query_pict_formats(connection), nullptr));
			if (formats != nullptr)
			{
				// Searches screens, depths and visuals for the root visual, because a picture of
				// the root window needs the format that belongs to it. The break leaves only the
				// innermost loop; the tests for rootFormat == 0 end the other two.
				for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem > 0 && rootFormat == 0;
					 xcb_render_pictscreen_next(&s))
					for (auto dp = xcb_render_pictscreen_depths_iterator(s.data); dp.rem > 0 && rootFormat == 0;
						 xcb_render_pictdepth_next(&dp))
						for (auto v = xcb_render_pictdepth_visuals_iterator(dp.data); v.rem > 0; xcb_render_pictvisual_next(&v))
							if (v.data->visual == screen->root_visual)
							{
								rootFormat = v.data->format;
								break;
							}
			}
			render = rootFormat != 0;
		}
	}

	extension = xcb_get_extension_data(connection, &xcb_damage_id);
	if (extension != nullptr && extension->present)
	{
		auto version = owned(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), nullptr));
		damage = version != nullptr;
		damageEventBase = extension->first_event;
	}
}

// The areas go first, since releaseArea() needs the connection to free their server objects. A
// second call finds no areas and no connection and does nothing, so the destructor can call this
// in any state.
void X11ScreenCapture::disconnect()
{
	for (auto& [handle, area] : d->areas)
		d->releaseArea(area);
	d->areas.clear();

	if (d->connection != nullptr)
	{
		if (d->damageObject != 0 && !d->broken())
			xcb_damage_destroy(d->connection, d->damageObject);
		xcb_disconnect(d->connection);
	}
	d->connection = nullptr;
	d->screen = nullptr;
	d->damageObject = 0;
}

// Tells the last known state: a server that has just gone away still counts as connected until
// some traffic fails.
bool X11ScreenCapture::isConnected() const
{
	return !d->broken();
}

QString X11ScreenCapture::screenName() const
{
	return QStringLiteral("X11 screen %1").arg(d->screenNumber);
}

// capture() hands out the server's bytes without converting them, so this decides whether they can
// be read as 4-byte BGRX pixels. capture() does not repeat the check.
bool X11ScreenCapture::checkPixelFormat(QString& error)
{
	if (d->broken())
	{
		error = QStringLiteral("The X11 display is not connected");
		return false;
	}

	const xcb_setup_t* setup = xcb_get_setup(d->connection);
	const int depth = d->screen->root_depth;

	// The masks belong to the visual, not to the depth, so the root window's own visual has to be
	// looked up among those of its screen.
	const xcb_visualtype_t* visual = nullptr;
	for (auto dp = xcb_screen_allowed_depths_iterator(d->screen); dp.rem > 0 && visual == nullptr; xcb_depth_next(&dp))
		for (auto v = xcb_depth_visuals_iterator(dp.data); v.rem > 0; xcb_visualtype_next(&v))
			if (v.data->visual_id == d->screen->root_visual)
			{
				visual = v.data;
				break;
			}

	// Depth does not tell the storage size: pixels of depth 24 may be packed into 24 bits or
	// padded to 32, and only the padded form fits the 4 bytes per pixel used everywhere here.
	int bitsPerPixel = 0;
	for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
		if (f.data->depth == depth)
			bitsPerPixel = f.data->bits_per_pixel;

	const bool trueColor = visual != nullptr && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR;
	const bool bgrx = visual != nullptr && visual->red_mask == RED_MASK && visual->green_mask == GREEN_MASK
		&& visual->blue_mask == BLUE_MASK && visual->bits_per_rgb_value == 8;
	if ((depth == 24 || depth == 32) && trueColor && bgrx && bitsPerPixel == 32
		&& setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST)
		return true;

	error = QStringLiteral("The X11 screen has depth %1, %2 bits per pixel, %3 (masks %4/%5/%6, %7 byte order): only "
						   "24/32-bit TrueColor screens with 8-bit BGRX pixels can be captured")
				.arg(depth)
				.arg(bitsPerPixel)
				.arg(trueColor ? QStringLiteral("TrueColor") : QStringLiteral("not TrueColor"))
				.arg(visual != nullptr ? visual->red_mask : 0, 6, 16, QLatin1Char('0'))
				.arg(visual != nullptr ? visual->green_mask : 0, 6, 16, QLatin1Char('0'))
				.arg(visual != nullptr ? visual->blue_mask : 0, 6, 16, QLatin1Char('0'))
				.arg(setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? QStringLiteral("LSB first")
																			: QStringLiteral("MSB first"));
	return false;
}

// Returns false if the connection is broken or a reply is missing; the list may then be
// incomplete. On success it holds at least one entry.
bool X11ScreenCapture::monitors(QList<Monitor>& monitors)
{
	monitors.clear();
	if (d->broken())
		return false;

	if (d->randrMonitors)
	{
		// The last argument asks for active monitors only.
		auto reply = owned(xcb_randr_get_monitors_reply(d->connection,
			xcb_randr_get_monitors(d->connection, d->screen->root, 1), nullptr));
		if (reply == nullptr)
			return false;

		for (auto m = xcb_randr_get_monitors_monitors_iterator(reply.get()); m.rem > 0 && monitors.size() < MAX_MONITORS;
			 xcb_randr_monitor_info_next(&m))
		{
			// RandR gives the name as an atom, so each monitor costs one more round trip for its
			// text.
			auto name = owned(xcb_get_atom_name_reply(d->connection, xcb_get_atom_name(d->connection, m.data->name), nullptr));
			if (name == nullptr)
				return false;
			const QString text = QString::fromUtf8(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
			monitors.append({ text, QRect(m.data->x, m.data->y, m.data->width, m.data->height) });
		}
	}

	// Without RandR monitors the whole root window is the one monitor.
	if (monitors.isEmpty())
		monitors.append({ QStringLiteral("Root window"), QRect(0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels) });

	// Left to right, then top to bottom, whatever order the server uses: monitors at x = 1920 and
	// x = 0 are swapped. Mirrored monitors at the same place keep the server's order.
	std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
		return a.geometry.x() != b.geometry.x() ? a.geometry.x() < b.geometry.x() : a.geometry.y() < b.geometry.y();
	});
	return true;
}

// The message waits for a live connection, so a lost display is not reported as one without
// RENDER.
bool X11ScreenCapture::canScale()
{
	if (!d->render && !d->broken() && !d->noRenderLogged)
	{
		Info(d->log, "The X11 display has no RENDER 0.6 or later: the picture is scaled on the CPU");
		d->noRenderLogged = true;
	}
	return d->render && !d->broken();
}

// Returns a handle of 0 or more, or -1 with the reason in error. Equal sizes are read directly
// from the root window; a smaller output goes through a scaled picture.
int X11ScreenCapture::openArea(const QRect& rect, int outputWidth, int outputHeight, QString& error)
{
	if (d->broken())
	{
		error = QStringLiteral("The X11 display is not connected");
		return -1;
	}

	const QRect root(0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels);
	if (rect.isEmpty() || !root.contains(rect))
	{
		error = QStringLiteral("The area %1x%2+%3+%4 does not lie inside the X11 screen (%5x%6)")
					.arg(rect.width())
					.arg(rect.height())
					.arg(rect.x())
					.arg(rect.y())
					.arg(root.width())
					.arg(root.height());
		return -1;
	}
	// Only shrinking is supported, and each side is checked on its own: 1920x1080 may become
	// 480x270, but not 480x1200.
	if (outputWidth < 1 || outputHeight < 1 || outputWidth > rect.width() || outputHeight > rect.height())
	{
		error = QStringLiteral("Cannot read a %1x%2 area at %3x%4").arg(rect.width()).arg(rect.height()).arg(outputWidth).arg(outputHeight);
		return -1;
	}

	// Checked before anything is allocated.
	const uint64_t bytes = uint64_t(outputWidth) * uint64_t(outputHeight) * 4;
	// The size is worked out in 64 bits at 4 bytes per pixel, so that large sides cannot overflow
	// an int: 1920x1080 needs 8294400 bytes.
	if (bytes > MAX_AREA_BYTES)
	{
		error = QStringLiteral("A %1x%2 area is too large to be read").arg(outputWidth).arg(outputHeight);
		return -1;
	}

	Area area;
	area.rect = rect;
	area.outputWidth = outputWidth;
	area.outputHeight = outputHeight;
	area.scaled = outputWidth != rect.width() || outputHeight != rect.height();

	// prepareScaling() may fail with some server objects already made; releaseArea() frees those
	// whose ids were set.
	if (area.scaled && !d->prepareScaling(area, error))
	{
		d->releaseArea(area);
		return -1;
	}

	// A failed attach does not fail the call: shared stays null and this area is read with
	// GetImage. Areas attached earlier keep their segments.
	if (d->shm && !d->attachShared(area, static_cast<size_t>(bytes)))
	{
		// The server cannot reach our memory (another machine, another IPC
		// namespace): plain GetImage from now on.
		d->shm = false;
		if (!d->noShmWarned)
		{
			Warning(d->log, "The X11 display cannot attach shared memory (a remote display?): the screen is read with "
							"plain GetImage, which is much slower");
			d->noShmWarned = true;
		}
	}

	// One damage object on the root window serves all areas; it is made with the first area of a
	// connection.
	if (d->damage && d->damageObject == 0)
	{
		// A new damage object reports the whole window once: cleared and
		// its event taken before the first read (the areas start dirty anyway).
		d->damageObject = xcb_generate_id(d->connection);
		xcb_damage_create(d->connection, d->damageObject, d->screen->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
		xcb_damage_subtract(d->connection, d->damageObject, XCB_NONE, XCB_NONE);
		// The focus itself is of no interest. The server handles requests in order, so once this
		// reply is here, the events caused by the two requests above are in XCB's queue for
		// processEvents().
		owned(xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
		d->processEvents();
		d->damageSinceSubtract = false;
	}

	const int handle = d->nextArea++;
	d->areas.emplace(handle, std::move(area));
	return handle;
}

// Each id is stored in the area as soon as it is generated, which lets the caller release a
// half-built one.
bool X11ScreenCapture::Private::prepareScaling(Area& area, QString& error)
{
	if (!render)
	{
		error = QStringLiteral("The X11 display cannot scale the picture (no RENDER 0.6)");
		return false;
	}

	area.pixmap = xcb_generate_id(connection);
	// Made with the root window's depth, so that rootFormat fits the target as well and the scaled
	// pixels have the same layout as unscaled ones.
	xcb_create_pixmap(connection, screen->root_depth, area.pixmap, screen->root, static_cast<uint16_t>(area.outputWidth),
		static_cast<uint16_t>(area.outputHeight));
	area.target = xcb_generate_id(connection);
	xcb_render_create_picture(connection, area.target, area.pixmap, rootFormat, 0, nullptr);

	// The whole screen, windows included, seen through a transform that maps
	// each pixel of the small picture to its block of the area.
	const uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
	area.source = xcb_generate_id(connection);
	// By default a picture of a window is clipped by its child windows, which on the root window
	// would cut out the program windows.
	xcb_render_create_picture(connection, area.source, screen->root, rootFormat, XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);

	xcb_render_transform_t transform{};
	// The transform leads from target to source. For an area 1920 wide at x = 1920, shrunk to 480,
	// matrix11 is 4.0 and matrix13 is 1920.0, so target column 10 begins at 10 * 4 + 1920 = 1960
	// on the screen.
	transform.matrix11 = toFixed(double(area.rect.width()) / area.outputWidth);
	transform.matrix13 = toFixed(area.rect.x());
	transform.matrix22 = toFixed(double(area.rect.height()) / area.outputHeight);
	transform.matrix23 = toFixed(area.rect.y());
	transform.matrix33 = toFixed(1.0);
	xcb_render_set_picture_transform(connection, area.source, transform);

	// The request takes a counted string, so the final zero byte is left out of the length.
	static const char filter[] = "bilinear";
	auto check = owned(xcb_request_check(connection,
		xcb_render_set_picture_filter_checked(connection, area.source, sizeof(filter) - 1, filter, 0, nullptr)));
	// Null alone does not mean success, since a connection that broke while waiting gives null
	// too. Errors of the unchecked requests above arrive as events and are logged by
	// processEvents().
	if (check != nullptr || broken())
	{
		error = QStringLiteral("The X11 display refused the scaled picture (X error %1)").arg(check != nullptr ? check->error_code : 0);
		return false;
	}
	return true;
}

// On false the area is untouched and neither the mapping nor the segment remains, so the caller
// can go on without shared memory.
bool X11ScreenCapture::Private::attachShared(Area& area, size_t bytes)
{
	const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
	if (id < 0)
		return false;

	// shmat() reports failure with the address -1, not with null.
	void* address = shmat(id, nullptr, 0);
	if (address == reinterpret_cast<void*>(-1))
	{
		shmctl(id, IPC_RMID, nullptr);
		return false;
	}

	const xcb_shm_seg_t segment = xcb_generate_id(connection);
	// The checked call waits for the server's answer. The last argument, read-only, is 0 because
	// the server has to write the pixels.
	auto failure = owned(xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 0)));
	// Attached (or refused): the segment goes once both sides let it go, so a
	// killed program leaves none behind.
	shmctl(id, IPC_RMID, nullptr);
	if (failure != nullptr || broken())
	{
		shmdt(address);
		return false;
	}

	area.segment = segment;
	area.shared = static_cast<uint8_t*>(address);
	area.sharedSize = bytes;
	return true;
}

// Handles areas that are only partly built or already released, since unset members are skipped.
// On a broken connection the server objects are out of reach, but the local mapping and the last
// reply must still be freed.
void X11ScreenCapture::Private::releaseArea(Area& area)
{
	const bool alive = !broken();
	if (alive)
	{
		if (area.source != 0)
			xcb_render_free_picture(connection, area.source);
		if (area.target != 0)
			xcb_render_free_picture(connection, area.target);
		if (area.pixmap != 0)
			xcb_free_pixmap(connection, area.pixmap);
		if (area.segment != 0)
			xcb_shm_detach(connection, area.segment);
		// None of these requests waits for a reply, so without the flush they could sit in XCB's
		// buffer until the next traffic.
		xcb_flush(connection);
	}
	if (area.shared != nullptr)
		shmdt(area.shared);
	// Cleared so that a second release neither frees an id twice nor detaches the memory again.
	area.source = area.target = area.pixmap = area.segment = 0;
	area.shared = nullptr;
	area.reply.reset();
}

// An unknown handle is ignored, for instance one whose area disconnect() has already released.
void X11ScreenCapture::closeArea(int handle)
{
	auto it = d->areas.find(handle);
	if (it == d->areas.end())
		return;
	d->releaseArea(it->second);
	d->areas.erase(it);
}

// Takes what is queued without blocking. The loop also ends when the connection fails, so
// capture() checks for that afterwards.
void X11ScreenCapture::Private::processEvents()
{
	// Bounding-box damage events come only when the damaged box grows, so
	// their number between two reads is bounded by the screen's size.
	while (auto event = owned(xcb_poll_for_event(connection)))
	{
		// The top bit marks events sent by other clients through SendEvent; it is masked off to
		// compare the bare event number.
		if (damage && (event->response_type & 0x7f) == damageEventBase + XCB_DAMAGE_NOTIFY)
		{
			const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
			const QRect damaged(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
			// The event carries the bounding box of all damage since the last subtract. Two small
			// changes in opposite corners thus mark everything between them dirty: that may cost a
			// needless read but misses no change.
			for (auto& [handle, area] : areas)
				if (area.rect.intersects(damaged))
					area.dirty = true;
			damageSinceSubtract = true;
		}
		else if (event->response_type == 0)
		{
			// A response type of 0 is no event but the error of a request sent without a check.
			const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
			Debug(log, "X11 error %d (request %d.%d)", error->error_code, error->major_code, error->minor_code);
		}
	}
}

// frame is set only with NewFrame, and its pixels hold until the next read or the release of the
// same area. Lost means that connect() and openArea() are needed again; after Failed the next call
// tries once more. Without DAMAGE each call reads the screen.
ScreenCaptureBackend::CaptureResult X11ScreenCapture::capture(int handle, Frame& frame, int& errorCode)
{
	errorCode = 0;
	if (d->broken())
		return CaptureResult::Lost;

	auto it = d->areas.find(handle);
	if (it == d->areas.end())
		return CaptureResult::Failed;
	Area& area = it->second;

	d->processEvents();
	if (d->broken())
		return CaptureResult::Lost;
	if (d->damage && !area.dirty)
		return CaptureResult::Unchanged;

	// Cleared before the read: what is drawn from here on is damage again.
	if (d->damage && d->damageSinceSubtract)
	{
		// Without clearing, further drawing inside the old box would raise no event. The other
		// areas lose nothing by it, because processEvents() has already put the damage into their
		// own dirty flags.
		xcb_damage_subtract(d->connection, d->damageObject, XCB_NONE, XCB_NONE);
		d->damageSinceSubtract = false;
	}
	area.dirty = false;

	xcb_drawable_t drawable = d->screen->root;
	int x = area.rect.x();
	int y = area.rect.y();
	if (area.scaled)
	{
		// The source coordinates are 0 because the transform already holds the area's position.
		// The result fills the pixmap from its corner, so the read below starts at 0, 0 there.
		xcb_render_composite(d->connection, XCB_RENDER_PICT_OP_SRC, area.source, XCB_NONE, area.target, 0, 0, 0, 0, 0, 0,
			static_cast<uint16_t>(area.outputWidth), static_cast<uint16_t>(area.outputHeight));
		drawable = area.pixmap;
		x = 0;
		y = 0;
	}

	const auto width = static_cast<uint16_t>(area.outputWidth);
	const auto height = static_cast<uint16_t>(area.outputHeight);
	const size_t bytes = size_t(width) * height * 4;
	xcb_generic_error_t* rawError = nullptr;

	if (area.shared != nullptr)
	{
		// The pixels go straight into the segment and the reply carries only their size. Waiting
		// for it is what tells that the server has finished writing.
		auto reply = owned(xcb_shm_get_image_reply(d->connection,
			xcb_shm_get_image(d->connection, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y), width, height,
				~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, area.segment, 0),
			&rawError));
		auto error = owned(rawError);
		if (reply == nullptr || reply->size < bytes || bytes > area.sharedSize)
		{
			// The flag was cleared before the read; without setting it again, a screen that stays
			// still would be reported as Unchanged and the lost picture never fetched.
			area.dirty = true;
			if (d->broken())
				return CaptureResult::Lost;
			// -1 stands for a failure without an X error, such as a reply that is too short.
			errorCode = error != nullptr ? error->error_code : -1;
			return CaptureResult::Failed;
		}
		// Rows follow each other without padding at 4 bytes per pixel: a width of 480 gives 1920
		// bytes per row.
		frame = { area.shared, width, height, width * 4 };
		return CaptureResult::NewFrame;
	}

	auto reply = owned(xcb_get_image_reply(d->connection,
		xcb_get_image(d->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
			width, height, ~0u),
		&rawError));
	auto error = owned(rawError);
	if (reply == nullptr || size_t(xcb_get_image_data_length(reply.get())) < bytes)
	{
		area.dirty = true;
		if (d->broken())
			return CaptureResult::Lost;
		errorCode = error != nullptr ? error->error_code : -1;
		return CaptureResult::Failed;
	}
	// Kept in the area because the frame points into the reply. This frees the previous reply, and
	// with it the pixels of the area's previous frame.
	area.reply = std::move(reply);
	frame = { xcb_get_image_data(area.reply.get()), width, height, width * 4 };
	return CaptureResult::NewFrame;
}
