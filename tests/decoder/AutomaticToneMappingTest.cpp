#include "DecoderTestSupport.h"

#include <base/AutomaticToneMapping.h>
#include <utils/GlobalSignals.h>

#include <algorithm>
#include <string>

using namespace decodertest;

namespace {

// The HDR requests the tone mapping sends to the hub: +1 on, -1 off.
class RequestSpy
{
public:
	RequestSpy()
	{
		_connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalRequestComponent,
			GlobalSignals::getInstance(),
			[this](orvexium::Components component, int instance, bool listen) {
				EXPECT_EQ(component, orvexium::Components::HDR);
				EXPECT_EQ(instance, -1);
				_requests.push_back(listen ? 1 : -1);
			},
			Qt::DirectConnection);
	}
	~RequestSpy() { QObject::disconnect(_connection); }

	std::vector<int> take() { return std::exchange(_requests, {}); }

private:
	std::vector<int> _requests;
	QMetaObject::Connection _connection;
};

constexpr ToneMappingThresholds THRESHOLDS{ 180, 175, 160 };

class AutomaticToneMappingTest : public LutFixture
{
protected:
	AutomaticToneMapping tm;
	RequestSpy requests;
};

} // namespace

// Off → on after 30 s of quiet frames; a loud frame restarts the count.
TEST_F(AutomaticToneMappingTest, SwitchesOnAfterQuietSeconds)
{
	tm.setConfig(true, THRESHOLDS, 30, 500);
	ASSERT_EQ(tm.prepare(), &tm);
	LogSpy log(QStringLiteral("AUTOTONEMAPPING"));

	// Equal to a threshold is not above it.
	for (int64_t ms = 100000; ms < 120000; ms += 1000)
		tm.finilize(180, 175, 160, ms);
	tm.finilize(100, 176, 0, 120000); // loud: the count starts again
	for (int64_t ms = 121000; ms < 151000; ms += 500)
		tm.finilize(10, 20, 30, ms);
	EXPECT_TRUE(requests.take().empty());

	tm.finilize(10, 20, 30, 151000);
	EXPECT_EQ(requests.take(), std::vector<int>{ 1 });
	EXPECT_TRUE(log.contains(QStringLiteral("Tone mapping ON triggered after 30 sec")));

	// Now on: quiet frames change nothing.
	tm.finilize(10, 20, 30, 400000);
	EXPECT_TRUE(requests.take().empty());
}

// On → off once samples kept exceeding for 500 ms; the log names only the
// channels that exceeded, each with its maximum.
TEST_F(AutomaticToneMappingTest, SwitchesOffAfterLoudMilliseconds)
{
	tm.setConfig(true, THRESHOLDS, 30, 500);
	tm.setToneMapping(true);
	LogSpy log(QStringLiteral("AUTOTONEMAPPING"));

	tm.finilize(180, 200, 0, 1000000);
	tm.finilize(0, 0, 0, 1000300); // quiet: the loud count starts again
	tm.finilize(180, 200, 0, 1000400);
	tm.finilize(180, 200, 0, 1000899);
	EXPECT_TRUE(requests.take().empty());

	tm.finilize(170, 201, 161, 1000900);
	EXPECT_EQ(requests.take(), std::vector<int>{ -1 });
	EXPECT_TRUE(log.lines().contains(QStringLiteral("Tone mapping OFF triggered by:  U threshold (201),  V threshold (161),  after 500 ms")))
		<< log.lines().join(" | ").toStdString();

	// Off again: loud frames change nothing.
	tm.finilize(255, 255, 255, 2000000);
	tm.finilize(255, 255, 255, 3000000);
	EXPECT_TRUE(requests.take().empty());
}

TEST_F(AutomaticToneMappingTest, DisabledMeasuresNothing)
{
	tm.setConfig(false, THRESHOLDS, 5, 0);
	EXPECT_EQ(tm.prepare(), nullptr);
	for (int64_t ms = 0; ms < 60000; ms += 1000)
		tm.finilize(0, 0, 0, ms + 100000);
	EXPECT_TRUE(requests.take().empty());
}

// The quarter-frame decoder measures yuyv, nv12 and p010 frames on the
// pixels it samples; other formats are never measured.
TEST_F(AutomaticToneMappingTest, QuarterFrameDecoderFeedsTheMeasurement)
{
	const int width = 12, height = 8;
	for (VideoPixelFormat format : { yuyv, nv12, p010, uyvy, i420, rgb24 })
	{
		const Frame frame = makeFrame(format, width, height, rowBytes(format, width));
		const bool measured = format == yuyv || format == nv12 || format == p010;

		// The largest Y, U, V among the sampled pixels (2j, 2i).
		int maxY = 0, maxU = 0, maxV = 0;
		for (int i = 0; i < height / 2; ++i)
			for (int j = 0; j < width / 2; ++j)
			{
				const int cy = (format == yuyv || format == uyvy) ? 2 * i : i;
				maxY = std::max<int>(maxY, lumaAt(2 * j, 2 * i));
				maxU = std::max<int>(maxU, chromaUAt(j, cy));
				maxV = std::max<int>(maxV, chromaVAt(j, cy));
			}

		auto decodeTwice = [&] {
			for (int n = 0; n < 2; ++n)
			{
				Image<ColorRgb> image;
				FrameDecoder::processQImage(frame.bytes.data(), nullptr, width, height, frame.stride, format, lut(), image, false,
					tm.prepare(), frame.bytes.size());
			}
		};

		// Thresholds at the maxima: quiet, so tone mapping stays on.
		tm.setConfig(true, ToneMappingThresholds{ uint8_t(maxY), uint8_t(maxU), uint8_t(maxV) }, 30, 0);
		tm.setToneMapping(true);
		decodeTwice();
		EXPECT_TRUE(requests.take().empty()) << format;

		// One below the luma maximum: loud on Y alone.
		LogSpy log(QStringLiteral("AUTOTONEMAPPING"));
		tm.setConfig(true, ToneMappingThresholds{ uint8_t(maxY - 1), uint8_t(maxU), uint8_t(maxV) }, 30, 0);
		tm.setToneMapping(true);
		decodeTwice();
		if (measured)
		{
			EXPECT_EQ(requests.take(), std::vector<int>{ -1 }) << format;
			EXPECT_TRUE(log.contains(QStringLiteral("Tone mapping OFF triggered by:  Y threshold (%1),  after").arg(maxY)))
				<< format << ": " << log.lines().join(" | ").toStdString();
		}
		else
		{
			EXPECT_TRUE(requests.take().empty()) << format;
		}
	}
}
