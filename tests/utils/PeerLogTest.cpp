#include <gtest/gtest.h>

#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/PeerLogGate.h>
#include <utils/PeerLogKind.h>

#include <common/LogSpy.h>
#include <common/TestClock.h>

#include <QObject>
#include <QStringList>

#include <memory>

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

// The names peers give themselves are kept as text: readable in any script,
// without control characters, cut between two characters.
TEST(PeerLogCleanName, KeepsValidTextWithoutControlCharactersWithinItsBytes)
{
	struct Case
	{
		QByteArray utf8;
		int max;
		QString expected;
	};
	const Case cases[] = {
		{ "K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85", 64, QStringLiteral("K\u00fcche \u5ba2\u5385") },
		{ "O\nFAKELINE\x1b[31m\x7f\tend", 64, QStringLiteral("OFAKELINE[31mend") },
		// C1 controls (U+0085 next line, U+009B CSI) are dropped as well
		{ "a\xc2\x85" "b\xc2\x9b" "c", 64, QStringLiteral("abc") },
		// a cut never splits a character: 4 bytes take one of three bytes
		{ "\xe5\xae\xa2\xe5\xae\xa2", 4, QString(1, QChar(0x5ba2)) },
		{ "\xf0\x9f\x92\xa1x", 3, QString() },
		{ "\xf0\x9f\x92\xa1x", 5, QStringLiteral("\U0001F4A1x") },
		// an invalid sequence is shown as the replacement character
		{ "a\xff" "b", 64, QStringLiteral("a\ufffdb") },
		{ "back\\slash", 64, QStringLiteral("back\\slash") },
		{ "", 64, QString() },
	};
	for (const Case& c : cases)
	{
		const QString name = PeerLog::cleanName(c.utf8, c.max);
		EXPECT_EQ(name, c.expected) << c.utf8.toHex().constData();
		EXPECT_LE(name.toUtf8().size(), c.max);
	}
	// decoded text the same way
	EXPECT_EQ(PeerLog::cleanName(QStringLiteral("O\nFAKE\u001b"), 80), QStringLiteral("OFAKE"));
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

// A crowd of peers, each within its share, gets the total a window and one
// summary with the count of the rest and the number of peers; the peers that
// passed have their own summaries, which count against the next window.
TEST(PeerLogLimiter, AllPeersTogetherGetATotalAndTheCrowdOneSummary)
{
	testsupport::TestClock clock(1'000'000);
	PeerLogLimiter limiter(5, 60'000, 256, 30);

	int passed = 0;
	for (int peer = 0; peer < 1000; ++peer)
	{
		for (int line = 0; line < 20; ++line)
			passed += limiter.admit(QStringLiteral("127.0.%1.%2").arg(peer / 250).arg(peer % 250 + 1)) ? 1 : 0;
	}
	EXPECT_EQ(passed, 30);
	EXPECT_LE(limiter.trackedPeers(), 6);
	EXPECT_TRUE(limiter.counting());

	clock.advance(60'000);
	const auto summaries = limiter.takeSummaries();
	ASSERT_EQ(summaries.size(), 7);
	EXPECT_EQ(summaries[0].first, "994 peers");
	EXPECT_EQ(summaries[0].second, 994 * 20);
	for (int i = 1; i < 7; ++i)
		EXPECT_EQ(summaries[i].second, 15) << summaries[i].first.toStdString();
	EXPECT_FALSE(limiter.counting());

	// the next window: the summaries took 6 of its 30 lines
	passed = 0;
	for (int peer = 0; peer < 100; ++peer)
		passed += limiter.admit(QStringLiteral("10.1.0.%1").arg(peer)) ? 1 : 0;
	EXPECT_EQ(passed, 24);

	// a crowd of one is named by that peer; what is left goes out with the owner
	PeerLogLimiter small(1, 60'000, 256, 1);
	EXPECT_TRUE(small.admit("a"));
	EXPECT_FALSE(small.admit("b"));
	EXPECT_FALSE(small.admit("b"));
	const auto all = small.takeAllSummaries();
	ASSERT_EQ(all.size(), 1);
	EXPECT_EQ(all[0].first, "b");
	EXPECT_EQ(all[0].second, 2);
	EXPECT_EQ(PeerLogLimiter::crowdName(1), "1 peer");
}

// One kind of line for the whole process: shared by every caller, limited per
// peer and in all, summed up on the logger the lines went to; another kind
// has its own total, so its line still comes while the first is held back.
TEST(PeerLogKind, ACrowdOfAddressesGetsTheTotalThenOneSummaryAndOtherKindsStillWrite)
{
	testsupport::TestClock clock(1'000'000);
	Logger* log = Logger::getInstance(QStringLiteral("PEERLOG_KIND_TEST"));
	log->setMinLevel(Logger::INFO);
	testsupport::LogSpy spy{ QStringLiteral("PEERLOG_KIND_TEST") };
	PeerLogKind requests(QStringLiteral("Bad requests from"), Logger::WARNING, 5, 30);
	PeerLogKind headers(QStringLiteral("Bad headers from"), Logger::WARNING, 5, 30);

	int written = 0;
	for (int peer = 0; peer < 1000; ++peer)
	{
		const QString address = QStringLiteral("127.0.%1.%2").arg(peer / 250).arg(peer % 250 + 1);
		for (int line = 0; line < 5; ++line)
			written += requests.admit(address, log) ? 1 : 0;
	}
	EXPECT_EQ(written, 30);
	EXPECT_TRUE(headers.admit(QStringLiteral("127.1.0.1"), log)) << "another kind is not held back";
	EXPECT_TRUE(spy.records().isEmpty()) << "nothing is summed up while the minute runs";

	// a level the logger does not write is not counted
	log->setMinLevel(Logger::ERROR);
	EXPECT_FALSE(requests.admit(QStringLiteral("127.0.0.1"), log));
	log->setMinLevel(Logger::INFO);

	clock.advance(60'000);
	EXPECT_TRUE(requests.admit(QStringLiteral("127.2.0.1"), log));
	const QList<testsupport::LogSpy::Record> summaries = spy.records();
	ASSERT_EQ(summaries.size(), 1);
	EXPECT_EQ(summaries[0].level, Logger::WARNING);
	EXPECT_EQ(summaries[0].text, "Bad requests from 994 peers: 4970 more in the last minute");
}

TEST(PeerLogGate, WritesTheFirstLineOfAPeerAndSumsUpTheRestAtTheirLevel)
{
	testsupport::TestClock clock(1'000'000);
	Logger* log = Logger::getInstance(QStringLiteral("PEERLOG_GATE_TEST"));
	log->setMinLevel(Logger::INFO);
	testsupport::LogSpy spy{ QStringLiteral("PEERLOG_GATE_TEST") };
	QObject owner;
	auto* gate = new PeerLogGate(log, &owner);

	struct Line
	{
		int level;
		const char* peer;
		bool written;
	};
	const Line lines[] = {
		{ Logger::ERROR, "Replies of a", true },
		{ Logger::ERROR, "Replies of a", false },
		{ Logger::ERROR, "Replies of a", false },
		// another peer, and another level of the same peer, count apart
		{ Logger::ERROR, "Replies of b", true },
		{ Logger::WARNING, "Replies of a", true },
		{ Logger::WARNING, "Replies of a", false },
		// a level the logger does not write is not counted
		{ Logger::DEBUG, "Replies of a", false },
		{ Logger::DEBUG, "Replies of a", false },
	};
	for (const Line& line : lines)
		EXPECT_EQ(gate->admit(line.level, line.peer), line.written) << line.peer << " " << line.level;
	EXPECT_TRUE(spy.records().isEmpty()) << "nothing is summed up while the window is open";

	// an ended window is summed up before the next line of any peer
	clock.advance(60'000);
	EXPECT_TRUE(gate->admit(Logger::ERROR, "Replies of b"));
	const QList<testsupport::LogSpy::Record> summaries = spy.records();
	ASSERT_EQ(summaries.size(), 2);
	EXPECT_EQ(summaries[0].level, Logger::WARNING);
	EXPECT_EQ(summaries[0].text, "Replies of a: 1 more in the last minute");
	EXPECT_EQ(summaries[1].level, Logger::ERROR);
	EXPECT_EQ(summaries[1].text, "Replies of a: 2 more in the last minute");

	// what is held back when the gate goes is not lost
	EXPECT_FALSE(gate->admit(Logger::ERROR, "Replies of b"));
	spy.clear();
	delete gate;
	ASSERT_EQ(spy.records().size(), 1);
	EXPECT_EQ(spy.records()[0].text, "Replies of b: 1 more in the last minute");
}

} // namespace
