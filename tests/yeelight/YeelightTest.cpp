// The Yeelight bulb connection and driver against a fake bulb on loopback.

#include "FakeBulb.h"

#include <led-drivers/net/DriverNetYeelight.h>
#include <led-drivers/net/LocalInterfaces.h>
#include <utils/HostLookup.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>

#include <common/LedDeviceThread.h>
#include <common/TestResolver.h>
#include <common/WaitFor.h>
#include <leddevice/LedTestSupport.h>
#include <netdrivers/NetnsTest.h>
#include <netdrivers/UdpResponder.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using testsupport::waitFor;

// The lights built by hand log under this name, and the driver tests record under it too, so a
// LogRecorder on it catches the messages of both.
const QString LOGGER = QStringLiteral("LEDDEVICE_YEELIGHT");

// The light builds the command itself, and the fake bulb puts that command's id where a canned
// reply has "%ID". Without parameters the command gets an empty array.
QJsonDocument command(YeelightLight& light, const char* method, const QJsonArray& params = {})
{
	return light.buildCommand(QString::fromLatin1(method), params);
}

// ---- one bulb ------------------------------------------------------------------------------------

TEST(YeelightLight, ReplyLinesAreClassified)
{
	struct Case
	{
		const char* line;
		int state;
		// A state of 0 is a result, 1 an error and 2 a notification from the bulb. The code is the
		// bulb's own for an error it reports (-1 above all for the quota), and one of the driver's
		// for a line it cannot use: -10010 when "result" is absent or no array, as with "ok" in
		// place of ["ok"], and -10000 when the JSON is cut short.
		int code;
		const char* reason;
	};
	const Case cases[] = {
		{ R"({"id":1,"result":["ok"]})", 0, 0, "" },
		{ R"({"id":9,"error":{"code":-1,"message":"client quota exceeded"}})", 1, -1, "client quota exceeded" },
		{ R"({"id":1})", 1, -10010, "No valid result message" },
		{ R"({"id":1,"result":"ok"})", 1, -10010, "No valid result message" },
		{ "{\"id\":1,\"resu", 1, -10000, "Got invalid response" },
		{ R"({"method":"props","params":{"power":"on"}})", 2, 0, "" },
	};
	// This light is never opened: handleResponse() gets the text directly, so nothing has to
	// listen on port 1.
	YeelightLight light(Logger::getInstance(LOGGER), "127.0.0.1", 1);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.line);
		const YeelightReply reply = light.handleResponse(c.line);
		EXPECT_EQ(reply.state, c.state);
		EXPECT_EQ(reply.errorCode, c.code);
		EXPECT_EQ(reply.errorReason, QString(c.reason));
		// Only a result carries data; for errors and notifications the array has to be empty, so
		// that a caller cannot take old or partial values for an answer.
		EXPECT_EQ(reply.result, c.state == 0 ? QJsonArray{ "ok" } : QJsonArray());
	}
}

TEST(YeelightLight, TheLastReplyLineDecidesAndErrorsStopTheLight)
{
	FakeBulb bulb;
	YeelightLight light(Logger::getInstance(LOGGER), "127.0.0.1", bulb.port());
	// Without a quota wait the commands of this test follow each other at once; the wait has a
	// test of its own below.
	light.setQuotaWaitTime(0);
	ASSERT_TRUE(light.open());

	struct Case
	{
		const char* name;
		QList<QByteArray> lines;
		// The return code and the error flag are separate: 0 means accepted, -2 that the quota is
		// used up, -1 that the command failed. A quota error and a missing answer leave the light
		// usable, while an unusable reply or another error from the bulb puts it in error.
		int rc;
		bool inError;
	};
	// The two mixed cases hold the same lines in opposite order: a result followed by a quota
	// error gives -2, the reverse gives 0, so an earlier line must not settle the outcome. The
	// empty list is a reply too: the bulb finds an entry for the method and sends nothing, where a
	// method without an entry would be answered "ok".
	const Case cases[] = {
		{ "result", { R"({"id":%ID,"result":["ok"]})" }, 0, false },
		{ "notification only", { R"({"method":"props","params":{"bright":"5"}})" }, 0, false },
		{ "quota error", { R"({"id":%ID,"error":{"code":-1,"message":"quota"}})" }, -2, false },
		{ "result, then quota error", { R"({"id":%ID,"result":["ok"]})", R"({"id":%ID,"error":{"code":-1,"message":"q"}})" },
			-2, false },
		{ "quota error, then result", { R"({"id":%ID,"error":{"code":-1,"message":"q"}})", R"({"id":%ID,"result":["ok"]})" },
			0, false },
		{ "no answer", {}, -1, false },
		{ "no result", { R"({"id":%ID})" }, -1, true },
		{ "invalid JSON", { "{\"id\":" }, -1, true },
		{ "bulb error", { R"({"id":%ID,"error":{"code":-5000,"message":"general error"}})" }, -1, true },
	};
	LogRecorder log(LOGGER, Logger::ERROR);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Only "set_bright" gets the canned lines; every other method keeps the bulb's normal
		// answers, so the light can be opened again below while an error reply is still set.
		bulb.setReply("set_bright", c.lines);
		QJsonArray result;
		EXPECT_EQ(light.writeCommand(command(light, "set_bright", { 50 }), result), c.rc);
		EXPECT_EQ(light.isInError(), c.inError);
		if (c.inError)
		{
			// a light in error sends nothing until it is opened again
			const qsizetype sent = bulb.commands().size();
			EXPECT_EQ(light.writeCommand(command(light, "set_bright", { 60 }), result), -1);
			EXPECT_EQ(bulb.commands().size(), sent);
			// Opening clears the error, so the next case starts with a usable light.
			ASSERT_TRUE(light.open());
		}
	}
	EXPECT_TRUE(log.contains("Yeelight device '127.0.0.1' signals error: '(-5000) general error'"));
	EXPECT_TRUE(log.contains("Yeelight device '127.0.0.1' signals error: '(-10000) Got invalid response'"));
}

TEST(YeelightLight, ACommandInsideTheQuotaWaits)
{
	FakeBulb bulb;
	YeelightLight light(Logger::getInstance(LOGGER), "127.0.0.1", bulb.port());
	light.setQuotaWaitTime(200);
	// The wait is checked by its debug line and not by a clock, so both the light's debug level
	// and the recorder's level have to let that line through.
	light.setDebugLevel(1);
	ASSERT_TRUE(light.open());
	LogRecorder log(LOGGER, Logger::DEBUG);
	QJsonArray result;
	// the first command follows the light's creation within the quota, too
	ASSERT_EQ(light.writeCommand(command(light, "set_power", { "on" }), result), 0);
	ASSERT_EQ(light.writeCommand(command(light, "set_power", { "on" }), result), 0);
	// Only the fixed part of the line is compared, because the elapsed time after it differs from
	// run to run.
	EXPECT_TRUE(log.contains("1|      127.0.0.1| writeCommand():     : Wait 200ms, elapsedTime: "))
		<< log.lines().join('\n').toStdString();
}

// The light in music mode, its stream going to a socket of the test.
class StreamedLight : public ::testing::Test
{
protected:
	// The light writes to _client and the test reads from _peer, the two ends of one loopback
	// connection. The steps depend on each other: the server must listen before its port is known,
	// and the peer exists only once the connection has been accepted.
	void SetUp() override
	{
		ASSERT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
		_client.connectToHost(QHostAddress::LocalHost, _server.serverPort());
		ASSERT_TRUE(_client.waitForConnected(5000));
		ASSERT_TRUE(_server.waitForNewConnection(5000));
		_peer.reset(_server.nextPendingConnection());
	}

	// Music mode is set by hand, so no command connection is needed and port 1 is never used. The
	// light gets a pointer to the fixture's socket: it must be gone before the fixture is, and has
	// to leave the socket open, since the lights of later cases write to the same stream.
	std::unique_ptr<YeelightLight> makeLight()
	{
		auto light = std::make_unique<YeelightLight>(Logger::getInstance(LOGGER), "127.0.0.1", 1);
		light->setStreamSocket(&_client);
		light->setInMusicMode(true);
		return light;
	}

	// The next line that arrived on the stream, as "method params".
	QString next()
	{
		// The outcome of the wait is not looked at: after a timeout the line read is empty, next()
		// returns " []", and the caller's comparison fails with that text.
		waitFor([this]() { return _peer->canReadLine(); });
		const QJsonObject command = QJsonDocument::fromJson(_peer->readLine()).object();
		return command.value("method").toString() + " "
			+ QString::fromUtf8(QJsonDocument(command.value("params").toArray()).toJson(QJsonDocument::Compact));
	}

	QTcpServer _server;
	QTcpSocket _client;
	// Qt makes an accepted socket a child of its server. Members go in reverse order, so this one
	// is deleted first and leaves the server's children; declared before _server it would be
	// deleted twice.
	std::unique_ptr<QTcpSocket> _peer;
};

TEST_F(StreamedLight, ColoursFollowTheBrightnessRule)
{
	struct Case
	{
		const char* name;
		ColorRgb color;
		bool hsv;
		int minimum;
		bool switchOff;
		int maximum;
		double factor;
		// 0 changes smoothly and adds "smooth" and a duration to the command; 1 is sudden and
		// sends neither.
		int effect;
		const char* sent;
	};
	// Brightness is the strongest channel in percent: 153 of 255 is 60. The factor comes next and
	// the maximum caps the result, so factor 2 gives 120, sent as 100. The minimum is compared
	// before the factor: 60 is not below 40, so factor 0.5 may still send 30. Below the minimum,
	// 10 of 255 (3 %) is raised to 40, or the light goes dark when switching off is allowed. The
	// colour number is red * 65536 + green * 256 + blue, so red 153 is 10027008.
	const Case cases[] = {
		{ "black, dark below the minimum", ColorRgb(0, 0, 0), false, 1, true, 100, 1.0, 0,
			R"(set_scene ["color",1,0,"smooth",250])" },
		{ "60 %, factor 2", ColorRgb(153, 0, 0), false, 0, true, 100, 2.0, 0,
			R"(set_scene ["color",10027008,100,"smooth",50])" },
		{ "60 %, factor 0.5, minimum 40", ColorRgb(153, 0, 0), false, 40, true, 100, 0.5, 0,
			R"(set_scene ["color",10027008,30,"smooth",50])" },
		{ "below the minimum, kept at it", ColorRgb(10, 0, 0), false, 40, false, 100, 1.0, 0,
			R"(set_scene ["color",655360,40,"smooth",50])" },
		{ "maximum", ColorRgb(255, 255, 255), false, 0, true, 70, 1.0, 0, R"(set_scene ["color",16777215,70,"smooth",50])" },
		{ "sudden", ColorRgb(0, 0, 255), false, 0, true, 100, 1.0, 1, R"(set_scene ["color",255,100])" },
		{ "HSV red", ColorRgb(255, 0, 0), true, 0, true, 100, 1.0, 0, R"(set_scene ["hsv",0,100,100,"smooth",50])" },
		{ "HSV dark green", ColorRgb(0, 64, 0), true, 0, true, 100, 1.0, 0, R"(set_scene ["hsv",120,100,25,"smooth",50])" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<YeelightLight> light = makeLight();
		light->setTransitionDuration(50);
		// The extra time is added to the transition only when the light goes dark: the black case
		// sends 50 + 200 = 250, the other smooth cases 50.
		light->setExtraTimeDarkness(200);
		light->setBrightnessMin(c.minimum);
		light->setBrightnessSwitchOffMinimum(c.switchOff);
		light->setBrightnessMax(c.maximum);
		light->setBrightnessFactor(c.factor);
		light->setTransitionEffect(c.effect);
		ASSERT_TRUE(c.hsv ? light->setColorHSV(c.color) : light->setColorRGB(c.color));
		EXPECT_EQ(next(), QString(c.sent));
	}
}

// Six colours are set but three lines may arrive. A repeated colour that was sent after all would
// turn up as the next line read and break the comparison, so no waiting for silence is needed. The
// 50 in the lines is the light's own default, as makeLight() sets no duration.
TEST_F(StreamedLight, AnUnchangedColourIsNotSentAgain)
{
	std::unique_ptr<YeelightLight> light = makeLight();
	// the first black of an HSV light equals its initial colour
	ASSERT_TRUE(light->setColorHSV(ColorRgb(0, 0, 0)));
	ASSERT_TRUE(light->setColorHSV(ColorRgb(0, 0, 255)));
	ASSERT_TRUE(light->setColorHSV(ColorRgb(0, 0, 255)));
	ASSERT_TRUE(light->setColorRGB(ColorRgb(1, 2, 3)));
	ASSERT_TRUE(light->setColorRGB(ColorRgb(1, 2, 3)));
	ASSERT_TRUE(light->setColorRGB(ColorRgb(3, 2, 1)));
	EXPECT_EQ(next(), R"(set_scene ["hsv",240,100,100,"smooth",50])");
	EXPECT_EQ(next(), R"(set_scene ["color",66051,1,"smooth",50])");
	EXPECT_EQ(next(), R"(set_scene ["color",197121,1,"smooth",50])");
}

// ---- the driver ----------------------------------------------------------------------------------

class TestYeelight : public DriverNetYeelight
{
public:
	// The given list stands in for the machine's real interfaces, so the address told to a bulb
	// does not depend on where the test runs. The lambda holds a copy, which stays valid after the
	// constructor has returned.
	explicit TestYeelight(const QJsonObject& config, QList<LocalInterfaces::Interface> interfaces = {})
		: DriverNetYeelight(config)
	{
		setInterfaceSource([interfaces]() { return interfaces; });
	}
	using DriverNetYeelight::init;
	using DriverNetYeelight::write;
	bool isReady() const { return _isDeviceReady; }
	bool isInError() const { return _isDeviceInError; }
};

// One light on loopback for each port, in the order given. Keys in extra replace the defaults set
// here, as "quotaWait" does in the switch-off test. The defaults show up in the expected texts:
// "transTime" as the 40 in each smooth command, "maxRetry" as the 2 in "try 1/2".
QJsonObject driverConfig(const QList<quint16>& ports, int ledCount, const QJsonObject& extra = {})
{
	QJsonArray lights;
	for (quint16 port : ports)
		lights.append(QJsonObject{ { "host", "127.0.0.1" }, { "port", port }, { "name", QString("bulb%1").arg(port) } });
	QJsonObject config{ { "type", "yeelight" }, { "currentLedCount", ledCount }, { "lights", lights },
		{ "quotaWait", 0 }, { "colorModel", "1" }, { "transTime", 40 }, { "maxRetry", 2 } };
	for (auto it = extra.begin(); it != extra.end(); ++it)
		config[it.key()] = it.value();
	return config;
}

TEST(YeelightDriver, InitChecksTheLights)
{
	LogRecorder log(LOGGER, Logger::INFO);
	{
		// init() only checks the configuration, so ports on which nothing listens will do here.
		// Too few lights for the LEDs is an error and turns the device off; too many is only
		// reported.
		const QJsonObject config = driverConfig({ 1, 2 }, 3);
		TestYeelight driver(config);
		EXPECT_FALSE(driver.init(config));
		EXPECT_TRUE(log.contains("Device 'yeelight' is disabled due to an error: 'Not enough Yeelights [2] for "
								 "configured LEDs [3] found!'"));
	}
	{
		QJsonObject config = driverConfig({ 1, 2, 3 }, 2, { { "refreshTime", 40 } });
		TestYeelight driver(config);
		EXPECT_TRUE(driver.init(config));
		EXPECT_TRUE(log.contains("More Yeelights defined [3] than configured LEDs [2]."));
		EXPECT_TRUE(log.contains("Yeelights do not require setting refresh time. Refresh time is ignored."));
		EXPECT_EQ(driver.getRefreshTime(), 0);
	}
	// (discovery searches over SSDP: NetnsYeelight)
}

TEST(YeelightDriver, FramesGoOverTheMusicModeStream)
{
	FakeBulb bulb;
	// no interface qualifies here: the bulb is told the command connection's own address
	TestYeelight driver(driverConfig({ bulb.port() }, 1));
	driver.start();
	ASSERT_TRUE(driver.isReady());
	EXPECT_EQ(bulb.commands(), QStringList({ R"(get_prop ["power","bright","ct","rgb","hue","sat","color_mode","flowing","delayoff","music_on","name","bg_power","bg_flowing","bg_ct","bg_bright","bg_hue","bg_sat","bg_rgb","nl_br","active_mode"])",
								   "set_music [0]", R"(set_power ["on","smooth",5000,2])" }));

	// the first frame asks for music mode; colours then stream without replies
	ASSERT_EQ(driver.write({ ColorRgb(255, 0, 0) }), 0);
	const QStringList music = bulb.commandsOf("set_music");
	// The first "set_music" is the [0] sent at the start, the second the request made for this
	// frame. Its port is picked at run time, so only the text before it is compared.
	ASSERT_EQ(music.size(), 2);
	EXPECT_TRUE(music[1].startsWith(R"(set_music [1,"127.0.0.1",)")) << music[1].toStdString();
	ASSERT_TRUE(bulb.waitForStreamed(1));
	// This repeats the colour just shown and must not reach the stream: three frames are written,
	// two lines are expected.
	ASSERT_EQ(driver.write({ ColorRgb(255, 0, 0) }), 0);
	ASSERT_EQ(driver.write({ ColorRgb(0, 255, 0) }), 0);
	ASSERT_TRUE(bulb.waitForStreamed(2));
	EXPECT_EQ(bulb.streamed(), QStringList({ R"(set_scene ["color",16711680,100,"smooth",40])",
								   R"(set_scene ["color",65280,100,"smooth",40])" }));
	EXPECT_EQ(bulb.commands().size(), 4) << "nothing more on the command connection";

	// the bulb leaves music mode: the driver asks again on a later frame
	bulb.closeStream();
	int green = 0;
	// The driver may notice the closed stream only on a later write, so frames are written until
	// it asks again. Each needs a new colour, as an unchanged one is not sent: the counter gives
	// green 11, 12 and so on, staying between 10 and 209.
	ASSERT_TRUE(waitFor([&]() {
		driver.write({ ColorRgb(0, uint8_t(++green % 200 + 10), 0) });
		return bulb.commandsOf("set_music").size() == 3;
	}));
	// A frame of the loop may still arrive after this one was written: the
	// frame is awaited as the last one streamed, not by count.
	const auto lastStreamedIs = [&](const QString& line) {
		return waitFor([&]() {
			const QStringList streamed = bulb.streamed();
			return !streamed.isEmpty() && streamed.last() == line;
		});
	};
	ASSERT_EQ(driver.write({ ColorRgb(1, 2, 3) }), 0);
	ASSERT_TRUE(lastStreamedIs(R"(set_scene ["color",66051,1,"smooth",40])")) << bulb.streamed().join('\n').toStdString();

	// a stranger connecting first is turned away; the bulb's connection is taken
	bulb.setConnectBack(true, true);
	bulb.closeStream();
	ASSERT_TRUE(waitFor([&]() {
		driver.write({ ColorRgb(0, 0, uint8_t(++green % 200 + 10)) });
		return bulb.commandsOf("set_music").size() == 4;
	}));
	EXPECT_TRUE(waitFor([&]() { return bulb.intruderClosed(); }));
	ASSERT_EQ(driver.write({ ColorRgb(9, 9, 9) }), 0);
	// The percentage is cut down, not rounded: 9 of 255 is 3.5 %, sent as 3.
	EXPECT_TRUE(lastStreamedIs(R"(set_scene ["color",592137,3,"smooth",40])")) << bulb.streamed().join('\n').toStdString();

	// switched off: black on the stream, music mode off, power off
	driver.stop();
	// The first "set_power" switched the bulb on at the start, so the second is the one from
	// stop().
	ASSERT_TRUE(bulb.waitForCommands("set_power", 2));
	EXPECT_EQ(bulb.commandsOf("set_power").last(), R"(set_power ["off","smooth",1000,2])");
	EXPECT_EQ(bulb.commandsOf("set_music").last(), "set_music [0]");
	// The stream is a connection of its own: its black may come after the commands.
	EXPECT_TRUE(lastStreamedIs(R"(set_scene ["color",1,0,"smooth",40])")) << bulb.streamed().join('\n').toStdString();
}

TEST(YeelightDriver, AllLightsInErrorStopTheDeviceAndRetry)
{
	FakeBulb bulb;
	// The bulb still answers "set_music" with "ok" but opens no stream. The command connection
	// keeps working, which is why the device can start at first and become ready again after the
	// retry.
	bulb.setConnectBack(false);
	LogRecorder log(LOGGER, Logger::INFO);
	TestYeelight driver(driverConfig({ bulb.port() }, 1));
	driver.start();
	ASSERT_TRUE(driver.isReady());

	// the bulb never connects back: that light is in error, and with it every light
	EXPECT_EQ(driver.write({ ColorRgb(255, 0, 0) }), 0);
	EXPECT_TRUE(log.contains("Yeelight device '127.0.0.1' signals error: 'Failed to get stream socket'"));
	// The first write returns 0 although its light fails during it; the next write finds no light
	// left without an error, stops the device and returns -1.
	EXPECT_EQ(driver.write({ ColorRgb(255, 0, 0) }), -1);
	EXPECT_TRUE(driver.isInError());
	EXPECT_TRUE(log.contains("All Yeelights in error - stopping device!"));
	EXPECT_TRUE(waitFor([&]() { return log.contains("The LED device is not ready... trying to reconnect (try 1/2)."); }));
	EXPECT_TRUE(waitFor([&]() { return driver.isReady(); }));
	driver.stop();
}

TEST(YeelightDriver, TheSavedStateIsRestored)
{
	FakeBulb bulb;
	QJsonArray properties = FakeBulb::defaultProperties();
	// Places 0, 1 and 3 of the list are power, brightness and colour, here off, 50 % and blue
	// (255).
	properties[0] = "off";
	properties[1] = "50";
	properties[3] = "255";
	bulb.setProperties(properties);
	TestYeelight driver(driverConfig({ bulb.port() }, 1, { { "restoreOriginalState", true } }));
	driver.start();
	ASSERT_TRUE(driver.isReady());
	driver.stop();
	ASSERT_TRUE(bulb.waitForCommands("set_power", 2));
	// Putting the colour back with "set_scene" switches the bulb on, so a bulb that was off before
	// needs the "set_power" off after it, as the last command.
	EXPECT_TRUE(bulb.commands().contains(R"(set_scene ["color",255,50])")) << bulb.commands().join('\n').toStdString();
	EXPECT_EQ(bulb.commandsOf("set_power").last(), R"(set_power ["off","smooth",1000,2])");
}

// A switch-off spaces the commands of each bulb by the bulb's quota, as a
// bulb that keeps to its quota wants them, and the bulbs are put back side by
// side, not one after the other.
TEST(YeelightDriver, ASwitchOffSpacesEachBulbsCommandsByItsQuota)
{
	constexpr int QUOTA = 1000;
	// arrival at the bulb may lag its sending by this much on a loaded machine
	constexpr int LAG = 300;
	FakeBulb first;
	FakeBulb second;
	QJsonArray properties = FakeBulb::defaultProperties();
	properties[0] = "off";
	first.setProperties(properties);
	second.setProperties(properties);
	TestYeelight driver(
		driverConfig({ first.port(), second.port() }, 2, { { "restoreOriginalState", true }, { "quotaWait", QUOTA } }));
	driver.start();
	ASSERT_TRUE(driver.isReady());
	// The commands of the start are counted here and left out below, so only those of the
	// switch-off are measured. No frame is written, so no bulb has a stream and the restore goes
	// over the command connection, where the bulb notes its times.
	const qsizetype before[] = { first.commands().size(), second.commands().size() };
	driver.stop();

	qint64 earliest = std::numeric_limits<qint64>::max();
	qint64 latest = 0;
	int index = 0;
	for (FakeBulb* bulb : { &first, &second })
	{
		const QList<qint64> times = bulb->commandTimes().mid(before[index]);
		// The index moves on only here, after its first use in the line above, so both lists start
		// at the same command.
		const QStringList restore = bulb->commands().mid(before[index++]);
		// its colour back, out of music mode, off again
		ASSERT_EQ(restore.size(), 3) << restore.join('\n').toStdString();
		EXPECT_EQ(restore.last(), R"(set_power ["off","smooth",1000,2])");
		// With a quota of 1000 ms and 300 ms of lag allowed, commands of one bulb must arrive at
		// least 700 ms apart.
		for (qsizetype i = 1; i < times.size(); ++i)
			EXPECT_GE(times[i] - times[i - 1], QUOTA - LAG) << restore.join('\n').toStdString();
		// The times of both bulbs come from one steady clock and can be compared. Side by side,
		// three commands for each bulb span about two quotas, 2000 ms, well inside the limit of
		// 4000 ms.
		earliest = std::min(earliest, times.first());
		latest = std::max(latest, times.last());
	}
	// one after the other, the six commands would span five quotas
	EXPECT_LT(latest - earliest, 4 * QUOTA);
}

// At the program's end the bulbs are put back together: bulbs that answer
// late are all back within the time the end gives, and none shows black
// first. The end is for good in a process: the scenario runs in a child
// process.
TEST(YeelightDriverDeathTest, AtTheEndEveryBulbIsPutBackWithoutBlack)
{
	// In this style the child starts the test program anew and runs this test up to the scenario,
	// so it does not inherit the state of threads already running in the parent.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto scenario = []() {
		int failures = 0;
		// Failed expectations in the child would not reach the parent's results. The scenario
		// therefore counts its own failures, prints them to stderr, which the parent shows when
		// the test fails, and reports the sum through its exit code.
		const auto check = [&failures](bool condition, const std::string& what) {
			if (!condition)
			{
				std::fprintf(stderr, "check failed: %s\n", what.c_str());
				++failures;
			}
		};

		constexpr int BULBS = 8;
		std::vector<std::unique_ptr<FakeBulb>> bulbs;
		QList<quint16> ports;
		for (int i = 0; i < BULBS; ++i)
		{
			bulbs.push_back(std::make_unique<FakeBulb>());
			// off before, each with a colour and brightness of its own
			QJsonArray properties = FakeBulb::defaultProperties();
			properties[0] = "off";
			// Values that differ show that each bulb gets its own state back and not a
			// neighbour's: bulb 3 has brightness 13 and colour 1003.
			properties[1] = QString::number(10 + i);
			properties[3] = QString::number(1000 + i);
			bulbs.back()->setProperties(properties);
			ports.append(bulbs.back()->port());
		}
		testsupport::LedDeviceThread device(
			new TestYeelight(driverConfig(ports, BULBS, { { "restoreOriginalState", true } })),
			testsupport::LedDeviceThread::End::AsInstances);
		check(testsupport::waitFor([&]() { return device.enabled(); }), "the device is on");
		device.send(std::vector<ColorRgb>(BULBS, ColorRgb(200, 40, 40)));
		for (const auto& bulb : bulbs)
		{
			// The replies are slowed only once the bulb has its frame, so the delay falls on the
			// switch-off and not on the start. One bulb after the other, a single answered command
			// each would already take 8 * 300 = 2400 ms.
			check(bulb->waitForStreamed(1), "the frame reaches the bulb");
			bulb->setReplyDelay(300);
		}

		// The end is signalled before the device is released, so that its switch-off runs as the
		// one at the program's end.
		LedDevice::signalTerminateTriggered();
		check(device.release(testsupport::kWaitMs), "the device's thread ends");
		for (int i = 0; i < BULBS; ++i)
		{
			const QStringList streamed = bulbs[size_t(i)]->streamed();
			// The bulbs are in music mode, so the colour comes back over the stream and is looked
			// for there, in the sudden form without a duration.
			check(streamed.contains(QString(R"(set_scene ["color",%1,%2])").arg(1000 + i).arg(10 + i)),
				"bulb " + std::to_string(i) + " gets its colour back: " + streamed.join(" | ").toStdString());
			// Black is sent as colour 1 with brightness 0. The comma after the 1 keeps the
			// restored colours, 1000 and up, from matching.
			check(!streamed.join("|").contains(R"(set_scene ["color",1,0)"), "no black frame on bulb " + std::to_string(i));
			const QStringList power = bulbs[size_t(i)]->commandsOf("set_power");
			check(!power.isEmpty() && power.last() == R"(set_power ["off","smooth",1000,2])",
				"bulb " + std::to_string(i) + " is off again: " + power.join(" | ").toStdString());
		}

		std::fprintf(stderr, failures == 0 ? "scenario passed\n" : "scenario failed\n");
		std::fflush(stderr);
		// _Exit() ends the child at once, without destructors or exit handlers, so clearing up
		// cannot hang or change the code. The parent expects both code 0 and the text "scenario
		// passed".
		std::_Exit(failures == 0 ? 0 : 1);
	};
	EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "scenario passed");
}

TEST(YeelightDriver, TheMusicModeAddressComesFromTheInterfaces)
{
	using LocalInterfaces::Interface;
	const Interface physical{ "eth0", true, true, true, true,
		{ QHostAddress("fe80::1"), QHostAddress("127.0.0.1"), QHostAddress("192.0.2.10"), QHostAddress("192.0.2.11") } };
	const Interface wifi{ "wlan0", true, true, true, true, { QHostAddress("192.0.2.20") } };
	// This one and the next two each have a flag false that is true for eth0 and wlan0, and each
	// drops out for it although it has an IPv4 address. The last interface has its flags true but
	// only an IPv6 address.
	const Interface bridge{ "br0", true, true, true, false, { QHostAddress("192.0.2.30") } };
	const Interface down{ "eth1", true, false, false, true, { QHostAddress("192.0.2.40") } };
	const Interface other{ "ppp0", false, true, true, true, { QHostAddress("192.0.2.50") } };
	const Interface onlyV6{ "eth2", true, true, true, true, { QHostAddress("2001:db8::1") } };

	struct Case
	{
		QList<Interface> interfaces;
		const char* address;
	};
	// When eth0 and wlan0 both qualify, the address of wlan0 is chosen although it comes second in
	// the list.
	const Case cases[] = {
		{ { physical }, "192.0.2.10" },
		{ { physical, wifi, bridge, down, other, onlyV6 }, "192.0.2.20" },
		{ { bridge, down, other, onlyV6 }, "" },
		{ {}, "" },
	};
	for (const Case& c : cases)
		EXPECT_EQ(LocalInterfaces::musicModeAddress(c.interfaces).toString(), QString(c.address));

	// the bulb is told the chosen address
	FakeBulb bulb;
	TestYeelight driver(driverConfig({ bulb.port() }, 1), { physical });
	driver.start();
	ASSERT_TRUE(driver.isReady());
	// The result is not checked: the fake bulb does not connect to an address outside loopback, so
	// no stream comes about. The test needs only the request.
	driver.write({ ColorRgb(1, 1, 1) });
	ASSERT_TRUE(bulb.waitForCommands("set_music", 2));
	EXPECT_TRUE(bulb.commandsOf("set_music")[1].startsWith(R"(set_music [1,"192.0.2.10",)"));
}

} // namespace

// ---- SSDP search, by multicast: only inside the test's own network namespace ---------------------

class NetnsYeelight : public nettest::InTestNamespace
{
};

TEST_F(NetnsYeelight, DiscoveryListsEachBulbOnce)
{
	nettest::UdpResponder bulbs(nettest::UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 1982));
	ASSERT_TRUE(bulbs.isOpen());
	// a bulb answers twice, the second time with its new state; the last answer is no bulb
	const auto answer = [](const QByteArray& location, const QByteArray& power) {
		return "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nDate: \r\nExt: \r\nLocation: " + location
			   + "\r\nServer: POSIX UPnP/1.0 YGLC/1\r\nid: 0x000000000015243f\r\nmodel: color\r\npower: " + power
			   + "\r\nname: desk\r\n\r\n";
	};
	// The first two share a location and count as one bulb. The third has an http location, which
	// is what rules it out, as its model and other headers are the same.
	const std::vector<QByteArray> answers = { answer("yeelight://127.0.0.1:55443", "off"),
		answer("yeelight://127.0.0.1:55443", "on"), answer("http://127.0.0.1:80/description.xml", "on") };
	// The script holds a reference to the answers, so the vector has to exist whenever a search
	// runs.
	bulbs.setScript([&answers](const QByteArray& request) {
		return request.startsWith("M-SEARCH") ? answers : std::vector<QByteArray>();
	});

	const QJsonObject result = DriverNetYeelight(driverConfig({}, 1)).discover(QJsonObject());
	ASSERT_EQ(bulbs.received().size(), 1u);
	EXPECT_TRUE(bulbs.received()[0].contains("\r\nHOST: 239.255.255.250:1982\r\n"));
	EXPECT_TRUE(bulbs.received()[0].contains("\r\nST: wifi_bulb\r\n"));
	const QJsonArray devices = result["devices"].toArray();
	ASSERT_EQ(devices.size(), 1) << QJsonDocument(result).toJson().toStdString();
	const QJsonObject bulb = devices[0].toObject();
	EXPECT_EQ(bulb["id"].toString(), "yeelight://127.0.0.1:55443");
	EXPECT_EQ(bulb["ip"].toString(), "127.0.0.1");
	EXPECT_EQ(bulb["port"].toInt(), 55443);
	EXPECT_EQ(bulb["other"].toObject()["power"].toString(), "on") << "the later answer";
	EXPECT_EQ(bulb["other"].toObject()["model"].toString(), "color");

	// nothing but other devices answering: no bulb
	bulbs.setScript([&answers](const QByteArray&) { return std::vector<QByteArray>{ answers[2] }; });
	// A search without a bulb still gives the device type and an empty list, not an empty object.
	EXPECT_EQ(DriverNetYeelight(driverConfig({}, 1)).discover(QJsonObject()),
		(QJsonObject{ { "ledDeviceType", "yeelight" }, { "devices", QJsonArray() } }));
}

// Two bulbs answer 0.3 s apart and their names never come (the test's own
// name server is silent): both are listed, without a name, before the
// search's request is due; looked up one after the other the names would
// have taken 10 s each. Runs in the ctest entry yeelight_netns.
TEST_F(NetnsYeelight, BulbsWhoseNamesDoNotComeAreListedInTime)
{
	if (!testsupport::TestResolver::available())
		GTEST_SKIP() << "needs the namespace's own name server: runs in the ctest entry yeelight_netns only";
	// Lookups left over from earlier tests have to end before the test's own name server takes
	// over, or they could mix with those of this search.
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, 30000));
	testsupport::TestResolver resolver;

	nettest::UdpResponder bulbs(nettest::UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 1982));
	ASSERT_TRUE(bulbs.isOpen());
	// bulbs at addresses the hosts file does not name
	const auto answer = [](const QByteArray& host) {
		return "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nLocation: yeelight://" + host
			   + ":55443\r\nServer: POSIX UPnP/1.0 YGLC/1\r\nmodel: color\r\n\r\n";
	};
	bulbs.setScript([&answer](const QByteArray& request) {
		return request.startsWith("M-SEARCH") ? std::vector<QByteArray>{ answer("127.0.0.2"), answer("127.0.0.3") }
											  : std::vector<QByteArray>();
	});
	bulbs.setPace(200, 300);

	constexpr int kDeadlineMs = 2500;
	QElapsedTimer clock;
	clock.start();
	QJsonObject result;
	{
		// The stop flag stays false, so only the deadline can bound the search. The braces end the
		// scope with the search, before the checks.
		const JobStop::Scope job(std::make_shared<std::atomic<bool>>(false), QDeadlineTimer(kDeadlineMs));
		result = DriverNetYeelight(driverConfig({}, 1)).discover(QJsonObject());
	}
	EXPECT_LT(clock.elapsed(), kDeadlineMs) << "the search ended after its request's bound";

	QStringList listed;
	for (const QJsonValue& bulb : result["devices"].toArray())
	{
		listed.append(bulb.toObject()["ip"].toString());
		// A name that did not come leaves the key out altogether; an empty text under it would
		// fail here.
		EXPECT_FALSE(bulb.toObject().contains("hostname"));
	}
	// The order of the bulbs in the result is not part of the check.
	listed.sort();
	EXPECT_EQ(listed, (QStringList{ "127.0.0.2", "127.0.0.3" })) << QJsonDocument(result).toJson().toStdString();
	// Without this check the test would also pass if no name had been looked up at all.
	EXPECT_GT(resolver.questions(), 0) << "the names were not asked of the name server";
}
