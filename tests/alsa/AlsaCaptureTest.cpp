// Sound capture on ALSA with the test PCMs of AlsaHome.h: the device list,
// recording a sine and silence, the names that are never opened and the
// device closed by the last close.

#include "AlsaHome.h"
#include "PacedFeeder.h"

#include <base/SoundCapture.h>
#include <effects/AnimationBaseMusic.h>
#include <effects/Painter.h>
#include <sound-capture/linux/AlsaAudioInput.h>
#include <sound-capture/linux/SoundCaptureWindows.h>

#include <common/LogSpy.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <memory>

using namespace alsa_test;
using testsupport::LogSpy;
using testsupport::waitFor;

namespace {

const QString SOUND_LOG = QStringLiteral("SOUND_GRABBER");

std::unique_ptr<SoundCaptureWindows> captureFrom(const QString& device)
{
	return std::make_unique<SoundCaptureWindows>(
		QJsonDocument(QJsonObject{ { "enable", true }, { "device", device }, { "enable_smoothing", true } }));
}

class PollingAnimation : public AnimationBaseMusic
{
public:
	bool play(Painter&) override { return false; }
};

// Whether this process has the file open.
bool fileIsOpen(const QString& path)
{
	const QString target = QFileInfo(path).canonicalFilePath();
	const QDir descriptors(QStringLiteral("/proc/self/fd"));
	for (const QFileInfo& entry : descriptors.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
	{
		if (entry.symLinkTarget() == target)
			return true;
	}
	return false;
}

} // namespace

// The list holds every PCM of ALSA's hints that can record and opens none of
// them: the idle PCM's FIFO, with no writer, would hold an open up, and
// stays without a reader. Whether a PCM takes the capture format shows only
// when it is opened for recording.
TEST(AlsaDevices, ListNamesThePcmsWithoutOpeningThem)
{
	alsaHome();
	IdleFifoWithoutWriter noWriter;
	ASSERT_EQ(writerOpenError(alsaHome().idleFifo()), ENXIO);

	const QList<QString> devices = AlsaAudioInput().listDevices();
	for (const char* name : { "TestInSine", "TestInZero", "TestInPaced", "TestInIdle", "TestInStereo" })
		EXPECT_TRUE(devices.contains(name)) << name;

	// The capture reports what the input lists, also while it is off.
	auto capture = std::make_unique<SoundCaptureWindows>(QJsonDocument(QJsonObject{ { "enable", false } }));
	const QJsonArray available = capture->getJsonInfo()["sound_available"].toArray();
	EXPECT_TRUE(available.contains("TestInIdle"));
	EXPECT_TRUE(available.contains("TestInStereo"));

	EXPECT_EQ(writerOpenError(alsaHome().idleFifo()), ENXIO) << "listing the devices opened the idle PCM";
}

// The sine comes paced through the FIFO: an unpaced file PCM is read to its
// end within milliseconds, and a busy machine could poll only the silence after it.
TEST(AlsaCapture, SineIsHeardInItsBand)
{
	alsaHome();
	PacedFeeder feeder(alsaHome().pacedWriter());
	auto capture = captureFrom("TestInPaced");
	LogSpy log({ SOUND_LOG });
	const uint32_t handle = capture->open();
	ASSERT_TRUE(waitFor([&] { return log.contains("Audio Stream: audio data successfully captured and sound detected."); }))
		<< log.lines().join('\n').toStdString();

	// A file PCM fills what its FIFO does not hold yet with silence, so a
	// buffer may be part sine, part zeros, and its edge is heard in every
	// band; a buffer of sine alone comes with the next ones.
	PollingAnimation animation;
	uint32_t lastIndex = 0;
	int step = 0;
	const SoundCaptureResult* result = nullptr;
	QString bands;
	const auto sineDominates = [&]() {
		bands.clear();
		bool dominates = result->bandSum[SINE_BAND] > 0;
		for (int band = 0; band < SoundCaptureResult::BANDS; ++band)
		{
			bands += QStringLiteral(" %1").arg(result->bandSum[band]);
			if (band != SINE_BAND && result->bandSum[SINE_BAND] <= 4 * result->bandSum[band])
				dominates = false;
		}
		return dominates;
	};
	ASSERT_TRUE(waitFor([&] {
		const SoundCaptureResult* next = capture->hasResult(&animation, lastIndex, nullptr, nullptr, nullptr, &step);
		if (next == nullptr)
			return false;
		result = next;
		return sineDominates();
	})) << "band sums of the last buffer:" << bands.toStdString();
	EXPECT_GT(result->peakLevel[SINE_BAND], 0);
	capture->close(handle);
	EXPECT_TRUE(log.contains("Opening device: TestInPaced"));
}

TEST(AlsaCapture, ZerosAreReportedAsSilence)
{
	alsaHome();
	auto capture = captureFrom("TestInZero");
	LogSpy log({ SOUND_LOG });
	const uint32_t handle = capture->open();
	EXPECT_TRUE(waitFor([&] { return log.contains("Audio Stream: audio data captured, but it is silent."); }));
	capture->close(handle);
	EXPECT_FALSE(log.contains("Audio Stream: audio data successfully captured and sound detected."));
}

// Only a PCM hint, compared exactly, or a plain hardware name reaches ALSA:
// a name of ALSA's own syntax could run a command or write a file.
TEST(AlsaCapture, NamesOutsideThePcmHintsAreNotOpened)
{
	alsaHome();
	const QString touched = QDir(alsaHome().path()).filePath("touched");
	struct Case
	{
		QString device;
		QString line;
	};
	const Case cases[] = {
		{ "nosuchpcm", "Could not find 'nosuchpcm' device for open" },
		{ "TestIn", "Could not find 'TestIn' device for open" },
		{ "testinsine", "Could not find 'testinsine' device for open" },
		// The name ends at the first '|'.
		{ QString("file:'|touch %1',raw").arg(touched), "Could not find 'file:'' device for open" },
		{ QString("file:'%1',raw").arg(alsaHome().sineFile()), QString("Could not find 'file:'%1',raw' device for open").arg(alsaHome().sineFile()) },
		{ "TestInStereo", "Error during opening sound device 'TestInStereo'. Error code: -22" },
		// A plain hardware name is tried; there is no such card.
		{ "hw:9,9", "Error during opening sound device 'hw:9,9'. Error code: -" },
	};

	const qint64 sineSize = QFileInfo(alsaHome().sineFile()).size();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.device.toStdString());
		auto capture = captureFrom(c.device);
		LogSpy log({ SOUND_LOG });
		const uint32_t handle = capture->open();
		ASSERT_TRUE(waitFor([&] { return log.contains("Hardware sound driver is closed"); }))
			<< log.lines().join('\n').toStdString();
		const QStringList lines = log.lines();
		EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(c.line); }))
			<< lines.join('\n').toStdString();
		capture->close(handle);
	}
	EXPECT_FALSE(QFile::exists(touched));
	EXPECT_EQ(QFileInfo(alsaHome().sineFile()).size(), sineSize);
}

TEST(AlsaCapture, LastCloseClosesTheDeviceBeforeItReturns)
{
	alsaHome();
	auto capture = captureFrom("TestInSine");
	LogSpy log({ SOUND_LOG });
	const uint32_t first = capture->open();
	const uint32_t second = capture->open();
	ASSERT_TRUE(waitFor([&] { return log.contains("Audio Stream: audio data successfully captured and sound detected."); }));
	EXPECT_TRUE(fileIsOpen(alsaHome().sineFile()));

	capture->close(first);
	EXPECT_TRUE(fileIsOpen(alsaHome().sineFile()));
	capture->close(second);
	EXPECT_FALSE(fileIsOpen(alsaHome().sineFile()));
	EXPECT_FALSE(capture->isRunning());
}
