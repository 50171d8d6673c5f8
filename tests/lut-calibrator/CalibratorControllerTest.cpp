// The calibration run as the JSON API drives it: a calibrator in a thread of
// its own, the sources switched through the signal hub, test boards decoded
// through the pass-through table it hands out, the messages to the client
// and the component requests, for every way a run ends.

#include "LutTestSupport.h"

#include <common/ComponentRequests.h>
#include <common/TestBoards.h>
#include <common/WaitFor.h>

#include <lut-calibrator/LutCalibrator.h>
#include <utils/FrameDecoder.h>
#include <utils/GlobalSignals.h>
#include <utils/MemoryBuffer.h>
#include <utils/SmartPointer.h>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <vector>

using testsupport::runQueuedCalls;
using testsupport::waitFor;

namespace {

using Request = testsupport::ComponentRequest;

const Request HDR_OFF{ orvexium::HDR, false };
const Request HDR_ON{ orvexium::HDR, true };

QString sourceMessage(orvexium::Components source)
{
	switch (source)
	{
		case orvexium::VIDEOGRABBER:
			return QStringLiteral("Using video grabber as a source<br/>Waiting for first captured test board..");
		case orvexium::SYSTEMGRABBER:
			return QStringLiteral("Using system grabber as a source<br/>Waiting for first captured test board..");
		default:
			return QStringLiteral("Using flatbuffers/protobuffers as a source<br/>Waiting for first captured test board..");
	}
}

// A calibrator in its own thread, the table it hands the sources (kept as a
// source keeps it), its messages and the component requests it makes.
class CalibrationRun
{
public:
	explicit CalibrationRun(orvexium::Components source)
		: _source(source)
	{
		GlobalSignals::registerMetaTypes();
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalSetLut, &_receiver,
			[this](MemoryBuffer<uint8_t>* lut) {
				std::memcpy(_table.data(), lut->data(), std::min(lut->size(), _table.size()));
				_tableReceived = true;
			},
			Qt::BlockingQueuedConnection));

		_calibrator = new LutCalibrator(_dir.path(), source, false, false);
		_calibrator->moveToThread(_thread);
		QObject::connect(_thread, &QThread::started, _calibrator, &LutCalibrator::startHandler);
		QObject::connect(_calibrator, &LutCalibrator::SignalLutCalibrationUpdated, &_receiver,
			[this](const QJsonObject& data) { _messages.append(data); });
		_thread->start();
	}

	~CalibrationRun()
	{
		release();
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	// As the API lets a calibration go: cancelled, then deleted in its thread.
	void release()
	{
		if (_calibrator == nullptr)
			return;
		_calibrator->cancelCalibrationSafe();
		// The calibrator may be handing this thread its table.
		SmartPointer::deleteObjectsInThreadServingCalls(QStringLiteral("LutCalibrator"), _thread, { _calibrator });
		_calibrator = nullptr;
		_thread = nullptr;
	}

	LutCalibrator* calibrator() { return _calibrator; }
	const QList<QJsonObject>& messages() const { return _messages; }
	QString root() const { return _dir.path(); }

	std::vector<Request> requests() const { return _requests.requests(); }

	bool waitForMessage(const QString& key, const QString& text = QString())
	{
		return waitFor([&]() { return hasMessage(key, text); }, 60000);
	}

	bool hasMessage(const QString& key, const QString& text = QString()) const
	{
		for (const QJsonObject& data : _messages)
			if (data.contains(key) && (text.isEmpty() || data.value(key).toString().contains(text)))
				return true;
		return false;
	}

	// Waits for the source message: from then on frames are read.
	bool waitForCapture() { return waitForMessage(QStringLiteral("message"), sourceMessage(_source)) && _tableReceived; }

	// A board as the source delivers it: NV12 decoded through the table.
	Image<ColorRgb> decoded(int board, const testboards::Signal& signal, int width = 1280, int height = 720)
	{
		return decoded(testboards::board(board, signal, width, height));
	}

	Image<ColorRgb> decoded(const Image<ColorRgb>& picture)
	{
		const testboards::Nv12 planes = testboards::toNv12(picture);
		Image<ColorRgb> image(0, 0);
		FrameDecoder::processImage(0, 0, 0, 0, planes.luma.data(), planes.chroma.data(), planes.width, planes.height,
			planes.width, nv12, _table.data(), image, false, planes.luma.size(), planes.chroma.size());
		return image;
	}

	// Hands a frame to the calibrator the way its source does.
	void show(const Image<ColorRgb>& frame)
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		switch (_source)
		{
			case orvexium::VIDEOGRABBER:
				emit hub->SignalNewVideoImage(QStringLiteral("test device"), frame);
				break;
			case orvexium::SYSTEMGRABBER:
				emit hub->SignalNewSystemImage(QStringLiteral("test desktop"), frame);
				break;
			default:
				emit hub->SignalSetGlobalImage(150, frame, 5000, orvexium::FLATBUFSERVER, QStringLiteral("test client"));
				break;
		}
	}

	// Everything shown so far has been handled and its messages have arrived.
	bool settle()
	{
		return _calibrator != nullptr && runQueuedCalls(_calibrator) && runQueuedCalls(&_receiver);
	}

private:
	orvexium::Components _source;
	QTemporaryDir _dir;
	QObject _receiver;
	QThread* _thread = new QThread();
	LutCalibrator* _calibrator = nullptr;
	MemoryBuffer<uint8_t> _table{ FrameDecoder::LUT_BUFFER_SIZE };
	std::atomic<bool> _tableReceived{ false };
	QList<QJsonObject> _messages;
	testsupport::ComponentRequestRecorder _requests;
	std::vector<QMetaObject::Connection> _connections;
};

bool pausesItsSource(orvexium::Components source)
{
	return source == orvexium::VIDEOGRABBER || source == orvexium::FLATBUFSERVER;
}

} // namespace

class CalibratorSourceTest : public ::testing::TestWithParam<orvexium::Components>
{
};

// Boards 7, then 0 to 6, each shown for several frames: one message per
// board, the processing once the last is complete; a cancellation during the
// search ends the run with an error and switches the sources back. Only a
// video grabber or flatbuffers source is paused and resumed.
TEST_P(CalibratorSourceTest, BoardsThenCancelInTheSearch)
{
	const orvexium::Components source = GetParam();
	CalibrationRun run(source);
	ASSERT_TRUE(run.waitForCapture());
	EXPECT_EQ(run.requests(), (std::vector<Request>{ HDR_OFF, HDR_ON }));

	const testboards::Signal signal = testboards::pqBt2020Limited(203);
	const std::vector<std::pair<int, int>> shown{ { 7, 6 }, { 0, 4 }, { 1, 4 }, { 2, 4 }, { 3, 5 }, { 4, 4 }, { 5, 4 },
		{ 6, 4 } };
	for (const auto& [board, frames] : shown)
	{
		const Image<ColorRgb> frame = run.decoded(board, signal);
		ASSERT_EQ(frame.getOriginFormat(), nv12);
		for (int i = 0; i < frames; ++i)
			run.show(frame);
	}
	ASSERT_TRUE(run.waitForMessage(QStringLiteral("start")));

	QStringList boardMessages;
	for (const QJsonObject& data : run.messages())
		if (data.value("message").toString().startsWith("Captured test board"))
			boardMessages << data.value("message").toString();
	QStringList expected;
	for (const int board : { 7, 0, 1, 2, 3, 4, 5, 6 })
		expected << QStringLiteral("Captured test board: %1<br/>Waiting for the next one...").arg(board);
	EXPECT_EQ(boardMessages, expected);
	const QJsonObject processing{ { "message", "All boards are captured<br/>Processing...<br/>This will take a lot of time" },
		{ "start", true } };
	EXPECT_TRUE(run.messages().contains(processing));

	ASSERT_TRUE(run.waitForMessage(QStringLiteral("message"), QStringLiteral("First phase progress")));
	run.calibrator()->cancelCalibrationSafe();
	ASSERT_TRUE(run.waitForMessage(QStringLiteral("error"), QStringLiteral("User terminated calibration")));
	run.release();

	std::vector<Request> requests{ HDR_OFF, HDR_ON };
	if (pausesItsSource(source))
		requests.push_back({ source, false });
	requests.insert(requests.end(), { HDR_OFF, HDR_ON });
	if (pausesItsSource(source))
		requests.push_back({ source, true });
	EXPECT_EQ(run.requests(), requests);
	EXPECT_FALSE(run.hasMessage(QStringLiteral("finished")));
	EXPECT_TRUE(QDir(run.root()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sources, CalibratorSourceTest,
	::testing::Values(orvexium::VIDEOGRABBER, orvexium::SYSTEMGRABBER, orvexium::FLATBUFSERVER),
	[](const ::testing::TestParamInfo<orvexium::Components>& info) {
		return orvexium::componentToIdString(info.param).toStdString();
	});

struct ErrorCase
{
	const char* name;
	orvexium::Components source;
	int width;
	int height;
	// NO_CHANGE: as no decoder marked it; otherwise the origin format set.
	VideoPixelFormat format;
	QString error;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
	*out << c.name;
}

class CalibratorErrorTest : public ::testing::TestWithParam<ErrorCase>
{
};

// A frame of the wrong size, aspect or format, or a source that cannot be
// calibrated, stops the run with its error: the sources are switched back
// and later frames are not read.
TEST_P(CalibratorErrorTest, StopsAndSwitchesBack)
{
	const ErrorCase& c = GetParam();
	CalibrationRun run(c.source);
	if (c.source == orvexium::FLATBUFSERVER)
	{
		ASSERT_TRUE(run.waitForCapture());
		Image<ColorRgb> frame = testboards::board(0, testboards::sdrBt709(YuvConverter::LIMITED), c.width, c.height);
		frame.setOriginFormat(c.format);
		run.show(frame);
	}
	ASSERT_TRUE(run.waitForMessage(QStringLiteral("error")));
	EXPECT_EQ(run.messages().last(), (QJsonObject{ { "error", c.error } }));

	std::vector<Request> requests{ HDR_OFF, HDR_ON, HDR_OFF, HDR_ON };
	if (pausesItsSource(c.source))
		requests.push_back({ c.source, true });
	EXPECT_EQ(run.requests(), requests);

	// A readable board no longer reaches the calibrator.
	const Image<ColorRgb> board = testboards::board(1, testboards::sdrBt709(YuvConverter::LIMITED), 1280, 720);
	for (int i = 0; i < 4; ++i)
		run.show(board);
	ASSERT_TRUE(run.settle());
	EXPECT_FALSE(run.hasMessage(QStringLiteral("message"), QStringLiteral("Captured test board")));

	// Released without switching the sources a second time.
	run.release();
	EXPECT_EQ(run.requests(), requests);
}

INSTANTIATE_TEST_SUITE_P(Errors, CalibratorErrorTest,
	::testing::Values(
		ErrorCase{ "TooSmall", orvexium::FLATBUFSERVER, 1024, 576, nv12,
			"Too low resolution: 1280/720 is the minimum. Received video frame: 1024x576. Stopped." },
		ErrorCase{ "NotSixteenByNine", orvexium::FLATBUFSERVER, 1280, 800, nv12,
			"Invalid resolution width/height ratio. Expected aspect: 1920/1080 (or the same 1280/720 etc). Stopped." },
		ErrorCase{ "Rgb24", orvexium::FLATBUFSERVER, 1280, 720, rgb24,
			"Only NV12/MJPEG/YUYV/P010 video format for the USB grabber and NV12 for the flatbuffers source are "
			"supported for the LUT calibration." },
		ErrorCase{ "NotDecoded", orvexium::FLATBUFSERVER, 1920, 1080, NO_CHANGE,
			"Only NV12/MJPEG/YUYV/P010 video format for the USB grabber and NV12 for the flatbuffers source are "
			"supported for the LUT calibration." },
		ErrorCase{ "EffectSource", orvexium::EFFECT, 0, 0, NO_CHANGE,
			"Cannot use 'Effect' as a video source for calibration" }),
	[](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A cancellation while boards are being captured: nothing was paused, yet
// HDR goes off and on and the source is resumed, once; no error is sent.
TEST(CalibratorControllerTest, CancelDuringCapture)
{
	CalibrationRun run(orvexium::FLATBUFSERVER);
	ASSERT_TRUE(run.waitForCapture());
	const Image<ColorRgb> frame = run.decoded(0, testboards::sdrBt709(YuvConverter::LIMITED));
	run.show(frame);
	run.show(frame);
	ASSERT_TRUE(run.settle());

	run.calibrator()->cancelCalibrationSafe();
	const std::vector<Request> requests{ HDR_OFF, HDR_ON, HDR_OFF, HDR_ON, { orvexium::FLATBUFSERVER, true } };
	ASSERT_TRUE(waitFor([&]() { return run.requests().size() >= requests.size(); }));
	run.release();
	EXPECT_EQ(run.requests(), requests);
	EXPECT_FALSE(run.hasMessage(QStringLiteral("error")));
	EXPECT_FALSE(run.hasMessage(QStringLiteral("message"), QStringLiteral("Captured test board")));
}

// A search that finds nothing ends the run with its error alone: no
// "finished" follows, nothing is written, and the paused source is resumed
// with HDR switched off and on, once. The boards are readable, but every
// colour, the white included, was captured as black.
TEST(CalibratorControllerTest, FailedSearchIsNotFinished)
{
	const testboards::Signal onlyHeaderWhite = [](const byte3& rgb) {
		const bool white = rgb.x == 255 && rgb.y == 255 && rgb.z == 255;
		return white ? byte3{ 235, 128, 128 } : byte3{ 16, 128, 128 };
	};
	CalibrationRun run(orvexium::FLATBUFSERVER);
	ASSERT_TRUE(run.waitForCapture());
	for (int board = 0; board <= 7; ++board)
	{
		std::vector<byte3> cells = testboards::boardCells(board, onlyHeaderWhite);
		if (board == 7)
		{
			const auto [x, y] = testboards::cellOf(7, testboards::GRID - 1);
			cells[size_t(y) * testboards::COLUMNS + x] = onlyHeaderWhite({ 0, 0, 0 });
		}
		const Image<ColorRgb> frame = run.decoded(testboards::drawCells(cells, 1280, 720));
		for (int i = 0; i < 4; ++i)
			run.show(frame);
	}

	ASSERT_TRUE(run.waitForMessage(QStringLiteral("error")));
	ASSERT_TRUE(run.settle());
	EXPECT_EQ(run.messages().last(), (QJsonObject{ { "error", "The calibration failed. The error is too high." } }));
	EXPECT_FALSE(run.hasMessage(QStringLiteral("finished")));
	EXPECT_TRUE(QDir(run.root()).isEmpty());
	run.release();
	EXPECT_EQ(run.requests(), (std::vector<Request>{ HDR_OFF, HDR_ON, { orvexium::FLATBUFSERVER, false }, HDR_OFF, HDR_ON,
								  { orvexium::FLATBUFSERVER, true } }));
}
