#pragma once

// The desktop grabber's display layer on an X server, through XCB (not Xlib,
// whose default I/O error handler ends the process when the server goes).
// It holds its own connection, used only in the desktop grabber's thread.
//
// Monitors are the server's RandR 1.5 monitors; without them the whole root
// window is one monitor. Areas are read through MIT-SHM (a private segment,
// removed as soon as the server has attached it, so none is left behind),
// else through plain GetImage; scaled areas are drawn smaller by RENDER with
// a bilinear filter before they are read; DAMAGE tells which areas changed.
// No X11 type appears here.

#include <grabber/ScreenCaptureBackend.h>

#include <memory>

class X11ScreenCapture : public ScreenCaptureBackend
{
public:
	X11ScreenCapture();
	~X11ScreenCapture() override;

	X11ScreenCapture(const X11ScreenCapture&) = delete;
	X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

	void setLogger(Logger* log) override;
	// DISPLAY names one.
	bool hasDisplay() const override;
	bool connect() override;
	void disconnect() override;
	bool isConnected() const override;
	QString screenName() const override;
	bool checkPixelFormat(QString& error) override;
	bool monitors(QList<Monitor>& monitors) override;
	bool canScale() override;
	int openArea(const QRect& area, int outputWidth, int outputHeight, QString& error) override;
	void closeArea(int area) override;
	CaptureResult capture(int area, Frame& frame, int& errorCode) override;

private:
	struct Private;
	std::unique_ptr<Private> d;
};
