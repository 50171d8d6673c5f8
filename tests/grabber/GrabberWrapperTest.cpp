#include "GrabberTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

using namespace grabbertest;

namespace {

// The videoGrabber section with its schema defaults, as the settings hold it.
QJsonObject defaultVideoGrabber()
{
	return QJsonDocument::fromJson(R"({
		"device": "auto", "input": -1, "videoMode": "auto", "fps": 0, "videoEncoding": "auto", "qFrame": false,
		"hdrToneMapping": false, "hdrToneMappingMode": 1, "cecHdrStart": 0, "cecHdrStop": 0, "fpsSoftwareDecimation": 1,
		"hardware_brightness": 0, "hardware_contrast": 0, "hardware_saturation": 0, "hardware_hue": 0,
		"cropLeft": 0, "cropRight": 0, "cropTop": 0, "cropBottom": 0, "autoResume": false, "autoSignalDetection": false,
		"saveResources": false, "errorTolerance": 9, "modelTolerance": 90, "sleepTime": 5000, "wakeTime": 1000,
		"signalDetection": false, "redSignalThreshold": 5, "greenSignalThreshold": 5, "blueSignalThreshold": 5,
		"noSignalCounterThreshold": 200, "sDVOffsetMin": 0.25, "sDHOffsetMin": 0.25, "sDVOffsetMax": 0.75,
		"sDHOffsetMax": 0.75, "led_off_pause": false
	})").object();
}

QJsonObject with(QJsonObject object, const QJsonObject& changes)
{
	for (auto it = changes.begin(); it != changes.end(); ++it)
		object[it.key()] = it.value();
	return object;
}

void apply(GrabberWrapper& wrapper, settings::type type, const QJsonObject& section)
{
	wrapper.handleSettingsUpdate(type, QJsonDocument(section));
}

void request(orvexium::Components component, int index, bool listen)
{
	emit GlobalSignals::getInstance()->SignalRequestComponent(component, index, listen);
}

// The stream changes the wrapper reports, "device|mode".
class StreamSpy
{
public:
	explicit StreamSpy(GrabberWrapper& wrapper)
	{
		QObject::connect(&wrapper, &GrabberWrapper::SignalVideoStreamChanged, &wrapper,
			[this](const QString& device, const QString& mode) { changes << device + QLatin1Char('|') + mode; });
	}
	QStringList changes;
};

// Runs the event loop until a timer started now with `delayMs` has fired.
// Timers of one thread fire in the order they expire, so every timer that
// expires earlier has fired too.
bool passTimersUpTo(int delayMs)
{
	bool fired = false;
	QTimer::singleShot(delayMs, Qt::PreciseTimer, [&fired]() { fired = true; });
	return waitFor([&fired]() { return fired; });
}

const QString PAUSING = QStringLiteral("LEDs are off and you have enabled the pausing feature for the USB grabber. Pausing the video grabber now.");
const QString RESUMING = QStringLiteral("LEDs are on. Resuming the video grabber now.");

} // namespace

// The grabber runs while at least one instance listens; each request repeats
// the check and its signals.
TEST(GrabberWrapper, RunsWhileInstancesListen)
{
	TestVideoWrapper w;
	w.grabber->setMode(1280, 720, 30, nv12, QStringLiteral("USB Video"));
	HubRecorder hub;
	StreamSpy stream(w);
	const QString running = QStringLiteral("USB Video|1280x720x30 NV12");

	request(orvexium::VIDEOGRABBER, 0, true);
	EXPECT_EQ(w.grabber->calls, QStringList{ QStringLiteral("start") });
	request(orvexium::VIDEOGRABBER, 1, true);
	request(orvexium::VIDEOGRABBER, 1, true);
	request(orvexium::VIDEOGRABBER, 0, false);
	EXPECT_EQ(w.grabber->calls, QStringList{ QStringLiteral("start") });
	EXPECT_EQ(stream.changes, QStringList({ running, running, running, running }));
	EXPECT_EQ(hub.performance, std::vector<bool>({ true, true, true, true }));

	request(orvexium::VIDEOGRABBER, 1, false);
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("start"), QStringLiteral("stop") }));
	EXPECT_EQ(stream.changes.last(), QStringLiteral("|"));
	EXPECT_EQ(hub.performance, std::vector<bool>({ true, true, true, true, false, false }));

	// A global request changes no list but runs the check again.
	request(orvexium::VIDEOGRABBER, -1, true);
	EXPECT_EQ(w.grabber->count(QStringLiteral("start")), 1);
	EXPECT_EQ(stream.changes.size(), 6);
	request(orvexium::VIDEOGRABBER, 3, true);
	request(orvexium::VIDEOGRABBER, -1, false);
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("start") }));
	EXPECT_EQ(stream.changes.last(), running);

	// Other components are not the video grabber's business.
	request(orvexium::SYSTEMGRABBER, 3, false);
	request(orvexium::CEC, 3, false);
	EXPECT_EQ(stream.changes.size(), 8);

	// A grabber that fails to start is reported as not running, with no mode.
	request(orvexium::VIDEOGRABBER, 3, false);
	w.grabber->startSucceeds = false;
	hub.performance.clear();
	request(orvexium::VIDEOGRABBER, 4, true);
	EXPECT_EQ(w.grabber->calls.last(), QStringLiteral("start"));
	EXPECT_EQ(hub.performance, std::vector<bool>{ false });
	EXPECT_EQ(stream.changes.last(), QStringLiteral("|"));
}

// With pausing on, the grabber stops once as many instances report their
// LEDs off as listen, and starts again when fewer do; only the newest
// decision counts.
TEST(GrabberWrapper, PausesWhileAllLedsAreOff)
{
	LogSpy log({ VIDEO_WRAPPER_LOG });
	TestVideoWrapper w;
	w.grabber->setMode(1280, 720, 30, nv12, QStringLiteral("USB Video"));
	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("led_off_pause"), true } }));
	w.setDelays(20, 5, 10);
	request(orvexium::VIDEOGRABBER, 0, true);
	request(orvexium::VIDEOGRABBER, 1, true);
	w.grabber->calls.clear();

	// One of two instances dark: the grabber keeps running.
	emit w.SignalInstancePauseChanged(0, false);
	emit w.SignalInstancePauseChanged(0, false);
	ASSERT_TRUE(passTimersUpTo(40));
	EXPECT_TRUE(w.grabber->calls.isEmpty());

	// Both dark: paused; the listeners are kept.
	emit w.SignalInstancePauseChanged(1, false);
	ASSERT_TRUE(waitFor([&]() { return log.contains(PAUSING); }));
	EXPECT_EQ(w.grabber->calls, QStringList{ QStringLiteral("stop") });

	// One lights up: resumed.
	emit w.SignalInstancePauseChanged(1, true);
	ASSERT_TRUE(waitFor([&]() { return log.contains(RESUMING); }));
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("stop"), QStringLiteral("start") }));
	EXPECT_EQ(log.count(PAUSING), 1);

	// An instance that lets go of the video leaves the dark list too.
	request(orvexium::VIDEOGRABBER, 0, false);
	emit w.SignalInstancePauseChanged(1, false);
	ASSERT_TRUE(waitFor([&]() { return log.count(PAUSING) == 2; }));
}

// A decision is dropped when a newer event came before its timer fired.
TEST(GrabberWrapper, NewerPauseEventSupersedesAnOlderOne)
{
	LogSpy log({ VIDEO_WRAPPER_LOG });
	TestVideoWrapper w;
	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("led_off_pause"), true } }));
	request(orvexium::VIDEOGRABBER, 0, true);
	w.grabber->calls.clear();

	// LEDs off, on again before the first decision: the second finds nothing to do.
	w.setDelays(60, 5, 10);
	emit w.SignalInstancePauseChanged(0, false);
	emit w.SignalInstancePauseChanged(0, true);
	ASSERT_TRUE(passTimersUpTo(120));
	EXPECT_TRUE(w.grabber->calls.isEmpty());
	EXPECT_FALSE(log.contains(PAUSING));

	// Off (decision A after 100 ms), on, off again (decision C after 300 ms):
	// A would pause, but only C may, after a marker at 200 ms.
	QStringList order;
	QObject::connect(&w, &GrabberWrapper::SignalVideoStreamChanged, &w, [&order]() { order << QStringLiteral("paused"); });
	w.setDelays(100, 5, 10);
	emit w.SignalInstancePauseChanged(0, false);
	emit w.SignalInstancePauseChanged(0, true);
	w.setDelays(300, 5, 10);
	emit w.SignalInstancePauseChanged(0, false);
	QTimer::singleShot(200, Qt::PreciseTimer, &w, [&order]() { order << QStringLiteral("marker"); });
	ASSERT_TRUE(waitFor([&]() { return log.contains(PAUSING); }));
	EXPECT_EQ(order, QStringList({ QStringLiteral("marker"), QStringLiteral("paused") }));
	EXPECT_EQ(w.grabber->calls, QStringList{ QStringLiteral("stop") });

	// While paused a video request starts the grabber again; the pause mark
	// stays until the LEDs come on.
	request(orvexium::VIDEOGRABBER, 0, true);
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("stop"), QStringLiteral("start") }));
	emit w.SignalInstancePauseChanged(0, true);
	ASSERT_TRUE(waitFor([&]() { return log.contains(RESUMING); }));
}

// Revivals are honoured only with "autoResume", after the delay.
TEST(GrabberWrapper, ReviveNeedsAutoResume)
{
	TestVideoWrapper w;
	w.setDelays(20, 5, 10);
	apply(w, settings::videoGrabber, defaultVideoGrabber());
	w.grabber->calls.clear();

	w.revive();
	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("autoResume"), true } }));
	w.revive();
	ASSERT_TRUE(waitFor([&]() { return w.grabber->count(QStringLiteral("start")) >= 1; }));
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("stop"), QStringLiteral("start") }));

	// Reached by name, queued, as the video input controls do.
	QMetaObject::invokeMethod(&w, "revive", Qt::QueuedConnection);
	ASSERT_TRUE(waitFor([&]() { return w.grabber->count(QStringLiteral("start")) == 2; }));
}

// HDR requests: an instance asking learns the state, a global request switches it.
TEST(GrabberWrapper, HdrRequests)
{
	LogSpy toneLog({ QStringLiteral("AUTOTONEMAPPING") });
	TestVideoWrapper w;
	std::vector<std::pair<orvexium::Components, bool>> states;
	QObject::connect(&w, &GrabberWrapper::SignalSetNewComponentStateToAllInstances, &w,
		[&states](orvexium::Components component, bool enable) { states.emplace_back(component, enable); });

	request(orvexium::HDR, 0, true);
	request(orvexium::HDR, -1, true);
	EXPECT_EQ(w.getHdrToneMappingEnabled(), 1);
	request(orvexium::HDR, 2, false);
	request(orvexium::HDR, -1, false);
	EXPECT_EQ(w.getHdrToneMappingEnabled(), 0);

	using State = std::pair<orvexium::Components, bool>;
	EXPECT_EQ(states, std::vector<State>({ State{ orvexium::HDR, false }, State{ orvexium::HDR, true } }));
	EXPECT_EQ(toneLog.lines(), QStringList({ QStringLiteral("Tone mapping is currently: enabled"),
								   QStringLiteral("Tone mapping is currently: disabled") }));
}

// The CEC keys of the settings switch tone mapping; the CEC component is
// asked for while a key is set.
TEST(GrabberWrapper, CecKeysSwitchToneMapping)
{
	LogSpy toneLog({ QStringLiteral("AUTOTONEMAPPING") });
	HubRecorder hub;
	TestVideoWrapper w;
	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("cecHdrStart"), 5 }, { QStringLiteral("cecHdrStop"), 6 } }));
	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("cecHdrStart"), 0 }, { QStringLiteral("cecHdrStop"), 3 } }));
	apply(w, settings::videoGrabber, defaultVideoGrabber());
	using Request = HubRecorder::Request;
	EXPECT_EQ(hub.requests, std::vector<Request>({ Request{ orvexium::CEC, -1, true }, Request{ orvexium::CEC, -1, true },
								Request{ orvexium::CEC, -1, false } }));

	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("cecHdrStart"), 5 }, { QStringLiteral("cecHdrStop"), 6 } }));
	const int setsBefore = w.grabber->modeSets;
	toneLog.clear();
	std::vector<int> modes;
	for (int key : { 5, 5, 7, 6, 6, 5 })
	{
		emit w.SignalCecKeyPressed(key);
		modes.push_back(w.getHdrToneMappingEnabled());
	}
	EXPECT_EQ(modes, std::vector<int>({ 1, 1, 1, 0, 0, 1 }));
	EXPECT_EQ(w.grabber->modeSets - setsBefore, 3);
	EXPECT_EQ(toneLog.lines(), QStringList({ QStringLiteral("Tone mapping is currently: enabled"),
								   QStringLiteral("Tone mapping is currently: disabled"),
								   QStringLiteral("Tone mapping is currently: enabled") }));
}

// A videoGrabber document is applied in its fixed order of steps, restart
// held back until its end; the first document never restarts the grabber.
TEST(GrabberWrapper, VideoGrabberDocumentStepsInOrder)
{
	LogSpy log({ GRABBER_LOG, VIDEO_WRAPPER_LOG, QStringLiteral("SIGNAL_OLD"), QStringLiteral("SIGNAL_AUTO"),
				   QStringLiteral("AUTOTONEMAPPING") },
		Logger::DEBUG);
	TestVideoWrapper w;
	w.grabber->setMode(1280, 720, 30, nv12, QStringLiteral("USB Video"));
	w.grabber->open();
	qsizetype streamChangedAt = -1;
	QObject::connect(&w, &GrabberWrapper::SignalVideoStreamChanged, &w, [&]() { streamChangedAt = log.records().size(); });

	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("videoMode"), QStringLiteral("1920x1080") } }));
	EXPECT_TRUE(w.grabber->calls.isEmpty());
	EXPECT_TRUE(log.contains(QStringLiteral("Delayed restart of the grabber due to change of the capturing resolution")));
	EXPECT_EQ(streamChangedAt, log.records().size());

	log.clear();
	const QJsonObject second = with(defaultVideoGrabber(), {
		{ QStringLiteral("autoResume"), true }, { QStringLiteral("led_off_pause"), true },
		{ QStringLiteral("cropLeft"), 2 }, { QStringLiteral("cropRight"), 4 }, { QStringLiteral("cropTop"), 6 }, { QStringLiteral("cropBottom"), 8 },
		{ QStringLiteral("input"), 1 }, { QStringLiteral("cecHdrStart"), 5 }, { QStringLiteral("cecHdrStop"), 6 },
		{ QStringLiteral("videoMode"), QStringLiteral("1280x720") }, { QStringLiteral("fps"), 30 },
		{ QStringLiteral("hardware_brightness"), 1 }, { QStringLiteral("hardware_contrast"), 2 }, { QStringLiteral("hardware_saturation"), 3 }, { QStringLiteral("hardware_hue"), 4 },
		{ QStringLiteral("hdrToneMapping"), true }, { QStringLiteral("hdrToneMappingMode"), 2 },
		{ QStringLiteral("fpsSoftwareDecimation"), 2 }, { QStringLiteral("signalDetection"), true },
		{ QStringLiteral("sDHOffsetMin"), 0.1 }, { QStringLiteral("sDVOffsetMin"), 0.2 }, { QStringLiteral("sDHOffsetMax"), 0.9 }, { QStringLiteral("sDVOffsetMax"), 0.8 },
		{ QStringLiteral("redSignalThreshold"), 10 }, { QStringLiteral("greenSignalThreshold"), 20 }, { QStringLiteral("blueSignalThreshold"), 30 },
		{ QStringLiteral("noSignalCounterThreshold"), 30 },
		{ QStringLiteral("autoSignalDetection"), true }, { QStringLiteral("wakeTime"), 500 }, { QStringLiteral("sleepTime"), 2000 },
		{ QStringLiteral("modelTolerance"), 80 }, { QStringLiteral("errorTolerance"), 12 }, { QStringLiteral("saveResources"), true },
		{ QStringLiteral("device"), QStringLiteral("USB Video") }, { QStringLiteral("videoEncoding"), QStringLiteral("nv12") },
		{ QStringLiteral("qFrame"), true },
	});
	apply(w, settings::videoGrabber, second);

	EXPECT_EQ(log.lines(), QStringList({
		QStringLiteral("Restarting video grabber is now blocked due to reloading of the configuration"),
		QStringLiteral("Auto resume is: enabled"),
		QStringLiteral("Pausing mode is: enabled"),
		QStringLiteral("Cropping image: width=1920 height=1080; crop: left=2 right=4 top=6 bottom=8 "),
		QStringLiteral("Delayed restart of the grabber due to change of selected input"),
		QStringLiteral("CEC keycode. Start: 5, stop: 6"),
		QStringLiteral("Set new width: 1280, height: 720 for capture"),
		QStringLiteral("setWidthHeight preparing to restarting video grabber 1"),
		QStringLiteral("Delayed restart of the grabber due to change of the capturing resolution"),
		QStringLiteral("Delayed restart of the grabber due to change of the framerate"),
		QStringLiteral("Set brightness to 1, contrast to 2, saturation to 3, hue to 4"),
		QStringLiteral("Delayed restart of the grabber due to change of the Brightness/Contrast/Saturation/Hue"),
		QStringLiteral("Tone mapping is currently: enabled"),
		QStringLiteral("setFpsSoftwareDecimation to: 2"),
		QStringLiteral("Signal detection is now enabled"),
		QStringLiteral("Signal detection area set to: 0.100000,0.200000 x 0.900000,0.800000"),
		QStringLiteral("Signal threshold set to: {25, 51, 76} and frames: 30"),
		QStringLiteral("Automatic signal detection is now enabled"),
		QStringLiteral("Automatic signal detection -> errorTolerance: 12, modelTolerance: 80, sleepTime: 2000, wakeTime: 500"),
		QStringLiteral("setDeviceVideoStandard preparing to restart video grabber. Old: 'auto' new: 'USB Video'"),
		QStringLiteral("Delayed restart of the grabber due to change of selected device"),
		QStringLiteral("Force encoding to: nv12 (old: NO_CHANGE)"),
		QStringLiteral("Delayed restart of the grabber due to change of the video encoding format"),
		QStringLiteral("setQFrameDecimation is now: enabled"),
		QStringLiteral("Planned restart of video grabber after reloading of the configuration"),
	})) << log.lines().join(QStringLiteral("\n")).toStdString();

	// One restart, after every value was applied; then the stream is reported.
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("uninit"), QStringLiteral("start") }));
	EXPECT_EQ(streamChangedAt, log.records().size());
	EXPECT_EQ(w.grabber->getHdrToneMappingEnabled(), 2);
	EXPECT_EQ(std::vector<int>({ w.grabber->_width, w.grabber->_height, w.grabber->_fps, w.grabber->_input }),
		std::vector<int>({ 1280, 720, 30, 1 }));
	EXPECT_TRUE(w.grabber->_qframe);
	EXPECT_EQ(w.grabber->_enc, nv12);

	// The same document again changes nothing and restarts nothing.
	w.grabber->calls.clear();
	apply(w, settings::videoGrabber, second);
	EXPECT_TRUE(w.grabber->calls.isEmpty());
}

// "videoMode" is "<width>x<height>"; anything else asks for the automatic size.
TEST(GrabberWrapper, VideoModeTexts)
{
	struct Case
	{
		QJsonValue text;
		int width;
		int height;
	};
	const Case cases[] = {
		{ QStringLiteral("1920x1080"), 1920, 1080 },
		{ QStringLiteral("1280X720"), 1280, 720 },
		{ QStringLiteral("xx640xx480x"), 640, 480 },
		{ QStringLiteral("auto"), 0, 0 },
		{ QStringLiteral("1920x"), 0, 0 },
		{ QStringLiteral("x1080"), 0, 0 },
		{ QStringLiteral("wide x high"), 0, 0 },
		{ QStringLiteral("19.2x10"), 0, 0 },
		{ QStringLiteral("1920x1080x60"), 0, 0 },
		{ QString(), 0, 0 },
		{ QJsonValue(1920), 0, 0 },
		{ QJsonValue(QJsonValue::Undefined), 0, 0 },
		// A size the grabber refuses leaves the previous one.
		{ QStringLiteral("-640x480"), 320, 240 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(QJsonDocument(QJsonArray{ c.text }).toJson(QJsonDocument::Compact).toStdString());
		TestVideoWrapper w;
		w.grabber->trySetWidthHeight(320, 240);
		QJsonObject section = defaultVideoGrabber();
		if (c.text.isUndefined())
			section.remove(QStringLiteral("videoMode"));
		else
			section[QStringLiteral("videoMode")] = c.text;
		apply(w, settings::videoGrabber, section);
		EXPECT_EQ(w.grabber->_width, c.width);
		EXPECT_EQ(w.grabber->_height, c.height);
	}
}

// A missing key reads as its fallback; an empty document configures the
// grabber with all of them.
TEST(GrabberWrapper, MissingKeysReadAsFallbacks)
{
	LogSpy log({ QStringLiteral("SIGNAL_OLD"), QStringLiteral("SIGNAL_AUTO"), QStringLiteral("AUTOTONEMAPPING") }, Logger::DEBUG);
	TestVideoWrapper w;
	apply(w, settings::videoGrabber, QJsonObject());
	apply(w, settings::automaticToneMapping, QJsonObject());
	EXPECT_EQ(w.grabber->_deviceName, QStringLiteral("auto"));
	EXPECT_EQ(w.grabber->_enc, NO_CHANGE);
	EXPECT_EQ(w.grabber->getFpsSoftwareDecimation(), 1);
	EXPECT_EQ(log.lines(), QStringList({
		QStringLiteral("Tone mapping is currently: disabled"),
		QStringLiteral("Signal detection area set to: 0.250000,0.250000 x 0.750000,0.750000"),
		QStringLiteral("Signal threshold set to: {0, 0, 0} and frames: 50"),
		QStringLiteral("Automatic signal detection -> errorTolerance: 9, modelTolerance: 90, sleepTime: 1000, wakeTime: 0"),
		QStringLiteral("Enabled: no, time to enable: 30s, time to disable: 500ms, thresholds: { 155, 175, 160}"),
	}));

	log.clear();
	apply(w, settings::automaticToneMapping, QJsonDocument::fromJson(R"({ "enable": true, "tone_mapping_y_threshold": 200,
		"tone_mapping_u_threshold": 190, "tone_mapping_v_threshold": 170, "time_to_tone_mapping": 60,
		"time_to_disable_tone_mapping": 700 })").object());
	EXPECT_EQ(log.lines(), QStringList{ QStringLiteral("Enabled: yes, time to enable: 60s, time to disable: 700ms, thresholds: { 200, 190, 170}") });

	// Other sections are not the video grabber's.
	log.clear();
	apply(w, settings::systemGrabber, with(defaultVideoGrabber(), { { QStringLiteral("signalDetection"), true } }));
	apply(w, settings::logger, QJsonObject());
	EXPECT_TRUE(log.lines().isEmpty());
	EXPECT_FALSE(w.grabber->_signalDetectionEnabled);
}

// A saved calibration comes back through the settings: damaged points are
// dropped one by one, the rest recognises the board.
TEST(GrabberWrapper, CalibrationTravelsThroughTheSettings)
{
	LogSpy log({ VIDEO_WRAPPER_LOG, QStringLiteral("SIGNAL_AUTO") });
	HubRecorder hub;
	TestVideoWrapper w;
	TestGrabber& g = *w.grabber;
	g.setMode(64, 36, 30, yuyv, QStringLiteral("USB Video"));
	g.open();
	QStringList saved;
	QObject::connect(&w, &GrabberWrapper::SignalSaveCalibration, &w, [&saved](const QString& data) { saved << data; });

	Image<ColorRgb> boardFrame(64, 36);
	for (int y = 0; y < 36; ++y)
		for (int x = 0; x < 64; ++x)
			boardFrame(unsigned(x), unsigned(y)) = ColorRgb(uint8_t(x * 4), uint8_t(y * 7), 99);
	int64_t now = 1000;
	g.startCalibration(now);
	// One frame sets the points up, 100 SDR frames, one too early for HDR,
	// one that starts the HDR half and 100 HDR frames.
	for (int i = 0; i < 203; ++i)
	{
		now += (i == 0) ? 200 : (i == 102) ? 500 : 20;
		g.handleNewFrame(0, boardFrame.clone(), quint64(i), 0, now);
	}
	ASSERT_EQ(saved.size(), 1) << w.getCalibrationInfo().toJson().toStdString();

	QJsonObject section = QJsonDocument::fromJson(saved[0].toUtf8()).object();
	QJsonArray sdr = section[QStringLiteral("calibration_sdr")].toArray();
	const qsizetype good = sdr.size();
	const char* const damaged[] = {
		R"({"x": 64, "y": 1, "color": [1, 2, 3]})",
		R"({"x": 1, "y": -1, "color": [1, 2, 3]})",
		R"({"y": 1, "color": [1, 2, 3]})",
		R"({"x": 1, "y": 1, "color": [1, 2]})",
		R"({"x": 1, "y": 1, "color": [1, 2, 256]})",
		R"({"x": 1, "y": 1, "color": "red"})",
	};
	for (const char* point : damaged)
		sdr.append(QJsonDocument::fromJson(point).object());
	section[QStringLiteral("calibration_sdr")] = sdr;
	apply(w, settings::videoDetection, section);
	EXPECT_EQ(log.count(QStringLiteral("Calibration data are damaged")), 6);
	EXPECT_EQ(good, 160);

	apply(w, settings::videoGrabber, with(defaultVideoGrabber(), { { QStringLiteral("autoSignalDetection"), true },
															 { QStringLiteral("sleepTime"), 0 }, { QStringLiteral("wakeTime"), 0 } }));
	g.setMode(64, 36, 30, yuyv, QStringLiteral("USB Video"));
	hub.frames.clear();
	g.handleNewFrame(0, boardFrame.clone(), 300, 0, now += 20);
	EXPECT_TRUE(hub.frames.empty());
	EXPECT_TRUE(g.DetectionAutomatic::isSignalLost());
	g.handleNewFrame(0, filledImage(64, 36, ColorRgb(200, 200, 200)), 301, 0, now += 20);
	EXPECT_EQ(hub.frames.size(), 1u);

	// A calibration of width 0 keeps no point: there is none to recognise.
	section[QStringLiteral("width")] = 0;
	log.clear();
	apply(w, settings::videoDetection, section);
	EXPECT_TRUE(log.contains(QStringLiteral("Calibration data are damaged")));
	g.handleNewFrame(0, boardFrame.clone(), 302, 0, now += 20);
	EXPECT_EQ(hub.frames.size(), 2u);
	EXPECT_TRUE(log.contains(QStringLiteral("Don't have a calibration data. Please run the calibration procedure in the panel grabber tab.")));
}

// What the web interface reads of the video grabber.
TEST(GrabberWrapper, JsonInfoNamesTheWrapperAndTheLut)
{
	QTemporaryDir directory;
	ASSERT_TRUE(directory.isValid());
	TestVideoWrapper w(directory.path() + QStringLiteral("/./"));
	const QString lutPath = QDir::cleanPath(directory.path() + QStringLiteral("/lut_lin_tables.3d"));

	QJsonObject info = w.getJsonInfo();
	EXPECT_EQ(info[QStringLiteral("active")].toString(), VIDEO_WRAPPER_LOG);
	EXPECT_EQ(info[QStringLiteral("available")].toArray(), QJsonArray{ QStringLiteral("Video capturing (MF)") });
	EXPECT_EQ(info[QStringLiteral("lut_for_hdr_path")].toString(), lutPath);
	EXPECT_EQ(info[QStringLiteral("lut_for_hdr_exists")], QJsonValue(0));
	EXPECT_FALSE(info.contains(QStringLiteral("lut_for_hdr_modified_date")));
	EXPECT_TRUE(info.contains(QStringLiteral("video_devices")));

	QFile lut(lutPath);
	ASSERT_TRUE(lut.open(QIODevice::WriteOnly));
	lut.close();
	const QDateTime modified = QDateTime::fromMSecsSinceEpoch(1700000000123);
	ASSERT_TRUE(lut.open(QIODevice::ReadWrite));
	ASSERT_TRUE(lut.setFileTime(modified, QFileDevice::FileModificationTime));
	lut.close();
	info = w.getJsonInfo();
	EXPECT_EQ(info[QStringLiteral("lut_for_hdr_exists")], QJsonValue(1));
	EXPECT_EQ(info[QStringLiteral("lut_for_hdr_modified_date")], QJsonValue(qint64(1700000000123)));

	EXPECT_EQ(w.getVideoCurrentModeResolution(), QString());
	w.grabber->setMode(640, 480, 60, yuyv, QStringLiteral("USB Video"));
	w.grabber->open();
	EXPECT_EQ(w.getVideoCurrentModeResolution(), QStringLiteral("640x480x60 YUYV"));
}

// Start, stop and the grabber's signals through the wrapper.
TEST(GrabberWrapper, StartStopAndRelays)
{
	LogSpy log({ VIDEO_WRAPPER_LOG });
	HubRecorder hub;
	TestVideoWrapper w;

	EXPECT_TRUE(w.start());
	EXPECT_TRUE(w.start());
	EXPECT_EQ(w.grabber->calls, QStringList{ QStringLiteral("start") });
	w.stop();
	w.stop();
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("start"), QStringLiteral("stop") }));
	EXPECT_EQ(hub.performance, std::vector<bool>({ false, false }));

	emit w.grabber->SignalCapturingException("device gone");
	EXPECT_TRUE(log.contains(QStringLiteral("Grabber signals error (device gone)")));

	std::vector<bool> states;
	QObject::connect(&w, &GrabberWrapper::SignalSetNewComponentStateToAllInstances, &w,
		[&states](orvexium::Components, bool enable) { states.push_back(enable); });
	emit w.grabber->SignalSetNewComponentStateToAllInstances(orvexium::VIDEOGRABBER, false);
	EXPECT_EQ(states, std::vector<bool>{ false });

	// The wrapper's own frame signal reaches the hub.
	emit w.SignalNewVideoImage(QStringLiteral("USB Video"), Image<ColorRgb>(4, 4));
	ASSERT_EQ(hub.frames.size(), 1u);
	EXPECT_EQ(hub.frames[0].name, QStringLiteral("USB Video"));
}

namespace {

// A stand-in for the wrapper, as the pipeline's tests use one.
class EmptyWrapper : public GrabberWrapper
{
public:
	EmptyWrapper() = default;
};

} // namespace

// Without a grabber the wrapper answers with empty values and ignores settings.
TEST(GrabberWrapper, WithoutGrabber)
{
	EmptyWrapper w;
	EXPECT_FALSE(w.start());
	w.stop();
	w.revive();
	EXPECT_TRUE(w.getJsonInfo().isEmpty());
	EXPECT_TRUE(w.startCalibration().isNull());
	EXPECT_EQ(w.getHdrToneMappingEnabled(), 0);
	EXPECT_EQ(w.getVideoCurrentModeResolution(), QString());
	apply(w, settings::videoGrabber, defaultVideoGrabber());
	request(orvexium::HDR, -1, true);
	emit w.SignalCecKeyPressed(0);
	w.setSignalThreshold(0.1, 0.1, 0.1, 3);
	w.setCropping(1, 1, 1, 1);

	// The listener check still reports the (missing) grabber as not running.
	HubRecorder hub;
	request(orvexium::VIDEOGRABBER, 0, true);
	EXPECT_EQ(hub.performance, std::vector<bool>{ false });
	request(orvexium::VIDEOGRABBER, 0, false);
}
