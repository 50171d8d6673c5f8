// The LED colour stream and the live picture stream: the stream timer's
// period, the colours of every LED in the messages, a stream started by a
// subscription alone, the admin right for pictures, their spacing on the
// clock with the newest picture always winning, and a stop that drops the
// waiting picture.

#include "ControlTestSupport.h"

#include <common/TestClock.h>
#include <json-utils/MessageText.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <thread>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

QJsonObject ledcolors(const char* subcommand, int interval = 0)
{
	QJsonObject request{ { "command", "ledcolors" }, { "subcommand", subcommand } };
	if (interval > 0)
		request["interval"] = interval;
	return request;
}

// A picture whose every pixel carries its number.
Image<ColorRgb> numbered(int width, int height, uint8_t number)
{
	Image<ColorRgb> picture(width, height);
	std::fill_n(picture.rawData(), picture.size(), number);
	return picture;
}

// The pictures one in-process client received, with the (test) time of each.
struct Received
{
	int number;
	int width;
	int64_t at;
};

class Streams : public ::testing::Test
{
protected:
	void SetUp() override { clearInputs(zero); }
	void TearDown() override { clearInputs(zero); }

	// Logs the client in and watches the pictures it is sent.
	void watchPictures(Client& client, QList<Received>& received)
	{
		ASSERT_TRUE(client.request(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" },
									   { "password", kInitialPassword } })
						.value("success")
						.toBool());
		QObject::connect(&client.api, &OrvexAPI::SignalCallbackBinaryImageMessage, &client.api,
			[&received](const Image<ColorRgb>& picture) {
				received.append({ picture.rawData()[0], static_cast<int>(picture.width()), UptimeClock::now() });
			});
	}

	// The instance announces a picture, as it does for the one it maps to the LEDs.
	void announce(const Image<ColorRgb>& picture) { emit zero->SignalInstanceImageUpdated(picture); }

	OrvexiumInstance* zero = Environment::instance(0).get();
};

} // namespace

// Read on the client's own timer: the period of the stream, restarted only
// when it changes.
TEST_F(Streams, LedStreamPeriod)
{
	Client client;
	auto* timer = client.api.findChild<QTimer*>();
	ASSERT_NE(timer, nullptr);

	const QJsonObject started = client.request(ledcolors("ledstream-start"));
	EXPECT_EQ(started, successReply("ledcolors-ledstream-start", 0));
	EXPECT_TRUE(timer->isActive());
	EXPECT_EQ(timer->interval(), 100);

	client.request(ledcolors("ledstream-start", 200));
	EXPECT_TRUE(timer->isActive());
	EXPECT_EQ(timer->interval(), 200);

	// the same period again leaves the running timer alone: its remaining
	// time goes on falling instead of starting over
	ASSERT_TRUE(waitFor([timer]() { return timer->remainingTime() < 190; }));
	const int remaining = timer->remainingTime();
	client.request(ledcolors("ledstream-start", 200));
	EXPECT_TRUE(timer->isActive());
	EXPECT_LE(timer->remainingTime(), remaining);

	// an interval below 50 is refused before the handler sees it
	EXPECT_EQ(client.request(ledcolors("ledstream-start", 49)).value("error").toString(),
		"Errors during specific message validation, please consult the Orvexium Log");

	EXPECT_EQ(client.request(ledcolors("ledstream-stop")), successReply("ledcolors-ledstream-stop", 0));
	EXPECT_FALSE(timer->isActive());
	// "testled" changes nothing but is answered
	EXPECT_EQ(client.request(ledcolors("testled")), successReply("ledcolors-testled", 0));
	EXPECT_FALSE(timer->isActive());
}

TEST_F(Streams, LedStreamCarriesEveryLed)
{
	Session session;
	session.request(QJsonObject{ { "command", "color" }, { "color", QJsonArray{ 255, 0, 0 } }, { "priority", 50 } });
	const qsizetype from = session.mark();
	const QJsonObject started = session.request(ledcolors("ledstream-start", 50));
	const int tan = started.value("tan").toInt();
	EXPECT_EQ(started, successReply("ledcolors-ledstream-start", tan));

	const QJsonArray red{ 255, 0, 0, 255, 0, 0, 255, 0, 0 };
	const std::optional<QJsonObject> update = session.waitMessage(
		[&red](const QJsonObject& m) {
			return m.value("command").toString() == "ledcolors-ledstream-update"
				&& m.value("result").toObject().value("leds").toArray() == red;
		},
		from);
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(*update, (QJsonObject{ { "success", true }, { "command", "ledcolors-ledstream-update" }, { "tan", tan },
						   { "result", QJsonObject{ { "leds", red } } } }));

	const QJsonObject stopped = session.request(ledcolors("ledstream-stop"));
	EXPECT_EQ(stopped, successReply("ledcolors-ledstream-stop", stopped.value("tan").toInt()));
	const qsizetype afterStop = session.mark();
	session.request(QJsonObject{ { "command", "help" } });
	EXPECT_TRUE(session.received("ledcolors-ledstream-update", afterStop).isEmpty());
}

// Subscribed through "serverinfo" without "ledstream-start", the stream
// starts with the first colours, and its messages carry only the colours.
TEST_F(Streams, LedStreamFromTheSubscriptionAlone)
{
	Session session;
	session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "leds-colors" } } });
	const qsizetype from = session.mark();
	session.request(QJsonObject{ { "command", "color" }, { "color", QJsonArray{ 0, 0, 255 } }, { "priority", 50 } });

	const QJsonArray blue{ 0, 0, 255, 0, 0, 255, 0, 0, 255 };
	const std::optional<QJsonObject> update = session.waitMessage(
		[&blue](const QJsonObject& m) { return m.value("result").toObject().value("leds").toArray() == blue; }, from);
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(update->keys(), QStringList{ "result" });
	session.request(ledcolors("ledstream-stop"));
}

// The stream's messages as lines already written (what the TCP and
// WebSocket transports take) are byte for byte the same messages as objects
// written by the message writer (what the other transports take): with only
// the colours before "ledstream-start", after it, and after a new start
// under another tan.
TEST_F(Streams, LedStreamLinesAreTheMessagesText)
{
	std::vector<ColorRgb> everyValue;
	for (int i = 0; i < 256; ++i)
		everyValue.emplace_back(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7));
	const std::vector<std::vector<ColorRgb>> lists = {
		{},
		{ ColorRgb(0, 0, 0) },
		{ ColorRgb(255, 255, 255) },
		{ ColorRgb(0, 255, 0), ColorRgb(255, 0, 255) },
		{ ColorRgb(9, 10, 99), ColorRgb(100, 199, 200), ColorRgb(1, 254, 50) },
		everyValue,
		std::vector<ColorRgb>(1000, ColorRgb(255, 100, 0)),
	};

	Client asLines;
	Client asObjects;
	QList<QByteArray> lines;
	QObject::connect(&asLines.api, &OrvexAPI::SignalCallbackJsonLine, &asLines.api,
		[&lines](const QByteArray& line) { lines.append(line); });
	const auto compareEveryList = [&]() {
		for (const std::vector<ColorRgb>& list : lists)
		{
			SCOPED_TRACE(list.size());
			lines.clear();
			const qsizetype before = asObjects.messages.size();
			asLines.api.streamLedcolorsUpdate(list);
			asObjects.api.streamLedcolorsUpdate(list);
			ASSERT_EQ(lines.size(), 1);
			ASSERT_EQ(asObjects.messages.size(), before + 1);
			EXPECT_EQ(lines.first().toStdString(), (JsonUtils::messageText(asObjects.messages.last()) + "\n").toStdString());
		}
	};

	compareEveryList();
	for (const int tan : { 7, 123456 })
	{
		SCOPED_TRACE(tan);
		QJsonObject start = ledcolors("ledstream-start");
		start["tan"] = tan;
		ASSERT_EQ(asLines.request(start), successReply("ledcolors-ledstream-start", tan));
		ASSERT_EQ(asObjects.request(start), successReply("ledcolors-ledstream-start", tan));
		compareEveryList();
	}
	EXPECT_TRUE(lines.first().startsWith(R"({"success":true,"command":"ledcolors-ledstream-update","tan":123456,)"));
	// with the line taken, the API sends no object of the stream besides
	for (const QJsonObject& message : asLines.messages)
		EXPECT_FALSE(message.contains("result")) << QJsonDocument(message).toJson().toStdString();

	asLines.request(ledcolors("ledstream-stop"));
	asObjects.request(ledcolors("ledstream-stop"));
}

TEST_F(Streams, PicturesNeedTheAdminRight)
{
	Client plain;
	QList<Received> plainPictures;
	QObject::connect(&plain.api, &OrvexAPI::SignalCallbackBinaryImageMessage, &plain.api,
		[&plainPictures](const Image<ColorRgb>& picture) {
			plainPictures.append({ picture.rawData()[0], static_cast<int>(picture.width()), 0 });
		});
	const QJsonObject refused = plain.request(ledcolors("imagestream-start"));
	EXPECT_EQ(refused, errorReply("No Authorization", "ledcolors", 0));

	Client admin;
	QList<Received> adminPictures;
	watchPictures(admin, adminPictures);
	EXPECT_EQ(admin.request(ledcolors("imagestream-start")), successReply("ledcolors-imagestream-start", 0));

	announce(numbered(64, 36, 7));
	ASSERT_TRUE(waitFor([&]() { return !adminPictures.isEmpty(); }));
	EXPECT_EQ(adminPictures.first().number, 7);
	// both clients live in this thread: the admin's picture came after anything the other could get
	EXPECT_TRUE(plainPictures.isEmpty());
}

// Pictures that come every 10 ms leave at least 30 ms apart up to 1280
// pixels wide and 60 ms wider ones; an older one never follows a newer one,
// and the newest arrives even when no other follows it.
TEST_F(Streams, PicturesAreSpacedAndTheNewestWins)
{
	for (const int width : { 1280, 1920 })
	{
		SCOPED_TRACE(width);
		const int64_t spacing = (width > 1280) ? 60 : 30;
		testsupport::TestClock clock;
		Client admin;
		QList<Received> pictures;
		watchPictures(admin, pictures);
		admin.request(ledcolors("imagestream-start"));

		const int count = 20;
		for (int number = 1; number <= count; ++number)
		{
			announce(numbered(width, width * 9 / 16, static_cast<uint8_t>(number)));
			ASSERT_TRUE(testsupport::runQueuedCalls(&admin.api));
			clock.advance(10);
		}
		clock.advance(spacing);
		ASSERT_TRUE(waitFor([&]() { return !pictures.isEmpty() && pictures.last().number == count; }));

		EXPECT_GE(pictures.size(), 3);
		for (qsizetype i = 1; i < pictures.size(); ++i)
		{
			EXPECT_GE(pictures[i].at - pictures[i - 1].at, spacing) << "picture " << pictures[i].number;
			EXPECT_GT(pictures[i].number, pictures[i - 1].number);
			EXPECT_EQ(pictures[i].width, width);
		}
	}
}

TEST_F(Streams, StoppingDropsTheWaitingPicture)
{
	testsupport::TestClock clock;
	Client admin;
	QList<Received> pictures;
	watchPictures(admin, pictures);
	admin.request(ledcolors("imagestream-start"));

	announce(numbered(64, 36, 1));
	ASSERT_TRUE(waitFor([&]() { return pictures.size() == 1; }));
	// too early: it waits
	announce(numbered(64, 36, 2));
	ASSERT_TRUE(testsupport::runQueuedCalls(&admin.api));
	EXPECT_EQ(admin.request(ledcolors("imagestream-stop")), successReply("ledcolors-imagestream-stop", 0));

	clock.advance(100);
	admin.request(ledcolors("imagestream-start"));
	announce(numbered(64, 36, 3));
	ASSERT_TRUE(waitFor([&]() { return pictures.size() >= 2; }));
	EXPECT_EQ(pictures[1].number, 3);
}

// Colours and a picture the instance sent from its thread just before both
// streams stopped arrive after the stops: they neither start the colour
// stream again nor go out as a picture.
TEST_F(Streams, WhatTheInstanceSentBeforeTheStopsEndsWithThem)
{
	Client admin;
	QList<Received> pictures;
	watchPictures(admin, pictures);
	admin.request(ledcolors("imagestream-start"));
	admin.request(ledcolors("ledstream-start"));
	// the colours the start asked for come and go first
	ASSERT_TRUE(testsupport::runQueuedCalls(&admin.api));

	// sent from another thread, so they wait in this thread's queue
	std::thread([this]() {
		emit zero->SignalRawColorsChanged(std::vector<ColorRgb>(3, ColorRgb(1, 2, 3)));
		emit zero->SignalInstanceImageUpdated(numbered(64, 36, 9));
	}).join();
	EXPECT_EQ(admin.request(ledcolors("imagestream-stop")), successReply("ledcolors-imagestream-stop", 0));
	EXPECT_EQ(admin.request(ledcolors("ledstream-stop")), successReply("ledcolors-ledstream-stop", 0));

	// the waiting deliveries, and whatever they would queue in turn
	ASSERT_TRUE(testsupport::runQueuedCalls(&admin.api));
	ASSERT_TRUE(testsupport::runQueuedCalls(&admin.api));
	EXPECT_TRUE(pictures.isEmpty()) << "a picture went out after the stop";
	for (const QTimer* timer : admin.api.findChildren<QTimer*>())
		EXPECT_FALSE(timer->isActive()) << "a stream's timer runs after the stop";
}
