#include <gtest/gtest.h>

#include <utils/PeerLog.h>

#include <common/TestClock.h>

namespace {

TEST(PeerLogExcerpt, ShowsOnlyAShortPrintableLineOfWhatAPeerSent)
{
	struct Case
	{
		QByteArray bytes;
		int max;
		QString expected;
	};
	const Case cases[] = {
		{ "hello", 48, "hello" },
		{ "line one\nline two\r\n", 48, "line one\\x0aline two\\x0d\\x0a" },
		{ QByteArray("\x00\x1b[2J\x7f\xff", 7), 48, "\\x00\\x1b[2J\\x7f\\xff" },
		{ "back\\slash", 48, "back\\\\slash" },
		{ "abcdefghij", 4, "abcd..." },
		{ "", 48, "" },
	};
	for (const auto& c : cases)
	{
		const QString text = PeerLog::excerpt(c.bytes, c.max);
		EXPECT_EQ(text, c.expected) << c.bytes.toHex().constData();
		EXPECT_FALSE(text.contains('\n') || text.contains('\r'));
	}

	// Text (already decoded) is cut before conversion; non-ASCII is escaped.
	EXPECT_EQ(PeerLog::excerpt(QString::fromUtf8("grün\nx"), 48), "gr\\xc3\\xbcn\\x0ax");
	EXPECT_EQ(PeerLog::excerpt(QString(100000, QLatin1Char('a')), 8), "aaaaaaaa...");
}

TEST(PeerLogLimiter, LetsTheFirstLinesOfAPeerPassAndSummarisesTheRestOncePerWindow)
{
	testsupport::TestClock clock(1'000'000);
	PeerLogLimiter limiter(3, 60'000);

	int passed = 0;
	for (int i = 0; i < 1000; ++i)
		passed += limiter.admit("10.0.0.1:5000") ? 1 : 0;
	EXPECT_EQ(passed, 3);
	// Another peer has its own share.
	EXPECT_TRUE(limiter.admit("10.0.0.2:5000"));
	EXPECT_TRUE(limiter.takeSummaries().isEmpty()) << "nothing is summarised before the window ends";

	clock.advance(60'000);
	const auto summaries = limiter.takeSummaries();
	ASSERT_EQ(summaries.size(), 1);
	EXPECT_EQ(summaries[0].first, "10.0.0.1:5000");
	EXPECT_EQ(summaries[0].second, 997);
	EXPECT_EQ(PeerLogLimiter::summaryText(summaries[0].second), "997 more in the last minute");
	EXPECT_TRUE(limiter.takeSummaries().isEmpty()) << "each summary is handed out once";

	// A new window starts with a new share.
	EXPECT_TRUE(limiter.admit("10.0.0.1:5000"));
}

TEST(PeerLogLimiter, RemembersABoundedNumberOfPeersAndKeepsTheCountsOfThoseItForgets)
{
	testsupport::TestClock clock(1'000'000);
	PeerLogLimiter limiter(1, 60'000, 4);

	EXPECT_TRUE(limiter.admit("first"));
	EXPECT_FALSE(limiter.admit("first"));
	for (int i = 0; i < 10000; ++i)
	{
		clock.advance(1);
		limiter.admit(QStringLiteral("peer %1").arg(i));
	}
	EXPECT_LE(limiter.trackedPeers(), 4);
	bool firstSummarised = false;
	for (const auto& [peer, count] : limiter.takeSummaries())
		if (peer == "first")
			firstSummarised = (count == 1);
	EXPECT_TRUE(firstSummarised);
}

} // namespace
