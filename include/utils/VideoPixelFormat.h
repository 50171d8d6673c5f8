#pragma once

// The pixel format of a captured frame. An image records the format it was
// decoded from; NO_CHANGE means "no format" (the default of a new image and
// the result of parsing an unknown name).
//
// Unscoped with a fixed underlying type on purpose: the values are stored and
// compared as plain numbers (settings, JSON "pixel_format_id", an image's
// origin format) and also written as VideoPixelFormat::nv12.

#include <QMetaType>

enum VideoPixelFormat : int
{
	yuyv = 0,
	uyvy = 1,
	rgb24 = 2,
	xrgb = 3,
	i420 = 4,
	nv12 = 5,
	mjpeg = 6,
	p010 = 7,
	NO_CHANGE = 8
};

Q_DECLARE_METATYPE(VideoPixelFormat)
