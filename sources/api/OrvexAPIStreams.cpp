// The LED colour stream and the live picture stream of the current
// instance: "ledcolors" starts and stops them; underneath each is a
// subscription ("leds-colors", "live-video") whose slots are here.

#include <api/OrvexAPI.h>

#include <api/LedStreamText.h>
#include <base/OrvexiumInstance.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t MIN_LED_STREAM_INTERVAL_MS = 50;
constexpr int64_t DEFAULT_LED_STREAM_INTERVAL_MS = 100;
// The least time between two pictures, up to and above this width.
constexpr int WIDE_PICTURE = 1280;
constexpr int64_t PICTURE_SPACING_MS = 30;
constexpr int64_t WIDE_PICTURE_SPACING_MS = 60;

} // namespace

void OrvexAPI::handleLedColorsCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = message.value(QLatin1String("subcommand")).toString();
	// a timer counts in int milliseconds
	const int64_t interval = message.value(QLatin1String("interval")).toInteger(DEFAULT_LED_STREAM_INTERVAL_MS);
	_ledStreamInterval = std::clamp<int64_t>(interval, MIN_LED_STREAM_INTERVAL_MS, std::numeric_limits<int>::max());

	if (subcommand == QLatin1String("ledstream-start"))
	{
		_streamingLedsReply[QStringLiteral("success")] = true;
		_streamingLedsReply[QStringLiteral("command")] = command + QStringLiteral("-ledstream-update");
		_streamingLedsReply[QStringLiteral("tan")] = tan;
		_streamingLedsHead = LedStreamText::head(_streamingLedsReply);
		setSubscription(QStringLiteral("leds-colors"), false);
		runLedStreamTimer();
		// the instance sends its current colours at once
		QMetaObject::invokeMethod(_orvexium.get(), "update", Qt::QueuedConnection);
	}
	else if (subcommand == QLatin1String("ledstream-stop"))
	{
		setSubscription(QStringLiteral("leds-colors"), true);
		_ledStreamTimer->stop();
	}
	else if (subcommand == QLatin1String("imagestream-start"))
	{
		if (!isAdminAuthorized())
		{
			sendErrorReply(QStringLiteral("No Authorization"), command, tan);
			return;
		}
		setSubscription(QStringLiteral("live-video"), false);
	}
	else if (subcommand == QLatin1String("imagestream-stop"))
	{
		setSubscription(QStringLiteral("live-video"), true);
		_imageTimer->stop();
	}
	else if (subcommand != QLatin1String("testled"))
	{
		// the schema admits no other subcommand
		return;
	}

	// "testled" changes nothing but is answered: a JSON-RPC request waits for its reply
	sendSuccessReply(command + QLatin1Char('-') + subcommand, tan);
}

void OrvexAPI::runLedStreamTimer()
{
	const int interval = static_cast<int>(_ledStreamInterval);
	if (!_ledStreamTimer->isActive() || _ledStreamTimer->interval() != interval)
		_ledStreamTimer->start(interval);
}

void OrvexAPI::handleIncomingColors(const std::vector<ColorRgb>& ledValues)
{
	// colours sent from the instance's thread before the stream stopped may
	// still come: they must not start its timer again
	if (!isSubscribed(QStringLiteral("leds-colors")))
		return;
	_currentLedValues = ledValues;
	runLedStreamTimer();
}

void OrvexAPI::handleLedColorsTimer()
{
	// the last colours again when none came since the last tick
	streamLedcolorsUpdate(_currentLedValues);
}

void OrvexAPI::streamLedcolorsUpdate(const std::vector<ColorRgb>& ledColors)
{
	static const QMetaMethod lineSignal = QMetaMethod::fromSignal(&OrvexAPI::SignalCallbackJsonLine);
	if (isSignalConnected(lineSignal))
	{
		emit SignalCallbackJsonLine(LedStreamText::line(_streamingLedsHead, ledColors));
		return;
	}

	QJsonArray leds;
	for (const ColorRgb& color : ledColors)
	{
		leds.append(color.red);
		leds.append(color.green);
		leds.append(color.blue);
	}
	_streamingLedsReply[QStringLiteral("result")] = QJsonObject{ { QStringLiteral("leds"), leds } };
	_replies.send(_streamingLedsReply);
}

void OrvexAPI::handlerInstanceImageUpdated(const Image<ColorRgb>& image)
{
	// a picture sent before the stream stopped may still come: it is not sent
	if (!isSubscribed(QStringLiteral("live-video")))
		return;
	// pictures that come faster than they are sent replace each other
	_liveImage = image;
	QMetaObject::invokeMethod(this, &OrvexAPI::sendImage, Qt::QueuedConnection);
}

void OrvexAPI::sendImage()
{
	if (_liveImage.width() <= 1 || _liveImage.height() <= 1)
		return;

	const int64_t spacing = (_liveImage.width() > WIDE_PICTURE) ? WIDE_PICTURE_SPACING_MS : PICTURE_SPACING_MS;
	const int64_t now = UptimeClock::now();
	if (now - _lastSentImage < spacing)
	{
		// the newest picture goes out when its time comes, also when no newer one follows
		if (!_imageTimer->isActive())
			_imageTimer->start(static_cast<int>(spacing - (now - _lastSentImage)));
		return;
	}

	emit SignalCallbackBinaryImageMessage(_liveImage);
	_liveImage = Image<ColorRgb>();
	_lastSentImage = now;
}
