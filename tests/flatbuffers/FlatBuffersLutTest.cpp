// The server's HDR treatment of network pictures with a test LUT whose
// tables map every input to one colour each (table 0 RGB with tone mapping,
// 1 YUV with tone mapping, 2 YUV without): which table a picture goes
// through, the NV12 geometry checks, pictures without a LUT, the user's LUT
// name and a table sent in memory.

#include "FlatTestSupport.h"

#include <common/TestClock.h>
#include <json-utils/LogCapture.h>

#include <QThread>

#include <memory>

using namespace flattest;

namespace {

const ColorRgb kTable0 = kLutColours[0];
const ColorRgb kTable1 = kLutColours[1];
const ColorRgb kTable2 = kLutColours[2];
// The test LUT gives each table one fixed colour, so a picture that still shows this colour went
// through no table.
const ColorRgb kPixel(200, 100, 50);

class FlatBuffersLutTest : public FlatServerTest
{
protected:
	// Sends one request and returns the picture it produced, if any; the
	// reply is kept in lastReply.
	std::optional<HubRecorder::Picture> send(FlatClient& c, const QByteArray& request)
	{
		// A new recorder for each request, so a picture left over from an earlier call cannot be
		// taken for the result of this one.
		HubRecorder hub;
		c.send(request);
		// The recorder is read only after the reply has come. Without that wait a picture still on
		// its way would look like a refused one.
		lastReply = c.nextReply();
		// gtest's ASSERT macros need a void function, so a missing reply is only recorded here and
		// the test goes on. Callers that dereference lastReply must check it first.
		EXPECT_TRUE(lastReply);
		if (hub.pictures.empty())
			return std::nullopt;
		return hub.pictures.back();
	}

	// Holds the reply of the latest send() only; each call overwrites it.
	std::optional<Reply> lastReply;

	// Emits the table from a thread of its own, as the calibrator does: the
	// handler runs in the server's (this) thread while the sender waits.
	void sendLutFromAnotherThread(MemoryBuffer<uint8_t>* lut)
	{
		// The lambda captures the bare pointer, so the buffer must live until the thread is done.
		// It does, because this method returns only after the thread has ended.
		std::unique_ptr<QThread> sender(QThread::create([lut] { emit GlobalSignals::getInstance()->SignalSetLut(lut); }));
		sender->start();
		// Calling wait() straight away would block the thread the handler has to run in, while the
		// sender waits for that handler, and neither would go on.
		EXPECT_TRUE(waitFor([&] { return sender->isFinished(); }));
		// isFinished() can turn true while the thread is still winding up. Joining it here keeps
		// the unique_ptr from destroying a QThread that still runs.
		sender->wait();
	}
};

// A uniform NV12 picture (Y 16, U and V 128).
Nv12Picture grey(int width, int height)
{
	// Plane lengths and strides keep their defaults here; the geometry test overrides them to
	// describe broken pictures.
	Nv12Picture p;
	p.width = width;
	p.height = height;
	p.y = 16;
	p.u = 128;
	p.v = 128;
	return p;
}

} // namespace

TEST_F(FlatBuffersLutTest, ToneMappingUsesTableZeroForRgbAndNv12UsesAYuvTable)
{
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));

	// tone mapping off: RGB untouched, NV12 through table 2
	FlatBuffersServer& server = startServer();
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));
	auto picture = send(c, rgbRequest(4, 2, kPixel));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kPixel);
	picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	// The far corner of the 64 x 32 picture, which shows that the conversion reached the last row
	// and column.
	EXPECT_EQ(picture->image(63, 31), kTable2);
	EXPECT_EQ(picture->image.width(), 64u);

	// tone mapping on: RGB through table 0, NV12 through table 1
	server.handleSettingsUpdate(settings::type::flatbufServer, serverConfig(_port, { { "hdrToneMapping", true } }));
	// The client stays connected across the settings change, so the new mode has to reach a
	// connection that is already open.
	picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kTable1);
	picture = send(c, rgbRequest(4, 2, kPixel));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(3, 1), kTable0);
	EXPECT_EQ(server.getHdrToneMappingEnabled(), 1);

	// the global HDR switch turns it off and on again (as configured)
	HubRecorder hub;
	QList<bool> announced;
	// Only HDR announcements are kept, so those for other components cannot disturb the expected
	// list. Sender and context are the same object, so the entries arrive in the order of the
	// switches.
	QObject::connect(&server, &FlatBuffersServer::SignalSetNewComponentStateToAllInstances, &server,
		[&](orvexium::Components component, bool on) {
			if (component == orvexium::Components::HDR)
				announced << on;
		});
	server.signalRequestSourceHandler(orvexium::Components::HDR, -1, false);
	picture = send(c, rgbRequest(4, 2, kPixel));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kPixel);
	server.signalRequestSourceHandler(orvexium::Components::HDR, -1, true);
	picture = send(c, rgbRequest(4, 2, kPixel));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kTable0);
	// One announcement for each switch, in order. A repeated or missing signal would change the
	// length of the list.
	EXPECT_EQ(announced, (QList<bool>{ false, true }));
}

// Refused pictures are answered with the reason, whatever the LUT.
TEST_F(FlatBuffersLutTest, Nv12GeometryIsCheckedBeforeDecoding)
{
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	startServer();
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));

	struct Case
	{
		const char* name;
		Nv12Picture picture;
		const char* error; // null: accepted
	};
	// Takes the picture by value, so each row changes a copy of its own and base stays intact for
	// the rows after it.
	auto with = [](Nv12Picture p, const std::function<void(Nv12Picture&)>& change) {
		change(p);
		return p;
	};
	// The reference numbers: 720 * 480 = 345600 luma bytes and half of that, 172800, for chroma,
	// 518400 together.
	const Nv12Picture base = grey(720, 480);
	// Each refused row breaks one rule and keeps the others. The odd sizes, for example, set
	// chroma so that the total still fits: 721 * 480 * 3 / 2 = 519120 bytes, less 346080 for luma,
	// leaves 173040. Otherwise the size message would come instead of the one about odd sides.
	const Case cases[] = {
		{ "720 x 480", base, nullptr },
		{ "one byte more", with(base, [](Nv12Picture& p) { p.chromaBytes = 720 * 240 + 1; }),
			"The NV12 image data size (518401) does not match the width and height (518400) or it's empty" },
		{ "one byte less", with(base, [](Nv12Picture& p) { p.chromaBytes = 720 * 240 - 1; }),
			"The NV12 image data size (518399) does not match the width and height (518400) or it's empty" },
		{ "strides 720 and 720", with(base, [](Nv12Picture& p) { p.strideY = p.strideUV = 720; }), nullptr },
		{ "strides 768 and 768", with(base, [](Nv12Picture& p) { p.strideY = p.strideUV = 768; }),
			"The NV12 image data contains incorrect stride size: 768 and 768, expected 720 or 0" },
		{ "strides 720 and 0", with(base, [](Nv12Picture& p) { p.strideY = 720; }),
			"The NV12 image data contains incorrect stride size: 720 and 0, expected 720 or 0" },
		{ "odd width", with(grey(721, 480), [](Nv12Picture& p) { p.chromaBytes = 721 * 480 * 3 / 2 - 721 * 480; }),
			"The NV12 image size 721 x 480 is odd: width and height must be even" },
		{ "odd height", with(grey(720, 481), [](Nv12Picture& p) { p.chromaBytes = 720 * 481 * 3 / 2 - 720 * 481; }),
			"The NV12 image size 720 x 481 is odd: width and height must be even" },
		{ "both planes in the luma vector",
			with(base, [](Nv12Picture& p) {
				// All 518400 bytes sit in the first vector. The total is right, and an empty
				// chroma vector is accepted in this layout.
				p.lumaBytes = 720 * 480 * 3 / 2;
				p.chromaBytes = 0;
			}),
			nullptr },
		{ "luma short, chroma long",
			with(base, [](Nv12Picture& p) {
				// 345598 + 172802 is still 518400, so the check of the total cannot catch this;
				// the length of the luma plane has to be checked by itself.
				p.lumaBytes = 720 * 480 - 2;
				p.chromaBytes = 720 * 240 + 2;
			}),
			"The NV12 luma plane is too short: 345598 bytes, expected 345600" },
		{ "luma long, chroma short",
			with(base, [](Nv12Picture& p) {
				// The mirror case: 345602 + 172798 = 518400, with chroma two bytes short.
				p.lumaBytes = 720 * 480 + 2;
				p.chromaBytes = 720 * 240 - 2;
			}),
			"The NV12 chroma plane is too short: 172798 bytes, expected 172800" },
		{ "no luma, all in chroma",
			with(base, [](Nv12Picture& p) {
				// The total fits again, but the single block layout is accepted only in the luma
				// vector, not in the chroma one.
				p.lumaBytes = 0;
				p.chromaBytes = 720 * 480 * 3 / 2;
			}),
			"The NV12 luma plane is too short: 0 bytes, expected 345600" },
		{ "no sizes", with(grey(0, 0), [](Nv12Picture& p) { p.chromaBytes = 6; }),
			"The NV12 image data size (6) does not match the width and height (0) or it's empty" },
	};
	for (const Case& test : cases)
	{
		SCOPED_TRACE(test.name);
		const auto picture = send(c, nv12Request(test.picture));
		// A missing reply ends the test here, before the branches below dereference it.
		ASSERT_TRUE(lastReply);
		if (test.error == nullptr)
		{
			ASSERT_TRUE(picture);
			EXPECT_FALSE(lastReply->error);
			EXPECT_EQ(lastReply->registered, 140);
			EXPECT_EQ(picture->image.width(), 720u);
			EXPECT_EQ(picture->image.height(), 480u);
			// Tone mapping is not switched on in this test, so an accepted picture goes through
			// table 2.
			EXPECT_EQ(picture->image(719, 479), kTable2);
		}
		else
		{
			EXPECT_FALSE(picture);
			EXPECT_EQ(lastReply->error, QString::fromLatin1(test.error));
		}
	}
	// the first refusals are logged as well
	EXPECT_EQ(log.linesStartingWith(QStringLiteral("ERROR The NV12 image data size (518401)")).size(), 1)
		<< log.lines().join('\n').toStdString();
}

TEST_F(FlatBuffersLutTest, QuarterOfFrameModeHalvesNv12Pictures)
{
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	startServer(QJsonObject{ { "quarterOfFrameMode", true } });
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));
	// Both sides are halved, 1920 x 1080 to 960 x 540, which leaves a quarter of the pixels.
	const auto picture = send(c, nv12Request(grey(1920, 1080)));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image.width(), 960u);
	EXPECT_EQ(picture->image.height(), 540u);
	EXPECT_EQ(picture->image(959, 539), kTable2);
}

TEST_F(FlatBuffersLutTest, WithoutALutNv12IsDroppedAndRgbPassesUntouched)
{
	// The retry delay is tested by advancing this clock instead of sleeping.
	testsupport::TestClock clock;
	startServer(QJsonObject{ { "hdrToneMapping", true } });
	// Lives for the whole test and so counts the LUT requests across all pictures, while send()
	// uses a recorder of its own for each one.
	HubRecorder hub;
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));
	const QString missing =
		QStringLiteral("ERROR The LUT file is not loaded. A new LUT was requested. It usually takes less than a minute");

	auto picture = send(c, rgbRequest(2, 2, kPixel));
	// RGB can be shown without a table, so it is passed on although tone mapping is on. NV12 needs
	// a YUV table to become RGB and is dropped below.
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(1, 1), kPixel);
	EXPECT_EQ(log.lines().count(missing), 1);

	EXPECT_FALSE(send(c, nv12Request(grey(64, 32))));
	EXPECT_EQ(log.lines().count(missing), 2);
	// One request for the RGB picture and one for the NV12 picture, matching the two logged
	// errors.
	EXPECT_EQ(hub.lutRequests, 2);

	// the LUT appears (as the default LUT does, written after the start):
	// taken at the next NV12 picture a second after the last attempt
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	// At 999 ms the file is already there, yet the picture is still dropped, because loading is
	// not tried again before 1000 ms have passed. The last millisecond makes the next picture load
	// it.
	clock.advance(999);
	EXPECT_FALSE(send(c, nv12Request(grey(64, 32))));
	clock.advance(1);
	picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kTable1);
	EXPECT_EQ(log.lines().count(missing), 3);
}

TEST_F(FlatBuffersLutTest, FirstRgbFrameAfterNv12ReloadsOnlyWithToneMapping)
{
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	// Lowered for the lines about first frames searched below, and set back to INFO at the end
	// because the logger is looked up by name and outlives this test.
	Logger::getInstance(QStringLiteral("FLATBUFSERVER"))->setMinLevel(Logger::DEBUG);
	FlatBuffersServer& server = startServer();
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));

	ASSERT_TRUE(send(c, rgbRequest(2, 2, kPixel)));
	EXPECT_TRUE(log.lines().filter("Received first RGB frame").isEmpty()) << "the format starts as RGB";
	ASSERT_TRUE(send(c, nv12Request(grey(64, 32))));
	EXPECT_EQ(log.lines().filter("Received first NV12 frame").size(), 1);
	// Drops what the NV12 picture logged, so the check for a loaded LUT covers only the return to
	// RGB.
	log.clear();
	const auto picture = send(c, rgbRequest(2, 2, kPixel));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kPixel);
	// 12 is the size in bytes: 2 x 2 pixels of 3 bytes each.
	EXPECT_EQ(log.lines().filter("Received first RGB frame. Image size: 12 (2 x 2)").size(), 1);
	EXPECT_TRUE(log.lines().filter("Found and loaded LUT").isEmpty()) << "no table for RGB without tone mapping";
	EXPECT_EQ(server.getHdrToneMappingEnabled(), 0);
	Logger::getInstance(QStringLiteral("FLATBUFSERVER"))->setMinLevel(Logger::INFO);
}

TEST_F(FlatBuffersLutTest, UserLutNameIsCleanedAndSearchedFirst)
{
	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	// One colour for each of the tables 0, 1 and 2, all different, so the result also tells which
	// table was used.
	const std::vector<ColorRgb> mine{ ColorRgb(1, 1, 1), ColorRgb(2, 2, 2), ColorRgb(3, 3, 3) };
	ASSERT_TRUE(writeLut(lutPath("mylut.3d"), mine));
	FlatBuffersServer& server = startServer();
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));

	// The slashes, the tilde and the double dot are removed and the single dot before 3d stays, so
	// the name can no longer lead out of its directory. The object holds no port, and the server
	// must keep the one it has.
	server.handleSettingsUpdate(settings::type::flatbufServer,
		QJsonDocument(QJsonObject{ { "BASEAPI_user_lut_file", "../my~/lut.3d" } }));
	EXPECT_TRUE(log.lines().contains("INFO Setting user LUT filename to: 'mylut.3d'"));
	EXPECT_EQ(log.lines().size(), 1) << "nothing else changes";
	EXPECT_EQ(server.serverPort(), _port);

	const auto picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	// Both files exist, so this colour can only come from the user's file, and index 2 from NV12
	// without tone mapping.
	EXPECT_EQ(picture->image(0, 0), mine[2]);
}

TEST_F(FlatBuffersLutTest, TableSentInMemoryReplacesTheLoadedOne)
{
	FlatBuffersServer& server = startServer();
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatClient c;
	ASSERT_TRUE(c.connectTcp(_port));

	// One table only, 256 * 256 * 256 entries of 3 bytes, which gives the 50331648 bytes in the
	// message below.
	MemoryBuffer<uint8_t> table(size_t(LutLoader::LUT_TABLE_SIZE));
	// The size is a multiple of 3, so i + 2 stays inside the buffer in the last round.
	for (size_t i = 0; i < table.size(); i += 3)
	{
		table.data()[i] = 7;
		table.data()[i + 1] = 8;
		table.data()[i + 2] = 9;
	}

	// before any table was loaded the buffer is empty: refused
	sendLutFromAnotherThread(&table);
	EXPECT_TRUE(log.lines().contains("ERROR Could not set LUT: current size = 0, incoming size = 50331648"))
		<< log.lines().join('\n').toStdString();

	ASSERT_TRUE(writeLut(lutPath(), kLutColours));
	// This picture makes the server load the file, which gives it a table of the size that the
	// next attempt needs.
	auto picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->image(0, 0), kTable2);

	sendLutFromAnotherThread(&table);
	EXPECT_TRUE(log.lines().contains("INFO The byte array loaded into LUT"));
	picture = send(c, nv12Request(grey(64, 32)));
	ASSERT_TRUE(picture);
	// The file still holds the colour of table 2, so this result comes from the memory table and
	// no reload has replaced it.
	EXPECT_EQ(picture->image(0, 0), ColorRgb(7, 8, 9));
	(void)server;
}
