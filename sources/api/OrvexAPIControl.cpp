// The commands that put colours, pictures and effects on the current
// instance and switch its components, smoothing, the USB capture device's
// crop and picture controls, and the capture benchmark.

#include <api/OrvexAPI.h>

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>

#include <utils/PeerLog.h>

#include <QJsonArray>
#include <QMetaObject>

namespace {

// The schema allows 20 characters: up to four bytes each.
constexpr int MAX_ORIGIN_BYTES = 80;

} // namespace

QString OrvexAPI::inputOrigin(const QJsonObject& message) const
{
	// the client's name is kept as text, without control characters (the
	// schema bounds its length)
	const QString name = message.value(QLatin1String("origin")).toString(QStringLiteral("JsonRpc"));
	// The address is joined on after the name has been cleaned and bounded, so a long name cannot
	// push it out.
	return PeerLog::cleanName(name, MAX_ORIGIN_BYTES) + QLatin1Char('@') + _peerAddress;
}

// Null when there is no video grabber, so callers must test the result before use.
GrabberWrapper* OrvexAPI::videoGrabberWrapper() const
{
	return (_videoGrabber != nullptr) ? _videoGrabber->grabberWrapper() : nullptr;
}

void OrvexAPI::handleColorCommand(const QJsonObject& message, const QString& command, int tan)
{
	// Forwarded as received, before the colour list is checked: a message refused below has
	// already been passed on.
	emit SignalForwardJsonMessage(message);

	const int priority = message.value(QLatin1String("priority")).toInt();
	const int duration = message.value(QLatin1String("duration")).toInt(-1);
	const QString origin = inputOrigin(message);

	// only the lowest 8 bits of each number count: 256 is 0, -1 is 255
	const QJsonArray values = message.value(QLatin1String("color")).toArray();
	std::vector<uint8_t> bytes;
	bytes.reserve(static_cast<size_t>(values.size()));
	// Anything but a whole number counts as 0, so [300, 12.5, 255] gives the bytes 44, 0, 255.
	for (const QJsonValue& value : values)
		bytes.push_back(static_cast<uint8_t>(value.toInteger(0) & 0xFF));

	// a colour is three numbers: a list that does not divide would show nothing
	if (bytes.size() % 3 != 0)
	{
		// Four numbers end here, since 4 % 3 is 1. Six pass as two colours, and an empty list
		// passes too.
		sendErrorReply(QStringLiteral("Color array length must be a multiple of 3"), command, tan);
		return;
	}

	// No result is read from this call: the success reply says that the list was well formed, not
	// that the colour is showing.
	setColor(priority, bytes, duration, origin);
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleImageCommand(const QJsonObject& message, const QString& command, int tan)
{
	emit SignalForwardJsonMessage(message);

	ImageCmdData data;
	data.priority = message.value(QLatin1String("priority")).toInt();
	data.origin = inputOrigin(message);
	// Read as 64 bits, unlike the colour and effect commands, where a duration beyond the int
	// range falls back to -1.
	data.duration = message.value(QLatin1String("duration")).toInteger(-1);
	data.width = message.value(QLatin1String("imagewidth")).toInt(0);
	data.height = message.value(QLatin1String("imageheight")).toInt(0);
	data.scale = message.value(QLatin1String("scale")).toInt(-1);
	data.format = message.value(QLatin1String("format")).toString();
	data.imgName = message.value(QLatin1String("name")).toString();
	data.data = message.value(QLatin1String("imagedata")).toString();

	QString replyMsg;
	// The fields go on unchecked, with 0 or -1 for missing numbers; setImage decides, and its text
	// in replyMsg becomes the error reply.
	if (setImage(data, orvexium::IMAGE, replyMsg))
		sendSuccessReply(command, tan);
	else
		sendErrorReply(replyMsg, command, tan);
}

void OrvexAPI::handleEffectCommand(const QJsonObject& message, const QString& command, int tan)
{
	emit SignalForwardJsonMessage(message);

	// Without an "effect" object both name and arguments stay empty, and a failure then reads
	// "Effect '' not found".
	const QJsonObject effect = message.value(QLatin1String("effect")).toObject();
	EffectCmdData data;
	data.priority = message.value(QLatin1String("priority")).toInt();
	data.duration = message.value(QLatin1String("duration")).toInt(-1);
	data.pythonScript = message.value(QLatin1String("pythonScript")).toString();
	data.origin = inputOrigin(message);
	data.effectName = effect.value(QLatin1String("name")).toString();
	// Keys are case-sensitive: this one is "imageData", while the image command reads "imagedata".
	// The text is passed on as UTF-8 bytes, not decoded here.
	data.data = message.value(QLatin1String("imageData")).toString().toUtf8();
	data.args = effect.value(QLatin1String("args")).toObject();

	// setEffect returns only a bool, so the error text is chosen here: when arguments were sent
	// they get the blame, even if the name is unknown as well.
	if (setEffect(data))
		sendSuccessReply(command, tan);
	else if (!data.args.isEmpty())
		sendErrorReply(QStringLiteral("Effect arguments are not supported"), command, tan);
	else
		sendErrorReply(QStringLiteral("Effect '%1' not found").arg(data.effectName), command, tan);
}

void OrvexAPI::handleComponentStateCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QJsonObject state = message.value(QLatin1String("componentstate")).toObject();
	const QString component = state.value(QLatin1String("component")).toString(QStringLiteral("invalid"));
	// A missing state, or one that isn't a bool, switches the component on.
	const bool enable = state.value(QLatin1String("state")).toBool(true);

	QString replyMsg;
	if (setComponentState(component, enable, replyMsg))
		sendSuccessReply(command, tan);
	else
		sendErrorReply(replyMsg, command, tan);
}

void OrvexAPI::handleSmoothingCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = message.value(QLatin1String("subcommand")).toString().trimmed().toLower();
	const int time = message.value(QLatin1String("time")).toInt(0);

	// Any subcommand other than "all", a missing one included, applies to the current instance
	// alone. Both calls find setSmoothing by its name at run time, so renaming it or changing its
	// parameter still compiles but breaks them.
	if (subcommand == QLatin1String("all"))
		QMetaObject::invokeMethod(_instanceManager.get(), "setSmoothing", Qt::QueuedConnection, Q_ARG(int, time));
	else
		QMetaObject::invokeMethod(_orvexium.get(), "setSmoothing", Qt::QueuedConnection, Q_ARG(int, time));

	// The change is only queued at this point and may take effect after the reply.
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleVideoCropCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QJsonObject crop = message.value(QLatin1String("crop")).toObject();
	// A side left out counts as 0, so a message naming only "left" also resets the other three.
	const auto side = [&crop](const char* name) { return static_cast<unsigned>(crop.value(QLatin1String(name)).toInt(0)); };

	// the grabber refuses a crop that leaves nothing of the frame
	if (GrabberWrapper* wrapper = videoGrabberWrapper(); wrapper != nullptr)
	{
		// The four sides are read now and captured by value, because the queued call runs in the
		// wrapper's thread, possibly after this method and its locals are gone. With the wrapper
		// as context, the call is dropped if the wrapper is destroyed first.
		QMetaObject::invokeMethod(wrapper,
			[wrapper, left = side("left"), right = side("right"), top = side("top"), bottom = side("bottom")]() {
				wrapper->setCropping(left, right, top, bottom);
			},
			Qt::QueuedConnection);
	}
	// Also sent when there is no video grabber and nothing was queued.
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleVideoControlsCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QJsonObject controls = message.value(QLatin1String("video-controls")).toObject();
	// All four controls are set together, so one left out is sent as 0 rather than kept at its
	// present value.
	const auto control = [&controls](const char* name) { return controls.value(QLatin1String(name)).toInt(0); };

	if (GrabberWrapper* wrapper = videoGrabberWrapper(); wrapper != nullptr)
	{
		QMetaObject::invokeMethod(wrapper,
			[wrapper, brightness = control("hardware_brightness"), contrast = control("hardware_contrast"),
				saturation = control("hardware_saturation"), hue = control("hardware_hue")]() {
				wrapper->setBrightnessContrastSaturationHue(brightness, contrast, saturation, hue);
			},
			Qt::QueuedConnection);
	}
	sendSuccessReply(command, tan);
}

void OrvexAPI::handleBenchmarkCommand(const QJsonObject& message, const QString& command, int tan)
{
	// Trimmed but not lowercased, unlike the smoothing subcommand, and passed on without a check.
	const QString subcommand = message.value(QLatin1String("subcommand")).toString().trimmed();
	const int status = message.value(QLatin1String("status")).toInt(0);

	// reaches the capture benchmark in the manager's thread; its answers come
	// back as "benchmark-update" messages
	emit _instanceManager->SignalBenchmarkCapture(status, subcommand);
	sendSuccessReply(command, tan);
}
