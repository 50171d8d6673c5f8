#pragma once

// The narrow interface between the desktop grabber and the display server: a
// connection, the monitors of one screen, and the read-back of areas of the
// screen as BGRX pixels, optionally scaled by the server before they are
// read. The desktop grabber uses it from its own thread only. The program's
// implementation talks to an X server; tests also use a fake.

#include <QList>
#include <QRect>
#include <QString>

#include <cstdint>

class Logger;

class ScreenCaptureBackend
{
public:
	struct Monitor
	{
		QString name;
		QRect geometry;
	};

	// What one read of an area gave.
	enum class CaptureResult
	{
		NewFrame,  // a new picture
		Unchanged, // nothing was drawn in the area since its last read
		Failed,    // this read failed; the next one may work
		Lost,      // the connection to the display broke
	};

	// One picture of an area: BGRX, 4 bytes per pixel, rows `stride` bytes
	// apart. Valid until the next read of the same area or its release.
	struct Frame
	{
		const uint8_t* data = nullptr;
		int width = 0;
		int height = 0;
		int stride = 0;
	};

	virtual ~ScreenCaptureBackend() = default;

	// Where the layer's own lines go (null: nowhere).
	virtual void setLogger(Logger* log) = 0;

	// Whether a display is named for the layer to reach, answering or not:
	// without one there is no desktop to capture, while a named display that
	// does not answer yet (its server is still to come) may answer later.
	virtual bool hasDisplay() const = 0;
	// Connects to the display, or checks that the connection still works and
	// connects again when it broke. False when the display cannot be reached.
	virtual bool connect() = 0;
	// Releases every area and the connection.
	virtual void disconnect() = 0;
	virtual bool isConnected() const = 0;

	// The screen the monitors belong to, as the device names show it.
	virtual QString screenName() const = 0;
	// False, with the reason in `error`, when the screen's pixels cannot be read as BGRX.
	virtual bool checkPixelFormat(QString& error) = 0;
	// The monitors left to right (by x, then y); false when they cannot be read.
	virtual bool monitors(QList<Monitor>& monitors) = 0;
	// Whether areas can be scaled by the display server before they are read.
	virtual bool canScale() = 0;

	// Prepares the reads of one area of the screen at outputWidth × outputHeight
	// (the area's own size: not scaled). A handle of 0 or more, or -1 with the
	// reason in `error`.
	virtual int openArea(const QRect& area, int outputWidth, int outputHeight, QString& error) = 0;
	virtual void closeArea(int area) = 0;
	// Reads the area when something was drawn in it since its last read (on
	// every call when the server cannot tell). `errorCode` is set on Failed.
	virtual CaptureResult capture(int area, Frame& frame, int& errorCode) = 0;
};
