// The SSDP announcer on the veth namespace's network: its announcements and
// bye-byes as a listener on the group hears them, its answers to M-SEARCH
// requests from the test's own sockets (who is answered, with what, after
// which delay), settings changes, the description the plain web server
// serves, and an address that appears only after a few retries.

#include <ssdp/SSDPHandler.h>
#include <ssdp/SsdpAnnouncement.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <webserver/WebServer.h>

#include "SsdpPeers.h"

#include <common/LogSpy.h>
#include <common/VethNamespace.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

using namespace ssdptest;
using testsupport::waitFor;

namespace {

// Both the USN headers and the uuid target are built from this value. The regular expression for
// the full answer further down spells it out again, so the two must be changed together.
const QString UUID = QStringLiteral("3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b");
const QString PRODUCT_URN = QString::fromLatin1(ssdp::PRODUCT_URN);

// Each test gets a fresh announcer and three sockets: the listener hears what goes to the group,
// the searcher asks, and the marker shows when the announcer has worked through the requests
// before it. The announcer is created but not started, so a test can still change settings or the
// interface source first.
class NetnsSsdp : public testsupport::InVethNamespace
{
protected:
	void SetUp() override
	{
		InVethNamespace::SetUp();
		// A skip or fatal failure in the base SetUp returns only from that function. Without this
		// check the code below would go on and join the group outside the namespace.
		if (IsSkipped() || HasFatalFailure())
			return;
		// made only here: outside the namespace nothing may join a group
		listener = groupListener();
		ASSERT_TRUE(listener);
		// Searcher and marker are separate sockets on different addresses, so the answer to a
		// marker search never mixes with the answers a test counts.
		searcher = makeSearcher(testsupport::kVethAddress1);
		marker = makeSearcher(testsupport::kVethAddress0);

		// The ports are in the order flatbuffer, protobuffer, JSON, SSL and web server. 19400 and
		// 19444 return in the port headers, and 8090 in the base address.
		handler = std::make_unique<SSDPHandler>(UUID, 19400, 19445, 19444, 8092, 8090, QStringLiteral("Living room"));
		// Connected before any start, so the list holds every description from the first one on.
		// An empty entry means the description was withdrawn.
		QObject::connect(handler.get(), &SSDPHandler::newSsdpXmlDesc, handler.get(),
			[this](const QString& description) { descriptions.append(description); });
	}

	// Destroys the announcer while the description list still exists. Left to the member order,
	// the list would go first, although the connected lambda writes to it.
	void TearDown() override { handler.reset(); }

	static std::unique_ptr<QUdpSocket> makeSearcher(const QString& address)
	{
		auto socket = std::make_unique<QUdpSocket>();
		// Port 0 lets the system pick a free port. The bound address is the sender address the
		// announcer sees, which decides whether it answers. EXPECT is used because ASSERT cannot
		// return from a function with a result.
		EXPECT_TRUE(socket->bind(QHostAddress(address), 0));
		return socket;
	}

	// Starts the announcer and takes its nine alive messages from the group.
	QList<QByteArray> start()
	{
		handler->initServer();
		QList<QByteArray> alive;
		// Reading the messages also empties the listener, so tests that ignore the result still
		// need this call before they count what comes next. The list may hold more than nine if
		// more had arrived, which is why tests check the exact size.
		EXPECT_TRUE(awaitDatagrams(*listener, alive, 9));
		return alive;
	}

	// Sends `request` from `from`, then an "ssdp:all" search from the marker
	// socket: once the marker's answer is there, an answer to the request
	// would have arrived before it. The request's answers.
	QList<QByteArray> answersTo(const QByteArray& request, QUdpSocket& from)
	{
		from.writeDatagram(request, GROUP, 1900);
		// Has no MX and is therefore answered at once. It follows the request, so its answer shows
		// that the announcer has already read the request, which lets a test prove silence without
		// a fixed waiting time.
		marker->writeDatagram(mSearch(QStringLiteral("ssdp:all")), GROUP, 1900);
		QList<QByteArray> markerAnswers;
		EXPECT_TRUE(awaitDatagrams(*marker, markerAnswers, 1)) << "the marker search was not answered";
		// Takes everything waiting at the socket, including a delayed answer to an earlier search.
		// An answer that the request's own MX delays is usually not here yet.
		return readAll(from);
	}
	QList<QByteArray> answersTo(const QByteArray& request) { return answersTo(request, *searcher); }

	QString serverHeader() const
	{
		// Built from the running system, as the tests and the announcer share one machine and the
		// value differs between machines.
		return QSysInfo::prettyProductName() + QLatin1Char('/') + QSysInfo::productVersion()
			   + QStringLiteral(" UPnP/1.0 Orvexium/21.0.0.0");
	}

	std::unique_ptr<QUdpSocket> listener;
	std::unique_ptr<QUdpSocket> searcher;
	std::unique_ptr<QUdpSocket> marker;
	std::unique_ptr<SSDPHandler> handler;
	QStringList descriptions;
};

} // namespace

TEST_F(NetnsSsdp, StartingAnnouncesEachTargetThreeTimes)
{
	const QList<QByteArray> alive = start();
	ASSERT_EQ(alive.size(), 9);

	const QString base = handler->getBaseAddress();
	const QRegularExpression baseForm(QStringLiteral("^http://10\\.200\\.0\\.[12]:8090/$"));
	EXPECT_TRUE(baseForm.match(base).hasMatch()) << base.toStdString();
	const QStringList targets = { "upnp:rootdevice", "uuid:" + UUID, PRODUCT_URN };
	const QStringList usns = { "uuid:" + UUID + "::upnp:rootdevice", "uuid:" + UUID, "uuid:" + UUID };
	for (int i = 0; i < 9; ++i)
	{
		// i / 3 turns the nine messages into three groups: 0 to 2 announce the root device, 3 to 5
		// the uuid and 6 to 8 the product. The arg call with several values fills all places in
		// one pass, so a percent sign in a value is not taken for a place.
		const QString expected = QStringLiteral("NOTIFY * HTTP/1.1\r\n"
												"HOST: 239.255.255.250:1900\r\n"
												"CACHE-CONTROL: max-age=1800\r\n"
												"LOCATION: %1description.xml\r\n"
												"NT: %2\r\n"
												"NTS: ssdp:alive\r\n"
												"SERVER: %3\r\n"
												"USN: %4\r\n"
												"ORVEXIUM-FBS-PORT: 19400\r\n"
												"ORVEXIUM-JSS-PORT: 19444\r\n"
												"ORVEXIUM-NAME: Living room\r\n"
												"\r\n")
									 .arg(base, targets[i / 3], serverHeader(), usns[i / 3]);
		EXPECT_EQ(QString::fromUtf8(alive[i]), expected) << i;
	}
	ASSERT_EQ(descriptions.size(), 1);
	// The emitted description must equal one built on request, so both ways agree on address and
	// ports.
	EXPECT_EQ(descriptions[0], handler->buildDescription());
}

TEST_F(NetnsSsdp, TheWebServerStoppingSaysByeByeAndStartingAgainAnnounces)
{
	// Takes the nine alive messages off the listener; otherwise they would be counted as the first
	// nine below.
	start();
	handler->handleWebServerStateChange(false);
	QList<QByteArray> byeBye;
	ASSERT_TRUE(awaitDatagrams(*listener, byeBye, 9));
	ASSERT_EQ(byeBye.size(), 9);
	const QStringList targets = { "upnp:rootdevice", "uuid:" + UUID, PRODUCT_URN };
	for (int i = 0; i < 9; ++i)
	{
		// The place %1 is used twice, for NT and for the end of the USN, since a bye-bye appends
		// its target for all three targets.
		EXPECT_EQ(QString::fromUtf8(byeBye[i]), QStringLiteral("NOTIFY * HTTP/1.1\r\n"
															   "HOST: 239.255.255.250:1900\r\n"
															   "NT: %1\r\n"
															   "NTS: ssdp:byebye\r\n"
															   "USN: uuid:%2::%1\r\n"
															   "\r\n")
													.arg(targets[i / 3], UUID))
			<< i;
	}
	ASSERT_EQ(descriptions.size(), 2);
	EXPECT_EQ(descriptions[1], QString()) << "the served description is cleared";

	handler->handleWebServerStateChange(true);
	QList<QByteArray> alive;
	ASSERT_TRUE(awaitDatagrams(*listener, alive, 9));
	EXPECT_EQ(header(alive[0], QStringLiteral("NTS")), "ssdp:alive");
	EXPECT_EQ(descriptions.size(), 3);
	// Announcing again is not enough: this shows that searches are answered as well after the
	// restart.
	EXPECT_EQ(answersTo(mSearch(QStringLiteral("upnp:rootdevice"))).size(), 1);
}

TEST_F(NetnsSsdp, WhichSearchesAreAnsweredAndWithWhat)
{
	start();
	struct Case
	{
		const char* what;
		QByteArray request;
		// The ST header the answer must carry; a null string means that no answer may come.
		QString expectedSt;
	};
	const QString none;
	// A search for ssdp:all is answered once, with the product as ST, while the other accepted
	// targets are echoed. Targets are compared with case, header names without. The size limit is
	// inclusive: 8192 bytes are answered and 8193 are not, and the padding follows the blank line,
	// so it changes no header.
	const std::vector<Case> cases = {
		{ "ssdp:all", mSearch("ssdp:all"), PRODUCT_URN },
		{ "the root device", mSearch("upnp:rootdevice"), "upnp:rootdevice" },
		{ "the basic device", mSearch("urn:schemas-upnp-org:device:basic:1"), "urn:schemas-upnp-org:device:basic:1" },
		{ "the basic device with a capital B", mSearch("urn:schemas-upnp-org:device:Basic:1"), none },
		{ "the product", mSearch(PRODUCT_URN), PRODUCT_URN },
		{ "its own uuid", mSearch("uuid:" + UUID), none },
		{ "another device type", mSearch("urn:schemas-upnp-org:device:MediaRenderer:1"), none },
		{ "MAN without quotes", mSearch("ssdp:all", QString(), "ssdp:discover"), none },
		{ "no MAN", QByteArray("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n"), none },
		{ "header names in any case", mSearch("upnp:rootdevice", "0", "\"ssdp:discover\"", { "Host", "Man", "mX", "St" }),
			"upnp:rootdevice" },
		{ "a NOTIFY", QByteArray("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n"), none },
		{ "no line breaks at all", QByteArray("garbage without any structure"), none },
		{ "a datagram over 8 KiB", mSearch("ssdp:all").leftJustified(8 * 1024 + 1, 'x'), none },
		{ "a datagram of 8 KiB", mSearch("ssdp:all").leftJustified(8 * 1024, 'x'), PRODUCT_URN },
	};
	for (const Case& c : cases)
	{
		const QList<QByteArray> answers = answersTo(c.request);
		if (c.expectedSt.isNull())
		{
			EXPECT_TRUE(answers.isEmpty()) << c.what;
			continue;
		}
		// Exactly one answer per search, also for ssdp:all. ASSERT keeps the next line from
		// reading an empty list.
		ASSERT_EQ(answers.size(), 1) << c.what;
		EXPECT_EQ(header(answers[0], QStringLiteral("ST")), c.expectedSt) << c.what;
	}

	// the answer in full
	const QList<QByteArray> answers = answersTo(mSearch("ssdp:all"));
	ASSERT_EQ(answers.size(), 1);
	// A pattern and not a fixed text, because the date, the system name and the chosen end of the
	// veth pair vary.
	const QRegularExpression form(QStringLiteral(
		"^HTTP/1\\.1 200 OK\r\n"
		"CACHE-CONTROL: max-age = 1800\r\n"
		"DATE: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
		"EXT: \r\n"
		"LOCATION: http://10\\.200\\.0\\.[12]:8090/description\\.xml\r\n"
		"SERVER: [^\r\n]+ UPnP/1\\.0 Orvexium/21\\.0\\.0\\.0\r\n"
		"ST: urn:orvexium-org:device:orvexium:1\r\n"
		"USN: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b\r\n"
		"ORVEXIUM-FBS-PORT: 19400\r\n"
		"ORVEXIUM-JSS-PORT: 19444\r\n"
		"ORVEXIUM-NAME: Living room\r\n"
		"\r\n$"));
	EXPECT_TRUE(form.match(QString::fromUtf8(answers[0])).hasMatch()) << answers[0].constData();
}

TEST_F(NetnsSsdp, MxDelaysTheAnswerAtMostFiveSeconds)
{
	start();

	// MX 3: one answer, after a delay below 3 s
	searcher->writeDatagram(mSearch("upnp:rootdevice", "3"), GROUP, 1900);
	// The answer has to be seen in the waiting list before its delay can be read; the entry is
	// gone once the answer has been sent.
	ASSERT_TRUE(waitFor([this]() { return handler->waitingReplyDelays().size() == 1; }));
	EXPECT_LT(handler->waitingReplyDelays().front(), 3000);
	QList<QByteArray> answers;
	ASSERT_TRUE(awaitDatagrams(*searcher, answers, 1));
	EXPECT_EQ(header(answers[0], QStringLiteral("ST")), "upnp:rootdevice");
	// An MX of "x" is answered at once, so this search adds one answer. A second one here would
	// mean that the delayed search had been answered twice.
	EXPECT_TRUE(answersTo(mSearch("ssdp:all", "x")).size() == 1) << "only the second search's answer";
	EXPECT_TRUE(handler->waitingReplyDelays().isEmpty());

	// no MX, not a number, 0 or less: answered at once, nothing waits
	for (const QString& mx : { QString(), QStringLiteral("x"), QStringLiteral("0"), QStringLiteral("-4") })
	{
		EXPECT_EQ(answersTo(mSearch("upnp:rootdevice", mx)).size(), 1) << mx.toStdString();
		// The marker's answer has arrived by now, so the request was read and an empty list means
		// it was never queued, not that it is still to come.
		EXPECT_TRUE(handler->waitingReplyDelays().isEmpty()) << mx.toStdString();
	}

	// a huge MX counts as 5 s
	answersTo(mSearch("upnp:rootdevice", "99999999"));
	// No waiting is needed, as the helper returns only after the announcer has read the request.
	// The answer is still queued when the test ends.
	ASSERT_EQ(handler->waitingReplyDelays().size(), 1);
	EXPECT_LT(handler->waitingReplyDelays().front(), 5000);
}

TEST_F(NetnsSsdp, AtMost64AnswersWait)
{
	start();
	for (int i = 0; i < 70; ++i)
		searcher->writeDatagram(mSearch("upnp:rootdevice", "5"), GROUP, 1900);
	// the marker's answer comes after all 70 were read
	answersTo(mSearch("ssdp:all"));
	// Of the 70 searches, 64 get a place and the other six are dropped. The marker search inside
	// the helper is answered although the list is full, so the bound does not hold back answers
	// without a delay.
	EXPECT_EQ(handler->waitingReplyDelays().size(), SSDPHandler::MAX_WAITING_REPLIES);
}

TEST_F(NetnsSsdp, ASenderOutsideThisHostsNetworksIsNotAnswered)
{
	start();
	QUdpSocket outside;
	ASSERT_TRUE(outside.bind(QHostAddress(testsupport::kOutsideAddress), 0));
	// The address lies outside the networks of the namespace, so the outgoing interface is named
	// here and not left to routing. The search then reaches the group, and the silence comes from
	// the announcer's check of the sender.
	outside.setMulticastInterface(QNetworkInterface::interfaceFromName(QStringLiteral("v0")));

	// The marker is answered within the same call, so an empty result means the outside sender was
	// refused and not that the announcer had stopped.
	EXPECT_TRUE(answersTo(mSearch("ssdp:all"), outside).isEmpty());
	// the same from inside is answered
	EXPECT_EQ(answersTo(mSearch("ssdp:all")).size(), 1);
}

TEST_F(NetnsSsdp, ANewNameShowsInTheNextAnswerTheDescriptionStays)
{
	start();
	// Each section changes one value while the announcer runs, without a restart in between.
	handler->handleSettingsUpdate(settings::type::general, QJsonDocument(QJsonObject{ { "name", "Kitchen" } }));
	handler->handleSettingsUpdate(settings::type::jsonServer, QJsonDocument(QJsonObject{ { "port", 19555 } }));
	handler->handleSettingsUpdate(settings::type::flatbufServer, QJsonDocument(QJsonObject{ { "port", 19401 } }));
	// a section the announcer does not read
	handler->handleSettingsUpdate(settings::type::logger, QJsonDocument(QJsonObject{ { "port", 1 }, { "name", "x" } }));

	const QList<QByteArray> answers = answersTo(mSearch("ssdp:all"));
	ASSERT_EQ(answers.size(), 1);
	// Had the logger section been read, its name "x" would stand here, as it was sent last.
	EXPECT_EQ(header(answers[0], QStringLiteral("ORVEXIUM-NAME")), "Kitchen");
	EXPECT_EQ(header(answers[0], QStringLiteral("ORVEXIUM-JSS-PORT")), "19555");
	EXPECT_EQ(header(answers[0], QStringLiteral("ORVEXIUM-FBS-PORT")), "19401");
	// The description lists the JSON and flatbuffer ports, and both have changed, yet none is sent
	// out by the settings alone.
	EXPECT_EQ(descriptions.size(), 1) << "no new description before the web server restarts";
}

// A name stored before names had a bound (100 KB): the announcements at the
// start and the answers still go out, each in one datagram, with the name cut.
TEST_F(NetnsSsdp, ALongStoredNameIsCutToFitEveryMessage)
{
	// The text has 12 characters, so 102400 / 12 = 8533 repeats give a name of 102396 bytes, far
	// more than one message may hold.
	const QString name = QStringLiteral("Living room ").repeated(100 * 1024 / 12);
	// Set before the start, so the first announcements already have to cope with the long name.
	handler->handleSettingsUpdate(settings::type::general, QJsonDocument(QJsonObject{ { "name", name } }));

	const QList<QByteArray> alive = start();
	ASSERT_EQ(alive.size(), 9);
	const QList<QByteArray> answers = answersTo(mSearch("ssdp:all"));
	ASSERT_EQ(answers.size(), 1);
	for (const QByteArray& message : alive + answers)
	{
		EXPECT_LE(message.size(), ssdp::MAX_MESSAGE_BYTES);
		const QString sent = header(message, QStringLiteral("ORVEXIUM-NAME"));
		// Needed beside the prefix check, which an empty name would pass too: most of the room
		// left in the message must be used for the name.
		EXPECT_GT(sent.size(), 500);
		EXPECT_TRUE(name.startsWith(sent));
	}
}

TEST_F(NetnsSsdp, AnAddressFoundAtTheSecondRetryIsAnnouncedOnce)
{
	// Created before the start, because the first message about a missing address is logged while
	// the server starts.
	testsupport::LogSpy log({ QStringLiteral("SSDP") });
	int calls = 0;
	handler->setInterfaceSource([&calls]() {
		QList<SSDPHandler::Interface> interfaces;
		// The first two queries find nothing: the one at the start and the one of the first retry.
		// The third, at the second retry, returns v0, which is why the log must stop at 2/10.
		if (++calls <= 2)
			return interfaces;
		SSDPHandler::Interface v0;
		v0.humanReadableName = QStringLiteral("v0");
		v0.ethernetOrWifi = true;
		v0.up = true;
		v0.running = true;
		v0.addresses.append({ QHostAddress(testsupport::kVethAddress0), 24 });
		interfaces.append(v0);
		return interfaces;
	});
	// Milliseconds, set before the start so that the retries do not slow the test down.
	handler->setRetryInterval(20);
	handler->initServer();

	QList<QByteArray> alive;
	ASSERT_TRUE(awaitDatagrams(*listener, alive, 9));
	EXPECT_EQ(handler->getBaseAddress(), "http://10.200.0.1:8090/");
	EXPECT_EQ(handler->retryBudget(), 0) << "no retry follows";
	EXPECT_TRUE(log.contains("Could not obtain the local address. Retry later (1/10)"));
	EXPECT_TRUE(log.contains("Could not obtain the local address. Retry later (2/10)"));
	EXPECT_FALSE(log.contains("Could not obtain the local address. Retry later (3/10)"));

	// everything announced so far is on the listener once the search is answered
	EXPECT_EQ(answersTo(mSearch("ssdp:all")).size(), 1);
	// Collects late messages. If a further retry had announced again, its alive messages would
	// raise the count of NOTIFY datagrams above nine.
	alive += readAll(*listener);
	// (the listener hears the searches, too)
	EXPECT_EQ(std::count_if(alive.cbegin(), alive.cend(), [](const QByteArray& d) { return d.startsWith("NOTIFY"); }), 9);
	EXPECT_EQ(descriptions.size(), 1);
}

TEST_F(NetnsSsdp, ThePlainWebServerServesTheDescription)
{
	QTemporaryDir userData;
	auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
	WebServer webServer(netOrigin, QJsonDocument(QJsonObject{ { "port", 8090 } }), false, userData.path());
	// wired as the daemon wires them
	QObject::connect(&webServer, &WebServer::stateChange, handler.get(), &SSDPHandler::handleWebServerStateChange);
	QObject::connect(handler.get(), &SSDPHandler::newSsdpXmlDesc, &webServer, &WebServer::setSsdpXmlDesc);
	webServer.initServer();
	// The announcer was told 8090 in SetUp and puts it into its URLs, so the web server has to
	// listen on exactly that port.
	ASSERT_EQ(webServer.getPort(), 8090);
	start();
	// The web server has come up and the announcer has started, yet there is only one description,
	// so index 0 below is the one being served.
	ASSERT_EQ(descriptions.size(), 1);

	QTcpSocket client;
	const QString host = handler->getBaseAddress().section(QLatin1Char('/'), 2, 2).section(QLatin1Char(':'), 0, 0);
	client.connectToHost(QHostAddress(host), 8090);
	ASSERT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }));
	client.write("GET /description.xml HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
	QByteArray reply;
	// Ends when the whole description has arrived or the server has closed the connection, so a
	// wrong reply fails in the checks below without using up the full waiting time.
	ASSERT_TRUE(waitFor([&]() {
		reply += client.readAll();
		return reply.contains(descriptions[0].toUtf8()) || client.state() == QAbstractSocket::UnconnectedState;
	}));
	reply += client.readAll();
	EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.constData();
	EXPECT_TRUE(reply.contains("Content-Type: text/xml")) << reply.constData();
	// The body must end with the description exactly, with nothing after it.
	EXPECT_TRUE(reply.endsWith(descriptions[0].toUtf8())) << reply.constData();
	EXPECT_TRUE(descriptions[0].contains(QStringLiteral("<friendlyName>Orvexium (%1)</friendlyName>").arg(host)));

	// the web server stopping clears it
	handler->handleWebServerStateChange(false);
	// The empty string goes out over the same signal that delivered the description, so the
	// connected web server receives it too.
	EXPECT_EQ(descriptions.last(), QString());
}
