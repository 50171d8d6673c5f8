#include <pixmill/pixmill.h>

#include "PngEncoding.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSvgRenderer>

#include <climits>

namespace pixmill {

namespace {

// `given` × numerator / denominator, rounded up; 0 when it does not fit an int.
int scaledUp(int given, int numerator, int denominator)
{
	const int64_t product = int64_t(given) * numerator;
	const int64_t result = (product + denominator - 1) / denominator;
	return result > INT_MAX ? 0 : int(result);
}

} // namespace

void svg2png(const std::string& svg, int width, int height, std::vector<uint8_t>& out)
{
	// Text in a document needs Qt's font database, which exists only with a
	// QGuiApplication; without one Qt would abort, so nothing is rendered.
	if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
		return;

	if (width < 0 || height < 0)
		return;

	QSvgRenderer renderer(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
	if (!renderer.isValid())
		return;

	const QSize document = renderer.defaultSize();
	if (document.width() <= 0 || document.height() <= 0)
		return;

	if (width == 0 && height == 0)
	{
		width = document.width();
		height = document.height();
	}
	else if (width == 0)
	{
		width = scaledUp(height, document.width(), document.height());
	}
	else if (height == 0)
	{
		height = scaledUp(width, document.height(), document.width());
	}
	if (width <= 0 || height <= 0)
		return;

	QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
	if (canvas.isNull())
		return;
	canvas.fill(Qt::transparent);
	{
		QPainter painter(&canvas);
		if (!painter.isActive())
			return;
		// The document's view box is stretched over the whole canvas, each
		// axis on its own.
		renderer.render(&painter, QRectF(0, 0, width, height));
	}

	// RGBA byte order with straight alpha.
	const QImage rgba = canvas.convertToFormat(QImage::Format_RGBA8888);
	if (rgba.isNull())
		return;

	std::vector<uint8_t> png;
	if (!detail::encodePng(rgba.constBits(), width, height, 4, static_cast<int>(rgba.bytesPerLine()), png))
		return;
	out.swap(png);
}

} // namespace pixmill
