// The input and control commands over the JSON TCP server: colours and
// pictures reach the LEDs (an Art-Net receiver) under the client's origin,
// bad ones are refused and change nothing; component switches act on the
// desktop grabber, the current instance, every instance or the global HDR
// setting; smoothing on every or one instance; crop and picture controls
// reach the USB capture wrapper; the capture benchmark answers its ping.

#include "ControlTestSupport.h"

#include <common/LogLines.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberTestSupport.h>

#include <QBuffer>
#include <QImage>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

QJsonObject colorRequest(const QJsonArray& color, int priority = 50)
{
	return QJsonObject{ { "command", "color" }, { "color", color }, { "priority", priority } };
}

QJsonObject imageRequest(const QByteArray& data, const QJsonObject& members)
{
	QJsonObject request{ { "command", "image" }, { "priority", 60 }, { "imagedata", QString::fromLatin1(data.toBase64()) } };
	for (auto it = members.begin(); it != members.end(); ++it)
		request[it.key()] = it.value();
	return request;
}

QByteArray pngOf(const QColor& color)
{
	QImage image(4, 3, QImage::Format_RGB888);
	image.fill(color);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "PNG");
	return bytes;
}

QJsonObject serverInfo(Session& session)
{
	return session.request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject();
}

bool ledsShow(const ColorRgb& color)
{
	return Environment::get().artNet->waitForFrame(
		[&color](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, color); });
}

class InputCommands : public ::testing::Test
{
protected:
	void SetUp() override
	{
		clearInputs(zero);
		Environment::get().artNet->clear();
	}

	void TearDown() override { clearInputs(zero); }

	OrvexiumInstance* zero = Environment::instance(0).get();
};

} // namespace

TEST_F(InputCommands, ColoursReachTheLedsUnderTheClientsOrigin)
{
	struct Case
	{
		const char* what;
		QJsonObject request;
		ColorRgb shown;
		QString origin;
	};
	QJsonObject named = colorRequest({ 0, 0, 255 });
	named["origin"] = "Remote";
	named["duration"] = 600000;
	const Case cases[] = {
		{ "one colour", colorRequest({ 255, 0, 0 }), ColorRgb{ 255, 0, 0 }, "JsonRpc@127.0.0.1" },
		// the first colour stands for every LED
		{ "two colours", colorRequest({ 0, 255, 0, 0, 0, 255 }), ColorRgb{ 0, 255, 0 }, "JsonRpc@127.0.0.1" },
		// only the lowest 8 bits count
		{ "wrapped", colorRequest({ 256, 257, 258 }), ColorRgb{ 0, 1, 2 }, "JsonRpc@127.0.0.1" },
		{ "named and timed", named, ColorRgb{ 0, 0, 255 }, "Remote@127.0.0.1" },
	};

	Session session;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const QJsonObject reply = session.request(c.request);
		EXPECT_EQ(reply, successReply("color", reply.value("tan").toInt()));
		EXPECT_TRUE(ledsShow(c.shown));

		const QJsonObject entry = priorityEntry(serverInfo(session), 50);
		EXPECT_EQ(entry.value("origin").toString(), c.origin);
		EXPECT_EQ(entry.value("componentId").toString(), "COLOR");
		EXPECT_EQ(entry.value("value").toObject().value("RGB").toArray(),
			(QJsonArray{ c.shown.red, c.shown.green, c.shown.blue }));
		EXPECT_EQ(entry.contains("duration_ms"), c.request.contains("duration"));
	}
}

TEST_F(InputCommands, AColourListThatDoesNotDivideIntoColoursIsRefused)
{
	Session session;
	session.request(colorRequest({ 0, 255, 0 }));

	const QJsonObject reply = session.request(colorRequest({ 255, 0, 0, 0 }, 40));
	EXPECT_EQ(reply, errorReply("Color array length must be a multiple of 3", "color", reply.value("tan").toInt()));

	// the document is built in the instance's thread after everything sent to it before
	const QJsonObject info = serverInfo(session);
	EXPECT_TRUE(priorityEntry(info, 40).isEmpty());
	EXPECT_TRUE(priorityEntry(info, 50).value("visible").toBool());
	EXPECT_TRUE(ledsShow(ColorRgb{ 0, 255, 0 }));
}

TEST_F(InputCommands, PicturesAreShownOrRefusedWithTheReason)
{
	QByteArray red2x2;
	for (int i = 0; i < 4; ++i)
		red2x2.append("\xff\x00\x00", 3);

	struct Case
	{
		const char* what;
		QJsonObject request;
		QString error;
		ColorRgb shown;
	};
	const Case cases[] = {
		{ "rgb 2 x 2", imageRequest(red2x2, { { "format", "rgb" }, { "imagewidth", 2 }, { "imageheight", 2 }, { "name", "a-very-long-picture-name" } }),
			QString(), ColorRgb{ 255, 0, 0 } },
		{ "rgb 11 bytes", imageRequest(red2x2.left(11), { { "format", "rgb" }, { "imagewidth", 2 }, { "imageheight", 2 } }),
			"Size of image data does not match with the width and height", {} },
		// sizes of the request do not matter to a file
		{ "png", imageRequest(pngOf(QColor(0, 0, 255)), { { "format", "auto" }, { "imagewidth", 99 }, { "imageheight", 1 } }),
			QString(), ColorRgb{ 0, 0, 255 } },
		{ "no format", imageRequest(red2x2, { { "imagewidth", 2 }, { "imageheight", 2 } }), "Unsupported image type", {} },
	};

	Session session;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		clearInputs(zero);
		const QJsonObject reply = session.request(c.request);
		const int tan = reply.value("tan").toInt();
		if (c.error.isEmpty())
		{
			EXPECT_EQ(reply, successReply("image", tan));
			EXPECT_TRUE(ledsShow(c.shown));
			const QJsonObject entry = priorityEntry(serverInfo(session), 60);
			EXPECT_EQ(entry.value("componentId").toString(), "IMAGE");
			EXPECT_EQ(entry.value("origin").toString(), "JsonRpc@127.0.0.1");
			if (c.request.contains("name"))
			{
				EXPECT_EQ(entry.value("owner").toString(), "a-very-long-pict");
			}
		}
		else
		{
			EXPECT_EQ(reply, errorReply(c.error, "image", tan));
			EXPECT_TRUE(priorityEntry(serverInfo(session), 60).isEmpty());
		}
	}
}

// A known effect runs at the priority under the client's origin; an unknown
// name and arguments (which no effect takes) are refused and start nothing.
TEST_F(InputCommands, EffectsRunOrAreRefusedWithTheReason)
{
	const auto effect = [](const char* name, int priority, const QJsonObject& args = {}) {
		QJsonObject definition{ { "name", name } };
		if (!args.isEmpty())
			definition["args"] = args;
		return QJsonObject{ { "command", "effect" }, { "priority", priority }, { "effect", definition } };
	};
	struct Case
	{
		const char* what;
		QJsonObject request;
		QString error;
	};
	const Case cases[] = {
		{ "unknown", effect("No such effect", 71), "Effect 'No such effect' not found" },
		{ "with arguments", effect("Knight rider", 72, { { "speed", 2 } }), "Effect arguments are not supported" },
		{ "known", effect("Knight rider", 70), QString() },
	};

	Session session;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const QJsonObject reply = session.request(c.request);
		const int tan = reply.value("tan").toInt();
		EXPECT_EQ(reply, c.error.isEmpty() ? successReply("effect", tan) : errorReply(c.error, "effect", tan));
	}

	const QJsonObject info = serverInfo(session);
	EXPECT_TRUE(priorityEntry(info, 71).isEmpty());
	EXPECT_TRUE(priorityEntry(info, 72).isEmpty());
	const QJsonObject running = priorityEntry(info, 70);
	EXPECT_EQ(running.value("componentId").toString(), "EFFECT");
	EXPECT_EQ(running.value("origin").toString(), "JsonRpc@127.0.0.1");
	QStringList active;
	for (const QJsonValue& entry : info.value("activeEffects").toArray())
		active << QStringLiteral("%1@%2").arg(entry.toObject().value("name").toString()).arg(entry.toObject().value("priority").toInt());
	EXPECT_EQ(active, QStringList{ "Knight rider@70" });
}

// GRABBER is the desktop grabber and V4L the USB grabber of the current
// instance; LEDDEVICE the current instance's output only; ALL every running
// instance; HDR the global setting of the capture sources.
TEST_F(InputCommands, ComponentSwitchesReachWhatTheyName)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	const auto enabled = [](OrvexiumInstance* instance, orvexium::Components component) {
		int state = -1;
		inInstance(instance, [&]() { state = instance->isComponentEnabled(component); });
		return state;
	};

	QList<QPair<int, bool>> hdrRequests;
	QObject listener;
	QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalRequestComponent, &listener,
		[&hdrRequests](orvexium::Components component, int instance, bool listen) {
			// (a starting instance asks for its own)
			if (component == orvexium::HDR && instance < 0)
				hdrRequests.append({ instance, listen });
		});

	Session session;
	session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "components-update" } } });
	const auto switchTo = [&session](const char* component, bool state) {
		const QJsonObject reply = session.request(QJsonObject{ { "command", "componentstate" },
			{ "componentstate", QJsonObject{ { "component", component }, { "state", state } } } });
		EXPECT_EQ(reply, successReply("componentstate", reply.value("tan").toInt())) << component;
	};
	// the instance announces the component's new state
	const auto announced = [&session](qsizetype from, const char* name, bool state) {
		const QJsonObject data{ { "name", name }, { "enabled", state } };
		return session
			.waitMessage([&data](const QJsonObject& m) {
				return m.value("command").toString() == "components-update" && m.value("data").toObject() == data;
			}, from)
			.has_value();
	};

	qsizetype from = session.mark();
	switchTo("GRABBER", true);
	EXPECT_TRUE(announced(from, "SYSTEMGRABBER", true));
	EXPECT_EQ(enabled(zero, orvexium::VIDEOGRABBER), 0);
	from = session.mark();
	switchTo("GRABBER", false);
	EXPECT_TRUE(announced(from, "SYSTEMGRABBER", false));

	from = session.mark();
	switchTo("V4L", true);
	EXPECT_TRUE(announced(from, "VIDEOGRABBER", true));
	EXPECT_EQ(enabled(zero, orvexium::SYSTEMGRABBER), 0);
	from = session.mark();
	switchTo("V4L", false);
	EXPECT_TRUE(announced(from, "VIDEOGRABBER", false));

	// an instance without any input switches its LED device off by itself
	session.request(colorRequest({ 1, 2, 3 }));
	OrvexiumInstance* other = second.get();
	inInstance(other, [other]() { other->setColor(50, { ColorRgb{ 3, 2, 1 } }); });
	ASSERT_TRUE(waitFor([&]() { return enabled(zero, orvexium::LEDDEVICE) == 1 && enabled(other, orvexium::LEDDEVICE) == 1; }));
	from = session.mark();
	switchTo("LEDDEVICE", false);
	EXPECT_TRUE(announced(from, "LEDDEVICE", false));
	EXPECT_EQ(enabled(second.get(), orvexium::LEDDEVICE), 1);
	switchTo("LEDDEVICE", true);
	EXPECT_TRUE(waitFor([&]() { return enabled(zero, orvexium::LEDDEVICE) == 1; }));

	switchTo("ALL", false);
	EXPECT_TRUE(waitFor([&]() { return enabled(zero, orvexium::ALL) == 0 && enabled(second.get(), orvexium::ALL) == 0; }));
	switchTo("ALL", true);
	EXPECT_TRUE(waitFor([&]() { return enabled(zero, orvexium::ALL) == 1 && enabled(second.get(), orvexium::ALL) == 1; }));
	clearInputs(other);

	switchTo("HDR", true);
	switchTo("HDR", false);
	EXPECT_TRUE(waitFor([&]() { return hdrRequests.size() >= 2; }));
	EXPECT_EQ(hdrRequests, (QList<QPair<int, bool>>{ { -1, true }, { -1, false } }));

	// the replacement of GRABBER is case-sensitive: the schema already refuses other spellings
	const QJsonObject lower = session.request(QJsonObject{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "grabber" }, { "state", true } } } });
	EXPECT_EQ(lower.value("error").toString(), "Errors during specific message validation, please consult the Orvexium Log");
}

TEST_F(InputCommands, SmoothingTimeForEveryOrTheCurrentInstance)
{
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	LogLines first(QStringLiteral("SMOOTHING0"));
	LogLines other(QStringLiteral("SMOOTHING%1").arg(second->getInstanceIndex()));
	Session session;
	const auto smoothing = [&session](const char* subcommand, int time) {
		const QJsonObject reply = session.request(
			QJsonObject{ { "command", "smoothing" }, { "subcommand", subcommand }, { "time", time } });
		EXPECT_EQ(reply, successReply("smoothing", reply.value("tan").toInt()));
	};

	smoothing("all", 333);
	EXPECT_TRUE(first.waitFor("settlingTime: 333ms"));
	EXPECT_TRUE(other.waitFor("settlingTime: 333ms"));

	smoothing("single", 444);
	smoothing("all", 555);
	EXPECT_TRUE(first.waitFor("settlingTime: 555ms"));
	EXPECT_TRUE(other.waitFor("settlingTime: 555ms"));
	// the single one came before, to the current instance only
	EXPECT_TRUE(first.contains("settlingTime: 444ms"));
	EXPECT_FALSE(other.contains("settlingTime: 444ms"));
}

// The crop and the picture controls go to the USB capture wrapper, in its
// own thread; without a wrapper the commands still succeed.
TEST_F(InputCommands, CropAndControlsReachTheVideoWrapper)
{
	const QJsonObject crop{ { "command", "video-crop" },
		{ "crop", QJsonObject{ { "left", 10 }, { "right", 20 }, { "top", 30 }, { "bottom", 40 } } } };
	const QJsonObject controls{ { "command", "video-controls" },
		{ "video-controls", QJsonObject{ { "hardware_brightness", 1 }, { "hardware_contrast", 2 },
								{ "hardware_saturation", 3 }, { "hardware_hue", 4 } } } };
	{
		Session withoutWrapper;
		EXPECT_TRUE(withoutWrapper.request(crop).value("success").toBool());
		EXPECT_TRUE(withoutWrapper.request(controls).value("success").toBool());
	}

	auto helper = std::make_shared<GrabberHelper>();
	auto* wrapper = new grabbertest::TestVideoWrapper();
	helper->setGrabber(wrapper);
	const auto getter = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalGetVideoGrabber,
		GlobalSignals::getInstance(), [helper](std::shared_ptr<GrabberHelper>& answer) { answer = helper; },
		Qt::DirectConnection);
	{
		// the API object looks for the grabber when it is made
		Session session;
		EXPECT_TRUE(session.request(crop).value("success").toBool());
		EXPECT_TRUE(session.request(controls).value("success").toBool());
		// the orders were sent to the wrapper's thread before the replies
		ASSERT_TRUE(testsupport::runQueuedCalls(wrapper));

		grabbertest::TestGrabber* grabber = wrapper->grabber;
		EXPECT_EQ((QList<int>{ grabber->_cropLeft, grabber->_cropRight, grabber->_cropTop, grabber->_cropBottom }),
			(QList<int>{ 10, 20, 30, 40 }));
		EXPECT_EQ((QList<int>{ grabber->_brightness, grabber->_contrast, grabber->_saturation, grabber->_hue }),
			(QList<int>{ 1, 2, 3, 4 }));

		// the wrapper's description is the document's "grabbers"
		const QJsonObject grabbers = serverInfo(session).value("grabbers").toObject();
		EXPECT_EQ(grabbers.value("active").toString(), grabbertest::VIDEO_WRAPPER_LOG);
		EXPECT_EQ(grabbers.value("available").toArray(), QJsonArray{ "Video capturing (MF)" });
	}
	QObject::disconnect(getter);
	// released here, in its own thread, once the closed client's API object let it go
	EXPECT_TRUE(waitFor([&helper]() { return helper.use_count() == 1; }));
	helper.reset();
}

TEST_F(InputCommands, BenchmarkPingIsAnsweredWithPong)
{
	Session session;
	session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "benchmark-update" } } });
	const qsizetype from = session.mark();
	const QJsonObject reply =
		session.request(QJsonObject{ { "command", "benchmark" }, { "subcommand", "ping" }, { "status", 7 } });
	EXPECT_EQ(reply, successReply("benchmark", reply.value("tan").toInt()));

	const std::optional<QJsonObject> pong = session.waitUpdate("benchmark-update", from);
	ASSERT_TRUE(pong.has_value());
	EXPECT_EQ(pong->value("data").toObject(), (QJsonObject{ { "status", 7 }, { "message", "pong" } }));

	session.request(QJsonObject{ { "command", "benchmark" }, { "subcommand", "stop" }, { "status", -1 } });
}
