// The sound capture: its settings, the handles of the music effects and the
// life of the capture thread (with a fake audio input), the spectrum
// analysis of single buffers and the fixed-point transform against a plain
// discrete Fourier transform.

#include <base/SoundCapture.h>
#include <effects/AnimationBaseMusic.h>
#include <effects/Painter.h>
#include <sound-capture/linux/SoundCaptureWindows.h>
#include <utils/Logger.h>

#include <common/FakeAudioInput.h>
#include <common/LogSpy.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using testsupport::FakeAudioInput;
using testsupport::LogSpy;
using testsupport::waitFor;
using Record = FakeAudioInput::Record;

const QString SOUND_LOG = QStringLiteral("SOUND_GRABBER");
const QJsonObject FAKE_IN{ { "enable", true }, { "device", "Fake In" }, { "enable_smoothing", true } };

QJsonObject with(QJsonObject section, const QString& key, const QJsonValue& value)
{
	section[key] = value;
	return section;
}

std::vector<int16_t> silence()
{
	return std::vector<int16_t>(1024, 0);
}

std::vector<int16_t> tone(double frequencyHz, double amplitude, double sampleRate = 22050.0)
{
	std::vector<int16_t> samples(1024);
	for (size_t i = 0; i < samples.size(); ++i)
		samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * double(i) / sampleRate)));
	return samples;
}

// A sound capture over a fake input whose record the test keeps.
struct FakeCapture
{
	explicit FakeCapture(const QJsonObject& settings, QList<QString> devices = { QStringLiteral("Fake In") })
		: record(std::make_shared<Record>())
		, capture(std::make_unique<SoundCaptureWindows>(QJsonDocument(settings),
			  std::make_unique<FakeAudioInput>(record, std::move(devices))))
	{
	}

	// Queues the buffers and waits until the capture thread has analysed
	// them: it asks for the next buffer only after the last one's analysis.
	bool analyse(const std::vector<std::vector<int16_t>>& buffers)
	{
		const int reads = record->readCount();
		for (const auto& buffer : buffers)
			record->queue(buffer);
		return waitFor([&] { return record->drained() && record->readCount() > reads + int(buffers.size()); });
	}

	std::shared_ptr<Record> record;
	std::unique_ptr<SoundCaptureWindows> capture;
};

// A capture base whose recording the test drives itself, one buffer at a time.
class ManualCapture : public SoundCapture
{
public:
	using SoundCapture::SoundCapture;

protected:
	void start() override { setRunning(true); }
	void stop() override { setRunning(false); }
};

// A music animation polling the process-wide result, as an effect's does.
class PollingAnimation : public AnimationBaseMusic
{
public:
	bool play(Painter&) override { return false; }
};

struct Poller
{
	const SoundCaptureResult* poll(SoundCapture& capture)
	{
		return capture.hasResult(&animation, lastIndex, nullptr, nullptr, nullptr, &step);
	}

	PollingAnimation animation;
	uint32_t lastIndex = 0;
	int step = 0;
};

} // namespace

TEST(SoundCaptureSettings, SectionDecidesTheDeviceAndWhetherItIsActive)
{
	struct Case
	{
		const char* what;
		QJsonObject section;
		bool active;
		QString device;
		QString line;
	};
	const QString disabled = QStringLiteral("Sound device is disabled");
	const Case cases[] = {
		{ "a device", FAKE_IN, true, "Fake In", "Sound device 'Fake In' is selected for activation" },
		{ "blanks only", with(FAKE_IN, "device", "   "), false, "", disabled },
		{ "switched off", with(FAKE_IN, "enable", false), false, "", disabled },
		{ "no keys", QJsonObject(), false, "", disabled },
		{ "kept as given", with(FAKE_IN, "device", " Fake In | 1 "), true, " Fake In | 1 ",
			"Sound device ' Fake In | 1 ' is selected for activation" },
	};

	FakeCapture fake(QJsonObject(), { "Mic", "Line In" });
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LogSpy log({ SOUND_LOG });
		fake.capture->settingsChangedHandler(settings::soundEffect, QJsonDocument(c.section));
		const QJsonObject info = fake.capture->getJsonInfo();
		EXPECT_EQ(info["active"].toBool(), c.active);
		EXPECT_EQ(info["device"].toString(), c.device);
		EXPECT_EQ(info["sound_available"].toArray(), (QJsonArray{ "Mic", "Line In" }));
		EXPECT_EQ(log.lines(), QStringList{ c.line });

		// Another section changes nothing.
		fake.capture->settingsChangedHandler(settings::leds, QJsonDocument(QJsonObject()));
		EXPECT_EQ(fake.capture->getJsonInfo(), info);
	}

	// The constructor applies the section the same way.
	EXPECT_TRUE(FakeCapture(FAKE_IN).capture->getJsonInfo()["active"].toBool());
}

// Without smoothing a result is handed out once; "enable": false leaves the
// smoothing setting as it was.
TEST(SoundCaptureSettings, SwitchedOffSectionKeepsTheSmoothingSetting)
{
	FakeCapture fake(with(FAKE_IN, "enable_smoothing", false));
	const uint32_t handle = fake.capture->open();
	Poller poller;

	const auto pollsAfterABuffer = [&]() {
		EXPECT_TRUE(fake.analyse({ silence() }));
		const bool first = poller.poll(*fake.capture) != nullptr;
		const bool second = poller.poll(*fake.capture) != nullptr;
		return std::make_pair(first, second);
	};
	EXPECT_EQ(pollsAfterABuffer(), std::make_pair(true, false));

	fake.capture->settingsChangedHandler(settings::soundEffect,
		QJsonDocument(QJsonObject{ { "enable", false }, { "device", "Fake In" }, { "enable_smoothing", true } }));
	EXPECT_EQ(pollsAfterABuffer(), std::make_pair(true, false)) << "the running capture goes on, unsmoothed";

	fake.capture->settingsChangedHandler(settings::soundEffect, QJsonDocument(FAKE_IN));
	EXPECT_EQ(pollsAfterABuffer(), std::make_pair(true, true));
	fake.capture->close(handle);
}

TEST(SoundCaptureHandles, FirstHandleStartsTheDeviceAndTheLastStopsIt)
{
	FakeCapture fake(with(FAKE_IN, "device", "  Fake In | default device "));
	LogSpy log({ SOUND_LOG });

	const uint32_t first = fake.capture->open();
	ASSERT_TRUE(waitFor([&] { return fake.record->deviceOpen(); }));
	EXPECT_EQ(fake.record->openedNames(), QStringList{ "Fake In" }) << "the text before '|', trimmed";
	EXPECT_TRUE(fake.capture->isRunning());

	const uint32_t second = fake.capture->open();
	EXPECT_NE(first, second);
	EXPECT_EQ(log.lines(), (QStringList{ "Sound device is starting", "Opening device: Fake In",
							   QString("Sound device has started (handle: %1)").arg(first),
							   "Sound device is already running" }));

	log.clear();
	fake.capture->close(4242);
	fake.capture->close(first);
	EXPECT_EQ(log.lines(), (QStringList{ "Releasing sound grabber (handle: 4242)",
							   QString("Releasing sound grabber (handle: %1)").arg(first) }));
	EXPECT_TRUE(fake.record->deviceOpen());

	log.clear();
	fake.capture->close(second);
	// Closed before close returns.
	EXPECT_EQ(fake.record->closeCount(), 1);
	EXPECT_FALSE(fake.record->deviceOpen());
	EXPECT_FALSE(fake.capture->isRunning());
	EXPECT_EQ(log.lines(),
		(QStringList{ QString("Releasing sound grabber (handle: %1)").arg(second), "The sound device stops",
			"Closing hardware sound driver: 'Fake In'", "Hardware sound driver is closed",
			"The sound device has been stopped" }));

	// Handles are not reused; the next first open records again.
	const uint32_t third = fake.capture->open();
	EXPECT_GT(third, second);
	ASSERT_TRUE(waitFor([&] { return fake.record->openedNames().size() == 2; }));
	fake.capture->close(third);
	EXPECT_EQ(fake.record->closeCount(), 2);
}

// A handle given out while nothing is configured still counts: the capture
// started later stops only when that handle is closed as well.
TEST(SoundCaptureHandles, HandleWithoutConfiguredDeviceCounts)
{
	FakeCapture fake(with(FAKE_IN, "enable", false));
	LogSpy log({ SOUND_LOG });

	const uint32_t unconfigured = fake.capture->open();
	EXPECT_NE(unconfigured, 0u);
	EXPECT_FALSE(fake.capture->isRunning());
	const QList<LogSpy::Record> records = log.records();
	ASSERT_EQ(records.size(), 1);
	EXPECT_EQ(records[0].level, Logger::ERROR);
	EXPECT_EQ(records[0].text, "Sound device is not configured");

	fake.capture->settingsChangedHandler(settings::soundEffect, QJsonDocument(FAKE_IN));
	const uint32_t configured = fake.capture->open();
	ASSERT_TRUE(waitFor([&] { return fake.record->deviceOpen(); }));

	fake.capture->close(configured);
	EXPECT_TRUE(fake.record->deviceOpen());
	fake.capture->close(unconfigured);
	EXPECT_FALSE(fake.record->deviceOpen());
	EXPECT_FALSE(fake.capture->isRunning());
}

// A capture thread that ends by itself stops the capture in the object's
// thread; the handle stays, and the next first open tries again.
TEST(SoundCaptureThread, FailureEndsTheRecordingWithItsLine)
{
	struct Case
	{
		const char* what;
		std::optional<AudioInput::OpenResult> open;
		std::optional<int> readFailure;
		QString line;
	};
	const Case cases[] = {
		{ "unknown name", AudioInput::OpenResult{ AudioInput::OpenStatus::NotFound, 0 }, {},
			"Could not find 'Fake In' device for open" },
		{ "format refused", AudioInput::OpenResult{ AudioInput::OpenStatus::Refused, -22 }, {},
			"Error during opening sound device 'Fake In'. Error code: -22" },
		{ "start refused", AudioInput::OpenResult{ AudioInput::OpenStatus::StartFailed, -77 }, {},
			"Error during starting sound device 'Fake In'. Error code: -77" },
		{ "read failed", {}, -5, "Error during reading sound device 'Fake In'. Error code: -5" },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		FakeCapture fake(FAKE_IN);
		if (c.open)
			fake.record->answerOpen(*c.open);
		if (c.readFailure)
			fake.record->failReads(*c.readFailure);
		LogSpy log({ SOUND_LOG });

		const uint32_t handle = fake.capture->open();
		ASSERT_TRUE(waitFor([&] { return log.contains("Hardware sound driver is closed"); }))
			<< log.lines().join('\n').toStdString();
		// The opening thread writes its "has started" line after starting the
		// capture thread, which may have failed by then: that line can come anywhere.
		QStringList lines = log.lines();
		lines.removeIf([](const QString& line) { return line.startsWith("Sound device has started"); });
		const qsizetype failure = lines.indexOf(c.line);
		ASSERT_GE(failure, 0) << lines.join('\n').toStdString();
		EXPECT_EQ(lines.mid(failure + 1),
			(QStringList{ "Closing hardware sound driver: 'Fake In'", "Hardware sound driver is closed" }));
		EXPECT_FALSE(fake.capture->isRunning());
		EXPECT_FALSE(fake.record->deviceOpen());

		log.clear();
		fake.record->answerOpen({ AudioInput::OpenStatus::Opened, 0 });
		const uint32_t again = fake.capture->open();
		EXPECT_TRUE(log.contains("Sound device is starting"));
		fake.capture->close(again);
		fake.capture->close(handle);
	}
}

TEST(SpectrumAnalysis, BuffersNeedARunningCaptureAndAtMost1024Points)
{
	ManualCapture capture{ QJsonDocument(FAKE_IN) };
	Poller poller;
	std::vector<int16_t> buffer = tone(700, 8000);
	EXPECT_FALSE(capture.analyzeSpectrum(buffer.data(), 10)) << "not running";

	const uint32_t handle = capture.open();
	poller.poll(capture);
	EXPECT_FALSE(capture.analyzeSpectrum(buffer.data(), 11));
	EXPECT_EQ(buffer, tone(700, 8000)) << "not transformed";
	EXPECT_EQ(poller.poll(capture), nullptr) << "no evaluation";

	std::vector<int16_t> quiet = silence();
	EXPECT_TRUE(capture.analyzeSpectrum(quiet.data(), 10));
	EXPECT_NE(poller.poll(capture), nullptr);
	capture.close(handle);
	EXPECT_FALSE(capture.analyzeSpectrum(quiet.data(), 10));
}

// Sound is reported when it starts; silence is reported on its 22nd buffer,
// once, and a sample of 9 is not silence.
TEST(SpectrumAnalysis, SoundAndSilenceAreReportedOnce)
{
	ManualCapture capture{ QJsonDocument(FAKE_IN) };
	LogSpy log({ SOUND_LOG });
	const uint32_t handle = capture.open();
	const QString sound = QStringLiteral("Audio Stream: audio data successfully captured and sound detected.");
	const QString quiet = QStringLiteral("Audio Stream: audio data captured, but it is silent.");

	const auto analyse = [&](std::vector<int16_t> buffer, int times = 1) {
		for (int i = 0; i < times; ++i)
		{
			std::vector<int16_t> copy = buffer;
			ASSERT_TRUE(capture.analyzeSpectrum(copy.data(), 10));
		}
	};

	std::vector<int16_t> nine = silence();
	nine[0] = 9;
	analyse(nine);
	EXPECT_EQ(log.count(sound), 1);
	std::vector<int16_t> eight = silence();
	eight[0] = 8;
	eight[1023] = -8;
	analyse(eight, 20);
	analyse(silence());
	EXPECT_EQ(log.count(quiet), 0) << "21 silent buffers";
	analyse(silence());
	EXPECT_EQ(log.count(quiet), 1) << "the 22nd";
	analyse(silence(), 40);
	EXPECT_EQ(log.count(quiet), 1);

	analyse(tone(700, 8000));
	EXPECT_EQ(log.count(sound), 2);
	analyse(tone(700, 8000), 5);
	EXPECT_EQ(log.count(sound), 2);
	const QList<LogSpy::Record> records = log.records();
	EXPECT_EQ(std::count_if(records.begin(), records.end(),
				  [](const LogSpy::Record& r) { return r.level == Logger::WARNING; }),
		1);
	capture.close(handle);
}

// A tone's energy lands in the band of its frequency (a bin is 22,050 / 1,024
// Hz wide; bands 0..7 start at bins 0, 4, 12, 24, 48, 96, 192, 288).
TEST(SpectrumAnalysis, ToneFillsTheBandOfItsFrequency)
{
	struct Case
	{
		double frequency;
		int band;
	};
	const Case cases[] = { { 43, 0 }, { 172, 1 }, { 388, 2 }, { 700, 3 }, { 1500, 4 }, { 3000, 5 }, { 5000, 6 },
		{ 9000, 7 } };

	ManualCapture capture{ QJsonDocument(FAKE_IN) };
	const uint32_t handle = capture.open();
	Poller poller;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.frequency);
		// The first buffer of a louder band only sets its maximum; the result
		// of the second one is handed out.
		for (int i = 0; i < 2; ++i)
		{
			std::vector<int16_t> buffer = tone(c.frequency, 12000);
			ASSERT_TRUE(capture.analyzeSpectrum(buffer.data(), 10));
		}
		const SoundCaptureResult* result = poller.poll(capture);
		ASSERT_NE(result, nullptr);
		for (int band = 0; band < SoundCaptureResult::BANDS; ++band)
		{
			if (band != c.band)
			{
				EXPECT_GT(result->bandSum[c.band], 4 * result->bandSum[band]) << "band " << band;
			}
		}
	}
	capture.close(handle);
}

// The forward transform is the discrete Fourier transform divided by the
// number of points, within the rounding of ten Q15 stages.
TEST(FixedPointFft, ForwardTransformIsTheScaledDft)
{
	constexpr int N = 1024;
	const auto cosine = [](int bin, double amplitude, double phase = 0.0) {
		std::vector<double> samples(N);
		for (int i = 0; i < N; ++i)
			samples[size_t(i)] = amplitude * std::cos(2.0 * std::numbers::pi * bin * i / N + phase);
		return samples;
	};
	const auto sum = [](std::vector<double> a, const std::vector<double>& b) {
		for (size_t i = 0; i < a.size(); ++i)
			a[i] += b[i];
		return a;
	};
	struct Case
	{
		const char* what;
		std::vector<double> samples;
	};
	const Case cases[] = {
		{ "zero", std::vector<double>(N, 0.0) },
		{ "DC", std::vector<double>(N, 12000.0) },
		{ "negative DC", std::vector<double>(N, -32768.0) },
		{ "tone on bin 5", cosine(5, 20000) },
		{ "tone on bin 300, shifted", cosine(300, 15000, 1.0) },
		{ "Nyquist", cosine(512, 10000) },
		{ "two tones", sum(cosine(33, 9000), cosine(200, 7000, 0.5)) },
		{ "tone between bins", [] {
			 const std::vector<int16_t> between = tone(700, 16000);
			 return std::vector<double>(between.begin(), between.end());
		 }() },
	};

	// e^(-2 pi i m / N) for every m: the DFT's factors repeat with k * i mod N.
	std::vector<std::complex<double>> roots(N);
	for (int m = 0; m < N; ++m)
		roots[size_t(m)] = std::polar(1.0, -2.0 * std::numbers::pi * m / N);

	for (const Case& c : cases)
	{
		const std::vector<double>& samples = c.samples;
		SCOPED_TRACE(c.what);

		std::vector<int16_t> real(N), imaginary(N, 0);
		for (int i = 0; i < N; ++i)
			real[size_t(i)] = static_cast<int16_t>(std::clamp(std::lround(samples[size_t(i)]), -32768L, 32767L));
		std::vector<int16_t> input = real;

		ASSERT_EQ(SoundCapture::fixFft(real.data(), imaginary.data(), 10, false), 0);

		int worst = 0;
		for (int k = 0; k < N; ++k)
		{
			std::complex<double> expected;
			for (int i = 0; i < N; ++i)
				expected += double(input[size_t(i)]) * roots[size_t(k * i % N)];
			expected /= N;
			worst = std::max({ worst, int(std::lround(std::abs(expected.real() - real[size_t(k)]))),
				int(std::lround(std::abs(expected.imag() - imaginary[size_t(k)]))) });
		}
		EXPECT_LE(worst, 4) << "of outputs up to 32,768";
	}

	EXPECT_EQ(SoundCapture::fixFft(nullptr, nullptr, 11, false), -1);
}
