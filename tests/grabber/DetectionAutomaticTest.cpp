#include "GrabberTestSupport.h"

#include <QJsonArray>

using namespace grabbertest;

namespace {

const QString LOG = QStringLiteral("SIGNAL_AUTO");

// The "no signal" board of a capture device: a pattern that tells positions
// apart, another one when HDR tone mapping is on.
ColorRgb boardColor(int x, int y, bool hdr)
{
	if (hdr)
		return ColorRgb(uint8_t(200 - y), uint8_t(x * 5 + 30), uint8_t(90 + x + y));
	return ColorRgb(uint8_t(x * 3 + y), uint8_t(y * 5 + 17), uint8_t(x + y * 7));
}

Image<ColorRgb> board(int width, int height, bool hdr)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image(unsigned(x), unsigned(y)) = boardColor(x, y, hdr);
	return image;
}

// A picture: the board with every pixel shifted far beyond any tolerance.
Image<ColorRgb> picture(int width, int height)
{
	Image<ColorRgb> image = board(width, height, false);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			ColorRgb& p = image(unsigned(x), unsigned(y));
			p.red = uint8_t(p.red + 128);
			p.green = uint8_t(p.green + 128);
		}
	return image;
}

QJsonObject info(TestGrabber& g)
{
	return g.getCalibrationInfo().object();
}

// Drives a calibration with frames of the given board, one frame every 20 ms.
class Calibrator
{
public:
	Calibrator(TestGrabber& grabber, int width, int height)
		: g(grabber)
		, sdr(board(width, height, false))
		, hdr(board(width, height, true))
	{
	}

	TestGrabber& g;
	Image<ColorRgb> sdr;
	Image<ColorRgb> hdr;
	int64_t now = 10000;
	std::vector<Image<ColorRgb>> delivered;

	void frame(const Image<ColorRgb>& image)
	{
		Image<ColorRgb> copy = image.clone();
		EXPECT_TRUE(g.checkSignalDetectionAutomatic(copy, now));
		delivered.push_back(copy);
	}

	void start() { g.startCalibration(now); }

	// The first frame after the start sets up the test points; the 100 after
	// it are sampled.
	void sdrHalf(const std::function<void(int, Image<ColorRgb>&)>& change = nullptr)
	{
		now += 200;
		frame(sdr);
		for (int i = 0; i < 100; ++i)
		{
			now += 20;
			Image<ColorRgb> image = sdr.clone();
			if (change)
				change(i, image);
			frame(image);
		}
	}

	void hdrHalf()
	{
		now += 500;
		frame(hdr);
		for (int i = 0; i < 100; ++i)
		{
			now += 20;
			frame(hdr);
		}
	}
};

class SavedCalibration
{
public:
	explicit SavedCalibration(TestGrabber& g)
	{
		QObject::connect(&g, &DetectionAutomatic::SignalSaveCalibration, &g, [this](const QString& data) { saved << data; });
	}
	QStringList saved;
};

void openGrabber(TestGrabber& g, int width, int height)
{
	g.setMode(width, height, 60, nv12, QStringLiteral("USB Video"));
	g.open();
}

// The test points of `width` × `height` with the board's colours.
QList<DetectionAutomatic::SignalPoint> boardPoints(int width, int height, bool hdr)
{
	QList<DetectionAutomatic::SignalPoint> points = DetectionAutomatic::buildTestPoints(width, height);
	for (DetectionAutomatic::SignalPoint& p : points)
	{
		const ColorRgb c = boardColor(p.x, p.y, hdr);
		p.red = c.red;
		p.green = c.green;
		p.blue = c.blue;
	}
	return points;
}

// The calibration of `width` × `height` from the boards, as loaded from the settings.
void loadBoard(TestGrabber& g, int width, int height, int quality)
{
	g.loadCalibration(g.getSignature(), quality, width, height, boardPoints(width, height, false), boardPoints(width, height, true));
}

} // namespace

// Two points in each eighth of ten rows, and rows of eighteen across the middle band.
TEST(DetectionAutomatic, TestPointsPerFrameSize)
{
	ASSERT_EQ(DetectionAutomatic::buildTestPoints(1920, 1080).size(), 304);
	EXPECT_EQ(DetectionAutomatic::buildTestPoints(1280, 720).size(), 304);
	EXPECT_EQ(DetectionAutomatic::buildTestPoints(640, 480).size(), 340);

	const QList<DetectionAutomatic::SignalPoint> points = DetectionAutomatic::buildTestPoints(1920, 1080);
	// The grid: first row at 5 % of the height, 1/24 and 2/24 into each eighth.
	EXPECT_EQ(points[0].x, 80);
	EXPECT_EQ(points[0].y, 54);
	EXPECT_EQ(points[1].x, 160);
	EXPECT_EQ(points[2].x, 320);
	EXPECT_EQ(points[159].y, 1026);
	// The band: eight rows from y = 525 in steps of 6, odd rows staggered.
	EXPECT_EQ(points[160].y, 525);
	EXPECT_EQ(points[160].x, 520);
	EXPECT_EQ(points[178].x, 500);
	EXPECT_EQ(points[303].y, 567);

	for (const auto& size : { std::pair{ 2, 2 }, std::pair{ 17, 9 }, std::pair{ 3840, 2160 } })
		for (const DetectionAutomatic::SignalPoint& p : DetectionAutomatic::buildTestPoints(size.first, size.second))
		{
			ASSERT_GE(p.x, 1);
			ASSERT_LT(p.x, size.first);
			ASSERT_GE(p.y, 1);
			ASSERT_LT(p.y, size.second);
		}
}

// A whole calibration on a steady board: quality 100 at tolerance 9, the
// markers in the frames, the modes put back, the result saved.
TEST(DetectionAutomatic, CalibrationOfASteadyBoard)
{
	LogSpy log({ LOG });
	TestGrabber g;
	openGrabber(g, 1920, 1080);
	g.setHdrToneMappingEnabled(2);
	g.setFpsSoftwareDecimation(3);
	g.setAutoSignalParams(false, 9, 90, 1000, 0);
	SavedCalibration saved(g);
	Calibrator c(g, 1920, 1080);

	c.start();
	EXPECT_EQ(g.startCalibration(c.now + 5).object(),
		QJsonObject({ { QStringLiteral("running"), true }, { QStringLiteral("status"), QStringLiteral("Waiting for the first SDR frame") } }));
	EXPECT_EQ(g.getHdrToneMappingEnabled(), 0);
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 1);

	// Frames before the capture start are not used.
	c.now += 100;
	c.frame(c.sdr);
	EXPECT_EQ(info(g)[QStringLiteral("status")].toString(), QStringLiteral("Preparing for capturing SDR frame"));
	c.now -= 100;

	c.sdrHalf();
	EXPECT_EQ(g.getHdrToneMappingEnabled(), 1);
	EXPECT_EQ(info(g)[QStringLiteral("status")].toString(), QStringLiteral("Waiting for first HDR frame"));

	// From the second sampled frame on, every steady point is marked with its inverse colour.
	const auto first = DetectionAutomatic::buildTestPoints(1920, 1080)[0];
	const ColorRgb marked = c.delivered[3](unsigned(first.x + 1), unsigned(first.y - 1));
	const ColorRgb original = boardColor(first.x, first.y, false);
	EXPECT_EQ(marked.red, 255 - original.red);
	EXPECT_EQ(marked.blue, 255 - original.blue);

	c.hdrHalf();
	const QJsonObject result = info(g);
	EXPECT_EQ(result, QJsonObject({ { QStringLiteral("isSuccess"), true }, { QStringLiteral("running"), false },
						  { QStringLiteral("status"), QStringLiteral("The calibration succeed. The cognition model quality is 100%. Got 304 SDR test points (from 304) and 304 HDR test points (from 304).") },
						  { QStringLiteral("sdrStat"), 304 }, { QStringLiteral("hdrStat"), 304 }, { QStringLiteral("sdrPoint"), 304 },
						  { QStringLiteral("hdrPoint"), 304 }, { QStringLiteral("model"), 90 }, { QStringLiteral("quality"), 100 } }));
	EXPECT_EQ(g.getHdrToneMappingEnabled(), 2);
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 3);

	ASSERT_EQ(saved.saved.size(), 1);
	const QJsonObject data = QJsonDocument::fromJson(saved.saved[0].toUtf8()).object();
	EXPECT_EQ(data[QStringLiteral("signature")].toString(), QStringLiteral("1920x1080x60 NV12 USB Video"));
	EXPECT_EQ(data[QStringLiteral("quality")].toInt(), 100);
	EXPECT_EQ(data[QStringLiteral("width")].toInt(), 1920);
	EXPECT_EQ(data[QStringLiteral("height")].toInt(), 1080);
	for (const char* key : { "calibration_sdr", "calibration_hdr" })
	{
		const QJsonArray points = data[QLatin1String(key)].toArray();
		ASSERT_EQ(points.size(), 304) << key;
		const QJsonObject p = points[200].toObject();
		const ColorRgb expected = boardColor(p[QStringLiteral("x")].toInt(), p[QStringLiteral("y")].toInt(), std::string(key) == "calibration_hdr");
		EXPECT_EQ(p[QStringLiteral("color")].toArray(), QJsonArray({ expected.red, expected.green, expected.blue })) << key;
	}
	EXPECT_FALSE(saved.saved[0].contains(QLatin1Char('\n')));
}

// A point that changed once beyond the tolerance is never counted again; the
// quality follows the share of steady points.
TEST(DetectionAutomatic, UnsteadyPointsAreDropped)
{
	TestGrabber g;
	openGrabber(g, 640, 480);
	g.setAutoSignalParams(false, 9, 90, 1000, 0);
	SavedCalibration saved(g);
	Calibrator c(g, 640, 480);
	const QList<DetectionAutomatic::SignalPoint> points = DetectionAutomatic::buildTestPoints(640, 480);

	c.start();
	c.sdrHalf([&](int frame, Image<ColorRgb>& image) {
		// 34 points flicker once, one more by exactly the tolerance.
		if (frame != 50)
			return;
		for (int i = 0; i < 34; ++i)
			image(unsigned(points[i].x), unsigned(points[i].y)).red += 10;
		image(unsigned(points[40].x), unsigned(points[40].y)).red += 9;
	});
	c.hdrHalf();

	const QJsonObject result = info(g);
	EXPECT_EQ(result[QStringLiteral("sdrStat")].toInt(), 306);
	EXPECT_EQ(result[QStringLiteral("hdrStat")].toInt(), 340);
	EXPECT_EQ(result[QStringLiteral("quality")].toInt(), 90);
	EXPECT_TRUE(result[QStringLiteral("isSuccess")].toBool());
	ASSERT_EQ(saved.saved.size(), 1);
	const QJsonObject data = QJsonDocument::fromJson(saved.saved[0].toUtf8()).object();
	EXPECT_EQ(data[QStringLiteral("calibration_sdr")].toArray().size(), 306);
	EXPECT_EQ(data[QStringLiteral("calibration_hdr")].toArray().size(), 340);
}

// Tolerance 25 costs 20 % of the quality: below the model requirement the
// calibration fails, saves nothing and the previous one stays in use.
TEST(DetectionAutomatic, FailedCalibrationKeepsThePreviousOne)
{
	LogSpy log({ LOG });
	TestGrabber g;
	openGrabber(g, 640, 480);
	g.setAutoSignalParams(false, 25, 90, 0, 0);
	loadBoard(g, 640, 480, 100);
	SavedCalibration saved(g);
	Calibrator c(g, 640, 480);

	c.start();
	c.sdrHalf();
	c.hdrHalf();

	const QJsonObject result = info(g);
	EXPECT_EQ(result[QStringLiteral("quality")].toInt(), 80);
	EXPECT_FALSE(result[QStringLiteral("isSuccess")].toBool());
	EXPECT_EQ(result[QStringLiteral("status")].toString(),
		QStringLiteral("The calibration failed. You requested quality at 90% but it's only 80%. Try to increase the error tolerance "
					   "and/or decrease the cognition model requirement. Then make sure that the grabber is displaying the "
					   "'no signal' board. Got 340 SDR test points (from 340) and 340 HDR test points (from 340)."));
	EXPECT_TRUE(saved.saved.isEmpty());

	// The loaded calibration still recognises the board.
	Image<ColorRgb> frame = c.sdr.clone();
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(frame, c.now + 20));
	EXPECT_TRUE(g.DetectionAutomatic::isSignalLost());
}

// The three time-outs, a change of the frame size and an interruption end a
// calibration, put back what it switched and save nothing.
TEST(DetectionAutomatic, CalibrationEndsEarly)
{
	struct Case
	{
		const char* name;
		std::function<void(Calibrator&)> run;
		const char* status;
	};
	const std::vector<Case> cases = {
		{ "no SDR frame within 5.2 s", [](Calibrator& c) {
			 const int64_t start = c.now;
			 c.now += 100;
			 c.frame(c.sdr);
			 EXPECT_TRUE(c.g.isCalibrating());
			 c.now = start + 5201;
			 c.frame(c.sdr);
		 },
			"Timeout out waiting for frames" },
		{ "no HDR frame within 3.5 s after the SDR half", [](Calibrator& c) {
			 c.sdrHalf();
			 c.now += 3501;
			 c.frame(c.hdr);
		 },
			"Timeout out waiting for frames" },
		{ "the whole calibration beyond 60 s", [](Calibrator& c) {
			 const int64_t start = c.now;
			 c.now += 200;
			 while (c.now <= start + 60000)
			 {
				 c.frame(c.sdr);
				 c.now += 1000;
			 }
			 EXPECT_TRUE(c.g.isCalibrating());
			 c.frame(c.sdr);
		 },
			"Timeout out waiting for frames" },
		{ "a frame of another size", [](Calibrator& c) {
			 c.now += 200;
			 c.frame(c.sdr);
			 c.now += 20;
			 c.frame(c.sdr);
			 c.now += 20;
			 c.frame(board(320, 240, false));
		 },
			"Stream width or height has changed during calibration" },
		{ "an interruption", [](Calibrator& c) {
			 c.sdrHalf();
			 EXPECT_EQ(c.g.stopCalibration().object()[QStringLiteral("running")].toBool(), false);
		 },
			"Calibration was interrupted" },
	};

	for (const Case& test : cases)
	{
		SCOPED_TRACE(test.name);
		LogSpy log({ LOG });
		TestGrabber g;
		openGrabber(g, 640, 480);
		g.setHdrToneMappingEnabled(1);
		g.setFpsSoftwareDecimation(4);
		SavedCalibration saved(g);
		Calibrator c(g, 640, 480);
		c.start();
		test.run(c);

		EXPECT_FALSE(g.isCalibrating());
		EXPECT_EQ(info(g)[QStringLiteral("status")].toString(), QString::fromLatin1(test.status));
		EXPECT_EQ(g.getHdrToneMappingEnabled(), 1);
		EXPECT_EQ(g.getFpsSoftwareDecimation(), 4);
		EXPECT_TRUE(saved.saved.isEmpty());
		const QString ending = std::string(test.status) == "Calibration was interrupted"
			? QString::fromLatin1(test.status)
			: QStringLiteral("The calibration is finished. %1").arg(QString::fromLatin1(test.status));
		EXPECT_EQ(log.count(ending), 1);

		// Once ended, frames are recognised again (here: no calibration yet).
		Image<ColorRgb> frame = c.sdr.clone();
		EXPECT_TRUE(g.checkSignalDetectionAutomatic(frame, c.now + 10));
		EXPECT_EQ(frame(5, 5).red, c.sdr(5, 5).red);
	}
}

// The board must be seen for the sleep time before the signal counts as
// lost, and missed for the wake time before it is restored.
TEST(DetectionAutomatic, RecognitionWaitsForSleepAndWakeTimes)
{
	LogSpy log({ LOG });
	TestGrabber g;
	openGrabber(g, 64, 36);
	g.setAutoSignalParams(false, 9, 90, 5000, 0);
	loadBoard(g, 64, 36, 100);
	const Image<ColorRgb> boardFrame = board(64, 36, false);
	const Image<ColorRgb> pictureFrame = picture(64, 36);
	auto check = [&](const Image<ColorRgb>& frame, int64_t now) {
		Image<ColorRgb> copy = frame;
		return g.checkSignalDetectionAutomatic(copy, now);
	};

	// One frame without the board restarts the wait.
	EXPECT_TRUE(check(boardFrame, 1000));
	EXPECT_TRUE(check(boardFrame, 5999));
	EXPECT_TRUE(check(pictureFrame, 6000));
	EXPECT_TRUE(check(boardFrame, 7000));
	EXPECT_TRUE(check(boardFrame, 11999));
	EXPECT_FALSE(g.DetectionAutomatic::isSignalLost());
	EXPECT_FALSE(check(boardFrame, 12000));
	EXPECT_TRUE(g.DetectionAutomatic::isSignalLost());
	EXPECT_FALSE(check(boardFrame, 20000));

	// Wake time 0: the first frame without the board restores the signal.
	EXPECT_TRUE(check(pictureFrame, 20020));
	EXPECT_FALSE(g.DetectionAutomatic::isSignalLost());
	EXPECT_EQ(log.lines(Logger::INFO), QStringList({ QStringLiteral("No signal detected. The cognition model's probability: 100%"),
							   QStringLiteral("No signal detected. The cognition model's probability: 100%"),
							   QStringLiteral("THE SIGNAL IS LOST"),
							   QStringLiteral("Signal detected. The cognition model's probability: 100%"),
							   QStringLiteral("THE SIGNAL IS RESTORED") }));

	// Wake time 1000: frames stay withheld until the board is gone for a second;
	// a board frame in between starts the wait again.
	g.setAutoSignalParams(false, 9, 90, 0, 1000);
	EXPECT_FALSE(check(boardFrame, 30000));
	EXPECT_FALSE(check(pictureFrame, 30100));
	EXPECT_FALSE(check(boardFrame, 30600));
	EXPECT_FALSE(check(pictureFrame, 31000));
	EXPECT_FALSE(check(pictureFrame, 31999));
	EXPECT_TRUE(check(pictureFrame, 32000));
	EXPECT_FALSE(g.DetectionAutomatic::isSignalLost());

	// A frame whose points match only in part is no board: half the points
	// give 50 %, not above the model tolerance.
	Image<ColorRgb> half = boardFrame.clone();
	const QList<DetectionAutomatic::SignalPoint> points = DetectionAutomatic::buildTestPoints(64, 36);
	for (qsizetype i = 0; i < points.size() / 2; ++i)
		half(unsigned(points[i].x), unsigned(points[i].y)).green += 100;
	EXPECT_TRUE(check(half, 40000));
	EXPECT_TRUE(check(half, 40001));
	EXPECT_FALSE(g.DetectionAutomatic::isSignalLost());
}

// In tone-mapping mode 1 the HDR board is looked for.
TEST(DetectionAutomatic, ToneMappingSelectsTheHdrPoints)
{
	TestGrabber g;
	openGrabber(g, 64, 36);
	g.setAutoSignalParams(false, 9, 90, 0, 0);
	loadBoard(g, 64, 36, 100);
	Image<ColorRgb> sdrFrame = board(64, 36, false);
	Image<ColorRgb> hdrFrame = board(64, 36, true);

	g.setHdrToneMappingEnabled(1);
	EXPECT_TRUE(g.checkSignalDetectionAutomatic(sdrFrame, 1000));
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(hdrFrame, 1020));
	g.setHdrToneMappingEnabled(0);
	EXPECT_TRUE(g.checkSignalDetectionAutomatic(hdrFrame, 1040));
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(sdrFrame, 1060));

	// One list may serve as both.
	const QList<DetectionAutomatic::SignalPoint> points = boardPoints(64, 36, false);
	g.loadCalibration(g.getSignature(), 100, 64, 36, points, points);
	g.setHdrToneMappingEnabled(1);
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(sdrFrame, 1080));
}

// In save-resources mode a loss lowers the frame rate to a third of the
// mode's (decimation 60 fps → 20) and the restore puts the old one back.
TEST(DetectionAutomatic, SaveResourcesLowersTheFrameRateWhileLost)
{
	TestGrabber g;
	openGrabber(g, 64, 36);
	g.setFpsSoftwareDecimation(2);
	g.setAutoSignalParams(true, 9, 90, 0, 0);
	loadBoard(g, 64, 36, 100);
	Image<ColorRgb> boardFrame = board(64, 36, false);
	Image<ColorRgb> pictureFrame = picture(64, 36);

	EXPECT_FALSE(g.checkSignalDetectionAutomatic(boardFrame, 1000));
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 20);
	EXPECT_TRUE(g.checkSignalDetectionAutomatic(pictureFrame, 1020));
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 2);

	// A calibration during a loss puts back the rate from before the loss.
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(boardFrame, 2000));
	g.startCalibration(2100);
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 1);
	g.stopCalibration();
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 2);

	// A loss that ends because the stream changed puts the rate back too.
	g.setFpsSoftwareDecimation(20);
	Image<ColorRgb> other = board(32, 18, false);
	EXPECT_TRUE(g.checkSignalDetectionAutomatic(other, 3000));
	EXPECT_FALSE(g.DetectionAutomatic::isSignalLost());
	EXPECT_EQ(g.getFpsSoftwareDecimation(), 2);
}

// Recognition without a usable calibration lets every frame pass and says
// why once per change of reason.
TEST(DetectionAutomatic, RecognitionWarnsOnce)
{
	const QString noCalibration = QStringLiteral("Don't have a calibration data. Please run the calibration procedure in the panel grabber tab.");
	const QString otherSize = QStringLiteral("Calibration data is not meant for the current video stream (different dimensions). "
											 "Please run the calibration procedure in the panel grabber tab.");
	const QString borderMode = QStringLiteral("Automatic detection doesn't work for the HDR border mode");
	const QString otherSignature = QStringLiteral("Calibration data signature is different from the current stream signature. "
												  "Just a warning. Please run the calibration procedure in the panel grabber tab. "
												  "(have: '64x36x60 NV12 USB Video' <> current: '64x36x30 NV12 USB Video')");

	LogSpy log({ LOG });
	TestGrabber g;
	openGrabber(g, 64, 36);
	g.setAutoSignalParams(false, 9, 90, 0, 0);
	Image<ColorRgb> boardFrame = board(64, 36, false);
	Image<ColorRgb> small = board(32, 18, false);
	int64_t now = 1000;
	auto frames = [&](Image<ColorRgb>& frame, int n) {
		for (int i = 0; i < n; ++i)
			EXPECT_TRUE(g.checkSignalDetectionAutomatic(frame, now += 20));
	};

	frames(boardFrame, 3);
	loadBoard(g, 64, 36, 0); // quality 0 is no calibration
	frames(boardFrame, 3);
	loadBoard(g, 64, 36, 100);
	frames(small, 3);
	g.setHdrToneMappingEnabled(2);
	frames(boardFrame, 3);
	g.setHdrToneMappingEnabled(0);
	g.setMode(64, 36, 30, nv12, QStringLiteral("USB Video"));
	frames(small, 1);
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(boardFrame, now += 20));
	EXPECT_FALSE(g.checkSignalDetectionAutomatic(boardFrame, now += 20));

	const QList<LogSpy::Record> records = log.records();
	QStringList warnings;
	for (const LogSpy::Record& r : records)
		if (r.level >= Logger::WARNING)
			warnings << QString::number(r.level) + QLatin1Char(' ') + r.text;
	auto at = [](int level, const QString& text) { return QString::number(level) + QLatin1Char(' ') + text; };
	EXPECT_EQ(warnings, QStringList({ at(Logger::ERROR, noCalibration), at(Logger::ERROR, noCalibration),
							at(Logger::ERROR, otherSize), at(Logger::ERROR, borderMode), at(Logger::ERROR, otherSize),
							at(Logger::WARNING, otherSignature) }));
}
