// The network forwarder of the test daemon, fed by instance 0: targets and
// their checks, JSON requests over new connections, pictures and colours to
// flatbuffers targets on loopback, a silent JSON target beside a stream of
// pictures, the rebuild on every change, and the schema's default target.

#include "ForwarderTestSupport.h"

#include <common/FreePort.h>
#include <common/OwnTempDir.h>
#include <common/PeerProcess.h>

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

using namespace forwardtest;

namespace {

// Local sockets in a directory of this program alone, before the daemon starts.
[[maybe_unused]] const QString s_tempDir = testsupport::useOwnTempDir();
[[maybe_unused]] const testsupport::TestDaemon* s_daemon = &testsupport::TestDaemon::get();

const ColorRgb kRed(255, 0, 0);
const ColorRgb kGreen(0, 255, 0);
const ColorRgb kBlue(0, 0, 255);

// An IPv4 address of this host's interfaces other than loopback; empty when there is none.
QString interfaceAddress()
{
	for (const QHostAddress& address : QNetworkInterface::allAddresses())
		if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
			return address.toString();
	return QString();
}

} // namespace

TEST_F(ForwarderTest, WithEnableOffSwitchingItOnEndsDisabled)
{
	FlatTestServer target;
	ASSERT_FALSE(apply({ { "enable", false }, { "flat", QJsonArray{ target.address() } } }));
	EXPECT_EQ(componentState(), 0);
	// the clients are made before that line: none was
	EXPECT_TRUE(_log.lines().filter("Connecting to Orvexium").isEmpty()) << _log.lines().join('\n').toStdString();

	ASSERT_TRUE(apply({ { "enable", true }, { "flat", QJsonArray{ target.address() } } }));
	EXPECT_EQ(componentState(), 1);
	ASSERT_TRUE(target.waitCount(FlatTestServer::REGISTER, 1));
	EXPECT_EQ(target.messages()[0].origin, "Forwarder");
	EXPECT_EQ(target.messages()[0].priority, 140);
}

TEST_F(ForwarderTest, TargetsThatLeadBackToThisHostAreRejected)
{
	const int jsonPort = setting(settings::type::jsonServer).value("port").toInt(19444);
	const int flatPort = setting(settings::type::flatbufServer).value("port").toInt(19400);
	const QString own = interfaceAddress();
	FlatTestServer elsewhere;

	struct Case
	{
		QString target;
		bool json;
		bool loops;
	};
	std::vector<Case> cases = {
		{ QStringLiteral("127.0.0.1:%1").arg(jsonPort), true, true },
		{ QStringLiteral("127.0.0.2:%1").arg(jsonPort), true, true },
		{ QStringLiteral("0.0.0.0:%1").arg(jsonPort), true, true },
		{ QStringLiteral("127.0.0.1:%1").arg(jsonPort + 1), true, false },
		{ QStringLiteral("127.0.0.1:%1").arg(flatPort), false, true },
		{ QStringLiteral("127.1.2.3:%1").arg(flatPort), false, true },
		{ QStringLiteral("localhost:%1").arg(flatPort), false, true },
		{ QStringLiteral("LocalHost:%1").arg(flatPort), false, true },
		{ elsewhere.address(), false, false },
		// the local socket is taken as it is
		{ QStringLiteral("orvexium-domain"), false, false },
		// this machine's own name, whatever it resolves to
		{ QStringLiteral("%1:%2").arg(QHostInfo::localHostName()).arg(flatPort), false, true },
		{ QStringLiteral("%1:%2").arg(QHostInfo::localHostName().toUpper()).arg(jsonPort), true, true },
		{ QStringLiteral("%1:%2").arg(QHostInfo::localHostName()).arg(flatPort + 1), false, false },
	};
	if (!own.isEmpty())
	{
		cases.push_back({ QStringLiteral("%1:%2").arg(own).arg(jsonPort), true, true });
		cases.push_back({ QStringLiteral("%1:%2").arg(own).arg(flatPort), false, true });
	}

	QJsonArray json;
	QJsonArray flat;
	for (const Case& c : cases)
		(c.json ? json : flat).append(c.target);
	ASSERT_TRUE(apply({ { "enable", true }, { "json", json }, { "flat", flat } }));

	for (const Case& c : cases)
	{
		const QString loop = c.json ? QStringLiteral("Loop between JsonServer and Forwarder! (%1)").arg(c.target)
									: QStringLiteral("Loop between Flatbuffer Server and Forwarder! (%1)").arg(c.target);
		EXPECT_EQ(_log.count(loop), c.loops ? 1 : 0) << c.target.toStdString();
	}
	EXPECT_TRUE(_log.contains(QStringLiteral("Forward now to json targets '127.0.0.1:%1'").arg(jsonPort + 1)))
		<< _log.lines().join('\n').toStdString();
	EXPECT_EQ(_log.lines().filter("Connecting to Orvexium: ").size(), 2);
	EXPECT_TRUE(_log.contains(QStringLiteral("Connecting to Orvexium: %1").arg(elsewhere.address())));
	EXPECT_TRUE(_log.contains(
		QStringLiteral("Connecting to Orvexium: %1:%2").arg(QHostInfo::localHostName()).arg(flatPort + 1)));
	EXPECT_TRUE(_log.contains("Connecting to Orvexium local domain: orvexium-domain"));
	ASSERT_TRUE(elsewhere.waitCount(FlatTestServer::REGISTER, 1));
}

TEST_F(ForwarderTest, UnparsableTargetsAreLoggedAndTheOthersWork)
{
	JsonTarget good;
	FlatTestServer target;
	const QJsonArray json{ "nocolon", "a:b:c", "127.0.0.1:70000", "127.0.0.1:12a", good.address() };
	const QJsonArray flat{ "x", "::1:19400", "127.0.0.1:99999", target.address() };
	ASSERT_TRUE(apply({ { "enable", true }, { "json", json }, { "flat", flat } }));

	const char* errors[] = { "Unable to parse address (nocolon)", "Unable to parse address (a:b:c)",
		"Unable to parse port number (70000)", "Unable to parse port number (12a)", "Unable to parse address (x)",
		"Unable to parse address (::1:19400)", "Unable to parse port number (99999)" };
	for (const char* error : errors)
		EXPECT_EQ(_log.count(error), 1) << error;

	send({ { "command", "clear" }, { "priority", 50 }, { "tan", 1 } });
	ASSERT_TRUE(good.waitLines(1));
	ASSERT_TRUE(showUntilReceived(target, kGreen));
}

TEST_F(ForwarderTest, ATargetListedTwiceIsUsedOnce)
{
	JsonTarget twice;
	JsonTarget last;
	FlatTestServer flat;
	ASSERT_TRUE(apply({ { "enable", true }, { "json", QJsonArray{ twice.address(), twice.address(), last.address() } },
		{ "flat", QJsonArray{ flat.address(), flat.address() } } }));
	EXPECT_TRUE(_log.contains(QStringLiteral("Forward now to json targets '%1, %2'").arg(twice.address(), last.address())));
	EXPECT_EQ(_log.count(QStringLiteral("Connecting to Orvexium: %1").arg(flat.address())), 1);

	// one request after the other: once the second reached the last target,
	// the first is through with every target
	send({ { "command", "clearall" }, { "tan", 1 } });
	send({ { "command", "clearall" }, { "tan", 2 } });
	ASSERT_TRUE(last.waitLines(2));
	EXPECT_EQ(twice.connections(), 2);
	EXPECT_EQ(twice.lines().size(), 2);
}

TEST_F(ForwarderTest, EveryJsonTargetGetsTheRequestAsOneCompactLine)
{
	JsonTarget first;
	JsonTarget invalid(QByteArrayLiteral("not json\n"));
	JsonTarget last;
	const QString down = QStringLiteral("127.0.0.1:%1").arg(testsupport::freePort());
	ASSERT_TRUE(apply({ { "enable", true },
		{ "json", QJsonArray{ down, first.address(), invalid.address(), last.address() } }, { "flat", QJsonArray{} } }));

	const QList<QJsonObject> requests{
		{ { "command", "color" }, { "color", QJsonArray{ 255, 0, 0 } }, { "priority", 50 }, { "duration", 500 },
			{ "origin", "ForwarderTest" }, { "tan", 6 } },
		{ { "command", "clear" }, { "priority", 50 }, { "tan", 7 } },
		{ { "command", "clearall" }, { "tan", 8 } },
	};
	QList<QByteArray> expected;
	for (const QJsonObject& request : requests)
	{
		send(request);
		expected.append(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
	}
	ASSERT_TRUE(last.waitLines(3));

	for (const JsonTarget* target : { &first, &invalid, &last })
	{
		EXPECT_EQ(target->lines(), expected);
		EXPECT_EQ(target->connections(), 3) << "a new connection per request";
	}
	// an answer that is no JSON is logged, once a minute for a target; a
	// target that is down is skipped quietly
	EXPECT_EQ(_log.count("Error while parsing reply: invalid json"), 1);
	EXPECT_TRUE(_log.lines().filter("Error while writing data").isEmpty());
	for (const LogSpy::Record& record : _log.records())
	{
		if (record.logger == "NETFORWARDER" && record.level >= Logger::WARNING)
		{
			EXPECT_EQ(record.text, "Error while parsing reply: invalid json");
		}
	}
}

TEST_F(ForwarderTest, ASilentJsonTargetHoldsUpNeitherPicturesNorTheImageServer)
{
	JsonTarget silent(QByteArray{});
	FlatTestServer flat;
	ASSERT_TRUE(apply({ { "enable", true }, { "json", QJsonArray{ silent.address() } },
		{ "flat", QJsonArray{ flat.address() } } }));

	// the forwarder now waits for an answer that does not come
	send({ { "command", "clear" }, { "priority", 50 }, { "tan", 1 } });
	ASSERT_TRUE(silent.waitLines(1));

	for (const ColorRgb& colour : { kRed, kGreen, kBlue })
		ASSERT_TRUE(showUntilReceived(flat, colour));
	EXPECT_EQ(flat.messagesOf(FlatTestServer::IMAGE).back().width, 8);

	// and the image server of the same thread answers
	ASSERT_TRUE(waitForFlatProtoThread());
	EXPECT_EQ(silent.lines().size(), 1);
}

TEST_F(ForwarderTest, AtMost64RequestsWaitForASlowJsonTargetTheNewestKept)
{
	JsonTarget slow(QByteArrayLiteral("{\"success\":true}\n"), true);
	ASSERT_TRUE(apply({ { "enable", true }, { "json", QJsonArray{ slow.address() } }, { "flat", QJsonArray{} } }));

	// the first is sent and waits for its answer; of the 69 behind it the
	// newest 64 wait, the oldest 5 are dropped
	for (int tan = 1; tan <= 70; ++tan)
		send({ { "command", "clearall" }, { "tan", tan } });
	ASSERT_TRUE(slow.waitLines(1));
	ASSERT_TRUE(waitLog(QStringLiteral("The JSON target %1 is too slow: 64 requests wait, older ones are dropped")
							.arg(slow.address())));

	slow.release();
	ASSERT_TRUE(slow.waitLines(65));
	// the burst is over: a new request goes out behind the waiting ones, no other
	send({ { "command", "clearall" }, { "tan", 100 } });
	ASSERT_TRUE(slow.waitLines(66));
	const QList<QByteArray>& lines = slow.lines();
	EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value("tan").toInt(), 1);
	for (int i = 1; i < 65; ++i)
		EXPECT_EQ(QJsonDocument::fromJson(lines[i]).object().value("tan").toInt(), i + 6);
	EXPECT_EQ(QJsonDocument::fromJson(lines[65]).object().value("tan").toInt(), 100);
	EXPECT_EQ(_log.lines().filter("too slow").size(), 1);
}

// Beside a target that takes the requests and never answers and one that
// resets every connection, the good targets get every request, in order.
TEST_F(ForwarderTest, SilentAndResettingJsonTargetsCostOnlyTheirOwnRequests)
{
	JsonTarget silent(QByteArray{});
	ResettingTarget resetting;
	JsonTarget first;
	JsonTarget second;
	ASSERT_TRUE(apply({ { "enable", true },
		{ "json", QJsonArray{ silent.address(), resetting.address(), first.address(), second.address() } },
		{ "flat", QJsonArray{} } }));

	// Colours, more than the silent target's queue holds, each sent once the
	// others are at most 20 behind (a loaded machine may be slower than the
	// 50 a second of a real stream): they never fall out of their bound.
	const int requests = 100;
	const auto caughtUp = [&](int count) {
		return first.lines().size() >= count && second.lines().size() >= count && resetting.lines().size() >= count;
	};
	for (int tan = 1; tan <= requests; ++tan)
	{
		ASSERT_TRUE(waitFor([&]() { return caughtUp(tan - 20); })) << "the others wait for the silent target";
		send({ { "command", "color" }, { "color", QJsonArray{ tan, 0, 0 } }, { "priority", 50 }, { "tan", tan } });
	}
	ASSERT_TRUE(waitFor([&]() { return caughtUp(requests); }));
	for (const QList<QByteArray>* lines : { &first.lines(), &second.lines(), &resetting.lines() })
	{
		for (int i = 0; i < requests; ++i)
			EXPECT_EQ(QJsonDocument::fromJson(lines->at(i)).object().value("tan").toInt(), i + 1);
	}
	EXPECT_GE(silent.lines().size(), 1);

	// the silent target's queue overflows once: one warning; the resets are a line of debug at most
	EXPECT_EQ(_log.lines().filter("too slow").size(), 1);
	EXPECT_LE(_log.lines().filter("Error while writing data").size(), 1) << _log.lines().join('\n').toStdString();
}

// A change of the targets while requests wait for a target it removes: the
// waiting requests go with it, its connection is closed, and once it answers
// nothing more reaches it.
TEST_F(ForwarderTest, RequestsWaitingForARemovedTargetNeverReachIt)
{
	JsonTarget removed(QByteArrayLiteral("{\"success\":true}\n"), true);
	JsonTarget next;
	ASSERT_TRUE(apply({ { "enable", true }, { "json", QJsonArray{ removed.address() } }, { "flat", QJsonArray{} } }));
	for (int tan = 1; tan <= 5; ++tan)
		send({ { "command", "clearall" }, { "tan", tan } });
	ASSERT_TRUE(removed.waitLines(1));

	store(settings::type::forwarder,
		{ { "enable", true }, { "json", QJsonArray{ next.address() } }, { "flat", QJsonArray{} } });
	ASSERT_TRUE(waitFor([&]() { return removed.openConnections() == 0; })) << "the connection to it is closed";

	// answered now, it would take the next waiting request at once
	removed.release();
	for (int tan = 6; tan <= 10; ++tan)
		send({ { "command", "clearall" }, { "tan", tan } });
	ASSERT_TRUE(next.waitLines(5));
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(QJsonDocument::fromJson(next.lines()[i]).object().value("tan").toInt(), i + 6);
	EXPECT_EQ(removed.lines().size(), 1);
	EXPECT_EQ(removed.connections(), 1);
}

TEST_F(ForwarderTest, PicturesFasterThanTheHandOverAreDroppedNotQueued)
{
	FlatTestServer flat;
	ASSERT_TRUE(apply({ { "enable", true }, { "flat", QJsonArray{ flat.address() } } }));
	ASSERT_TRUE(showUntilReceived(flat, kGreen));

	const int burst = 200;
	for (int i = 0; i < burst; ++i)
		show(picture(kRed));
	ASSERT_TRUE(showUntilReceived(flat, kBlue));

	int reds = 0;
	for (const FlatTestServer::Message& message : flat.messagesOf(FlatTestServer::IMAGE))
		reds += message.firstPixel == kRed ? 1 : 0;
	EXPECT_LT(reds, burst);
	ASSERT_TRUE(flat.waitReplied());
	for (const FlatTestServer::Message& message : flat.messagesOf(FlatTestServer::IMAGE))
		EXPECT_EQ(message.unansweredPictures, 0);
}

TEST_F(ForwarderTest, AColourSetOnInstanceZeroReachesEveryTarget)
{
	FlatTestServer first;
	FlatTestServer second;
	ASSERT_TRUE(apply({ { "enable", true }, { "flat", QJsonArray{ first.address(), second.address() } } }));

	setColour(kBlue, 3000);
	for (FlatTestServer* target : { &first, &second })
	{
		ASSERT_TRUE(waitFor([target]() {
			const auto colours = target->messagesOf(FlatTestServer::COLOR);
			return !colours.empty() && colours.back().color == kBlue;
		}));
		EXPECT_EQ(target->messagesOf(FlatTestServer::COLOR).back().duration, 3000);
	}
}

TEST_F(ForwarderTest, ChangedSettingsReplaceTheClientsAndTheTaps)
{
	JsonTarget oldJson;
	JsonTarget newJson;
	FlatTestServer oldFlat;
	FlatTestServer newFlat;
	ASSERT_TRUE(apply({ { "enable", true }, { "json", QJsonArray{ oldJson.address() } },
		{ "flat", QJsonArray{ oldFlat.address() } } }));
	send({ { "command", "clearall" }, { "tan", 1 } });
	ASSERT_TRUE(oldJson.waitLines(1));
	ASSERT_TRUE(showUntilReceived(oldFlat, kRed));

	// changed while the forwarder runs
	store(settings::type::forwarder, { { "enable", true }, { "json", QJsonArray{ newJson.address() } },
		{ "flat", QJsonArray{ newFlat.address() } } });
	ASSERT_TRUE(newFlat.waitCount(FlatTestServer::REGISTER, 1));
	ASSERT_TRUE(waitFor([&]() { return oldFlat.openConnections() == 0; })) << "the old client is gone";
	// pictures shown before the change may still have reached it until now
	const int oldPictures = oldFlat.count(FlatTestServer::IMAGE);

	send({ { "command", "clearall" }, { "tan", 2 } });
	send({ { "command", "clearall" }, { "tan", 3 } });
	ASSERT_TRUE(newJson.waitLines(2));
	EXPECT_EQ(oldJson.lines().size(), 1);

	ASSERT_TRUE(showUntilReceived(newFlat, kGreen));
	EXPECT_EQ(oldFlat.count(FlatTestServer::IMAGE), oldPictures);
	EXPECT_EQ(componentState(), 1);
}

// The schema's default flatbuffers target "remote_ip:19400". Its name must
// not be looked up in the DNS of the machine: the test runs again alone in a
// network and mount namespace of its own, where /etc/hosts names 127.0.0.1
// "remote_ip" and nothing leaves loopback.
TEST_F(ForwarderTest, TheDefaultTargetRemoteIpIsTriedAgainAndAgain)
{
	if (qEnvironmentVariableIsEmpty("ORVEXIUM_FORWARDER_NETNS"))
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "network namespaces need root";
		QTemporaryDir dir;
		QFile hosts(dir.filePath("hosts"));
		ASSERT_TRUE(hosts.open(QIODevice::WriteOnly));
		hosts.write("127.0.0.1 localhost\n127.0.0.1 remote_ip\n");
		hosts.close();

		testsupport::PeerProcess child;
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.insert("ORVEXIUM_FORWARDER_NETNS", "1");
		child.setProcessEnvironment(environment);
		child.setProcessChannelMode(QProcess::MergedChannels);
		child.start("unshare", { "-n", "-m", "sh", "-c",
			R"(ip link set lo up && mount --bind "$1" /etc/hosts && exec "$2" --gtest_filter="$3")", "sh",
			hosts.fileName(), QCoreApplication::applicationFilePath(),
			"ForwarderTest.TheDefaultTargetRemoteIpIsTriedAgainAndAgain" });
		ASSERT_TRUE(child.waitForFinished(240000));
		const QString output = QString::fromUtf8(child.readAll());
		EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
		EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
		return;
	}

	// The daemon's own image server makes way for the target's port.
	QJsonObject server = setting(settings::type::flatbufServer);
	server["port"] = testsupport::freePort();
	store(settings::type::flatbufServer, server);
	FlatTestServer target;
	target.close();
	ASSERT_TRUE(waitFor([&]() { return target.listen(19400); }));

	ASSERT_TRUE(apply({ { "enable", true }, { "flat", QJsonArray{ "remote_ip:19400" } } }));
	EXPECT_TRUE(_log.contains("Connecting to Orvexium: remote_ip:19400"));
	ASSERT_TRUE(target.waitCount(FlatTestServer::REGISTER, 1));

	// Lost: pictures and colours keep coming while the client tries every 5000 ms.
	target.close();
	ASSERT_TRUE(target.listen(19400));
	int shown = 0;
	ASSERT_TRUE(waitFor([&]() {
		show(picture(++shown % 2 ? kRed : kGreen));
		if (shown % 50 == 0)
			setColour(kBlue, 1000);
		return target.count(FlatTestServer::REGISTER) >= 2;
	}));
	EXPECT_EQ(target.messagesOf(FlatTestServer::REGISTER).back().connection, 2);

	// at most the one warning of the first picture after the pause
	int errors = 0;
	for (const LogSpy::Record& record : _log.records())
		errors += record.level >= Logger::ERROR ? 1 : 0;
	EXPECT_EQ(errors, 0) << _log.lines().join('\n').toStdString();
	EXPECT_LE(_log.lines(Logger::WARNING).size(), 1) << _log.lines().join('\n').toStdString();
	EXPECT_LE(_log.lines().filter("remote_ip").size(), 8) << _log.lines().join('\n').toStdString();
}
