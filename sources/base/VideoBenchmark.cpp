/*
 * Answers a test-colour measurement: a caller names a colour and a number, and the number is sent
 * back once a frame with that colour at its centre arrives. benchmarkCapture takes the commands,
 * both image signals end in newFrame, and a negative _testNumber means that no test is waiting. Of
 * the commands, "ping" alone subscribes to the frames, so a caller sends it first.
 */
#include <base/VideoBenchmark.h>

#include <utils/GlobalSignals.h>

namespace {

// Whether a centre pixel shows the named test colour. The limits allow for
// the capture chain's colour errors; blue tolerates a little more green.
bool matchesColor(const ColorRgb& pixel, const QString& name)
{
	// Values between the limits belong to no colour: a grey of 60, 60, 60 matches nothing, while
	// 20, 35, 200 still counts as blue.
	const int r = pixel.red;
	const int g = pixel.green;
	const int b = pixel.blue;

	if (name == QLatin1String("white"))
		return r > 120 && g > 120 && b > 120;
	if (name == QLatin1String("red"))
		return r > 120 && g < 30 && b < 30;
	if (name == QLatin1String("green"))
		return r < 30 && g > 120 && b < 30;
	if (name == QLatin1String("blue"))
		return r < 30 && g < 40 && b > 120;
	if (name == QLatin1String("black"))
		return r < 30 && g < 30 && b < 30;
	return false;
}

} // namespace

VideoBenchmark::VideoBenchmark(QObject* parent)
	: QObject(parent)
{
}

void VideoBenchmark::setListening(bool listen)
{
	GlobalSignals* hub = GlobalSignals::getInstance();
	if (listen)
	{
		connect(hub, &GlobalSignals::SignalNewVideoImage, this, &VideoBenchmark::signalNewVideoImageHandler,
			Qt::UniqueConnection);
		connect(hub, &GlobalSignals::SignalSetGlobalImage, this, &VideoBenchmark::signalSetGlobalImageHandler,
			Qt::UniqueConnection);
	}
	else
	{
		disconnect(hub, &GlobalSignals::SignalNewVideoImage, this, &VideoBenchmark::signalNewVideoImageHandler);
		disconnect(hub, &GlobalSignals::SignalSetGlobalImage, this, &VideoBenchmark::signalSetGlobalImageHandler);
	}
	_listening = listen;
}

void VideoBenchmark::benchmarkCapture(int status, const QString& message)
{
	if (message == QLatin1String("ping"))
	{
		if (!_listening)
			setListening(true);
		emit SignalBenchmarkUpdate(status, QStringLiteral("pong"));
		return;
	}

	// Replaces a test still waiting. After "stop" the stored name matches no colour, so a late
	// frame gives no answer.
	_testNumber = status;
	_colorName = message;
	if (message == QLatin1String("stop") || status < 0)
		setListening(false);
}

void VideoBenchmark::signalNewVideoImageHandler(const QString& name, const Image<ColorRgb>& image)
{
	Q_UNUSED(name);
	newFrame(image);
}

void VideoBenchmark::signalSetGlobalImageHandler(int priority, const Image<ColorRgb>& image, int timeout_ms,
	orvexium::Components origin, const QString& clientDescription)
{
	Q_UNUSED(priority);
	Q_UNUSED(timeout_ms);
	Q_UNUSED(origin);
	Q_UNUSED(clientDescription);
	newFrame(image);
}

void VideoBenchmark::newFrame(const Image<ColorRgb>& image)
{
	if (_testNumber < 0 || image.width() == 0 || image.height() == 0)
		return;

	const ColorRgb& centre = image(image.width() / 2, image.height() / 2);
	if (!matchesColor(centre, _colorName))
		return;

	// Copied and cleared before the signal, so that a directly connected receiver can start the
	// next test from its slot without having it wiped afterwards.
	const int answered = _testNumber;
	const QString color = _colorName;
	_testNumber = -1;
	_colorName.clear();
	emit SignalBenchmarkUpdate(answered, color);
}
