// The capture benchmark: answers "pong" to pings, then reports each test once,
// on the first captured frame whose centre shows the awaited colour.

#include <base/VideoBenchmark.h>
#include <utils/GlobalSignals.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

Image<ColorRgb> frameWithCentre(const ColorRgb& centre)
{
	Image<ColorRgb> image(9, 5);
	image.fillBox(0, 0, 8, 4, 255, 255, 255);
	image(4, 2) = centre;
	return image;
}

QList<QVariant> answer(int status, const QString& message)
{
	return { status, message };
}

} // namespace

TEST(VideoBenchmark, PingsAreAnsweredAndSubscribeOnce)
{
	GlobalSignals::registerMetaTypes();
	VideoBenchmark benchmark;
	QSignalSpy updates(&benchmark, &VideoBenchmark::SignalBenchmarkUpdate);

	benchmark.benchmarkCapture(1, QStringLiteral("ping"));
	benchmark.benchmarkCapture(2, QStringLiteral("ping"));
	ASSERT_EQ(updates.count(), 2);
	EXPECT_EQ(updates.at(0), answer(1, "pong"));
	EXPECT_EQ(updates.at(1), answer(2, "pong"));

	// Subscribed once: one frame through the hub answers once, not twice.
	// The hub and the benchmark share this thread: the emit delivers the frame.
	benchmark.benchmarkCapture(3, QStringLiteral("red"));
	emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("cam"), frameWithCentre({ 200, 10, 10 }));
	ASSERT_EQ(updates.count(), 3);
	EXPECT_EQ(updates.at(2), answer(3, "red"));
}

TEST(VideoBenchmark, CentrePixelDecidesWhichTestColourMatches)
{
	struct Case
	{
		const char* colour;
		ColorRgb centre;
		bool matches;
	};
	const Case cases[] = {
		{ "red", { 200, 10, 10 }, true },
		{ "red", { 200, 35, 10 }, false },
		{ "blue", { 10, 35, 200 }, true },
		{ "green", { 10, 35, 200 }, false },
		{ "black", { 10, 35, 200 }, false },
		{ "black", { 29, 29, 29 }, true },
		{ "white", { 121, 121, 121 }, true },
		{ "white", { 120, 200, 200 }, false },
		{ "green", { 10, 130, 10 }, true },
		{ "Red", { 200, 10, 10 }, false },
		{ "purple", { 200, 10, 200 }, false },
	};

	for (const Case& c : cases)
	{
		VideoBenchmark benchmark;
		QSignalSpy updates(&benchmark, &VideoBenchmark::SignalBenchmarkUpdate);
		benchmark.benchmarkCapture(7, QString::fromLatin1(c.colour));
		benchmark.newFrame(frameWithCentre(c.centre));
		if (c.matches)
		{
			ASSERT_EQ(updates.count(), 1) << c.colour;
			EXPECT_EQ(updates.at(0), answer(7, c.colour));
		}
		else
		{
			EXPECT_EQ(updates.count(), 0) << c.colour << " " << int(c.centre.red) << "," << int(c.centre.green);
		}
	}
}

TEST(VideoBenchmark, EachTestIsAnsweredOnceAndNetworkPicturesCount)
{
	GlobalSignals::registerMetaTypes();
	VideoBenchmark benchmark;
	QSignalSpy updates(&benchmark, &VideoBenchmark::SignalBenchmarkUpdate);
	const Image<ColorRgb> red = frameWithCentre({ 250, 0, 0 });

	// Before any test nothing is answered.
	benchmark.newFrame(red);
	EXPECT_EQ(updates.count(), 0);

	benchmark.benchmarkCapture(0, QStringLiteral("ping"));
	benchmark.benchmarkCapture(4, QStringLiteral("red"));
	emit GlobalSignals::getInstance()->SignalSetGlobalImage(100, red, -1, orvexium::IMAGE, QStringLiteral("client"));
	ASSERT_EQ(updates.count(), 2);
	EXPECT_EQ(updates.at(1), answer(4, "red"));

	// After the answer the same frame produces nothing.
	benchmark.newFrame(red);
	EXPECT_EQ(updates.count(), 2);

	// "stop" unsubscribes: hub frames no longer reach the benchmark.
	benchmark.benchmarkCapture(5, QStringLiteral("stop"));
	benchmark.benchmarkCapture(6, QStringLiteral("red"));
	emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("cam"), red);
	EXPECT_EQ(updates.count(), 2);
}
