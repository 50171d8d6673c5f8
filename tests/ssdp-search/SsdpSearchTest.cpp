// The SSDP search the LED drivers use, against test responders on the veth
// namespace's group: the request it sends, which answers it keeps under
// which key, the records it reports, its filter, and the bounds that end a
// search a peer keeps alive. The header parsing it shares with the announcer
// is checked on its own.

#include <ssdp/SSDPDiscover.h>
#include <ssdp/SsdpMessages.h>
#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include "netdrivers/UdpResponder.h"

#include <common/LogSpy.h>
#include <common/TestClock.h>
#include <common/VethNamespace.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using testsupport::waitFor;

namespace {

const QHostAddress GROUP(QStringLiteral("239.255.255.250"));

QByteArray answer(const std::vector<std::pair<QByteArray, QByteArray>>& headers)
{
	QByteArray message = "HTTP/1.1 200 OK\r\n";
	for (const auto& [name, value] : headers)
		message += name + ": " + value + "\r\n";
	return message + "\r\n";
}

QByteArray bridgeAnswer(const QByteArray& location, const QByteArray& server)
{
	return answer({ { "CACHE-CONTROL", "max-age=100" }, { "EXT", "" }, { "LOCATION", location },
		{ "SERVER", server }, { "ST", "upnp:rootdevice" }, { "USN", "uuid:2f402f80-da50-11e1-9b23-001788255acc" },
		{ "hue-bridgeid", "001788FFFE255ACC" } });
}

class NetnsSsdpSearch : public testsupport::InVethNamespace
{
protected:
	// A responder on the SSDP group at `port` that answers every request with `answers`.
	std::unique_ptr<nettest::UdpResponder> responder(std::vector<QByteArray> answers, quint16 port = 1900)
	{
		auto result = std::make_unique<nettest::UdpResponder>(nettest::UdpResponder::groupMember(GROUP.toString(), port));
		EXPECT_TRUE(result->isOpen());
		result->setScript([answers](const QByteArray& request) {
			return request.startsWith("M-SEARCH") ? answers : std::vector<QByteArray>();
		});
		return result;
	}
};

} // namespace

TEST_F(NetnsSsdpSearch, TheRequestAndTheRecordsOfItsAnswer)
{
	const auto bridge = responder({ answer({ { "Cache-Control", "max-age=100" }, { "Location", "http://10.200.0.2/description.xml" },
		{ "Server", "Linux/3.14.0 UPnP/1.0 IpBridge/1.56.0" }, { "st", "upnp:rootdevice" }, { "USN", "uuid:abc" },
		{ "hue-bridgeid", "001788FFFE255ACC" }, { "EXT", "" } }) });

	SSDPDiscover discover;
	ASSERT_EQ(discover.discoverServices(QStringLiteral("upnp:rootdevice"), QStringLiteral("LOCATION")), 1);
	ASSERT_EQ(bridge->received().size(), 1u);
	EXPECT_EQ(bridge->received()[0], QByteArray("M-SEARCH * HTTP/1.1\r\n"
												"HOST: 239.255.255.250:1900\r\n"
												"MAN: \"ssdp:discover\"\r\n"
												"MX: 1\r\n"
												"ST: upnp:rootdevice\r\n"
												"\r\n"));

	const QJsonArray services = discover.getServicesJson();
	ASSERT_EQ(services.size(), 1);
	const QJsonObject record = services[0].toObject();
	EXPECT_EQ(record["id"].toString(), "http://10.200.0.2/description.xml");
	EXPECT_EQ(record["cache-control"].toString(), "max-age=100");
	EXPECT_EQ(record["location"].toString(), "http://10.200.0.2/description.xml");
	EXPECT_EQ(record["server"].toString(), "Linux/3.14.0 UPnP/1.0 IpBridge/1.56.0");
	EXPECT_EQ(record["st"].toString(), "upnp:rootdevice");
	EXPECT_EQ(record["usn"].toString(), "uuid:abc");
	EXPECT_EQ(record["ip"].toString(), "10.200.0.2");
	EXPECT_EQ(record["port"].toInt(), -1) << "the location names no port";
	EXPECT_EQ(record["other"].toObject(), (QJsonObject{ { "hue-bridgeid", "001788FFFE255ACC" }, { "ext", "" } }));
	// nothing resolves 10.200.0.2 to a name here: the address stands for the host
	if (record.contains("hostname"))
	{
		EXPECT_EQ(record["hostname"].toString(), "10.200.0.2");
	}
}

TEST_F(NetnsSsdpSearch, UniqueKeysKeepOnlyTheLaterOfTwoAnswers)
{
	const auto bridge = responder({ bridgeAnswer("http://10.200.0.2:80/description.xml", "first IpBridge"),
		bridgeAnswer("http://10.200.0.2:80/description.xml", "second IpBridge") });

	for (const bool unique : { false, true })
	{
		SSDPDiscover discover;
		discover.setUniqueKeys(unique);
		const int found = discover.discoverServices(QStringLiteral("upnp:rootdevice"), QStringLiteral("LOCATION"));
		const QJsonArray services = discover.getServicesJson();
		ASSERT_EQ(found, unique ? 1 : 2) << "unique " << unique;
		ASSERT_EQ(services.size(), found);
		EXPECT_EQ(services[0].toObject()["server"].toString(), "second IpBridge") << "unique " << unique;
		EXPECT_EQ(services[0].toObject()["port"].toInt(), 80);
		if (!unique)
		{
			EXPECT_EQ(services[1].toObject()["server"].toString(), "first IpBridge");
		}
	}
}

TEST_F(NetnsSsdpSearch, TheFilterDecidesOnTheChosenHeader)
{
	const auto peers = responder({ answer({ { "LOCATION", "http://10.200.0.2:80/a.xml" }, { "ST", "upnp:rootdevice" } }),
		answer({ { "Location", "yeelight://10.200.0.2:55443" }, { "id", "0x0000000007e7a1f2" }, { "model", "color" } }),
		bridgeAnswer("http://10.200.0.2:80/bridge.xml", "Linux/3.14.0 UPnP/1.0 IpBridge/1.56.0") });

	struct Case
	{
		const char* what;
		QString pattern;
		QString header;
		QStringList expectedLocations;
	};
	const std::vector<Case> cases = {
		{ "no filter keeps every answer", ".*", "",
			{ "http://10.200.0.2:80/a.xml", "http://10.200.0.2:80/bridge.xml", "yeelight://10.200.0.2:55443" } },
		{ "a missing header reads as empty text", ".*", "X-NOT-THERE",
			{ "http://10.200.0.2:80/a.xml", "http://10.200.0.2:80/bridge.xml", "yeelight://10.200.0.2:55443" } },
		{ "an expression that needs text drops answers without the header", "(.*)IpBridge(.*)", "SERVER",
			{ "http://10.200.0.2:80/bridge.xml" } },
		{ "the header name in any case", "yeelight(.*)", "Location", { "yeelight://10.200.0.2:55443" } },
	};
	for (const Case& c : cases)
	{
		SSDPDiscover discover;
		ASSERT_TRUE(discover.setSearchFilter(c.pattern, c.header)) << c.what;
		discover.discoverServices(QStringLiteral("ssdp:all"), QStringLiteral("LOCATION"));
		QStringList locations;
		for (const QJsonValue& service : discover.getServicesJson())
			locations << service.toObject()["location"].toString();
		EXPECT_EQ(locations, c.expectedLocations) << c.what;
	}
}

TEST_F(NetnsSsdpSearch, AnInvalidFilterLeavesTheOldOne)
{
	const auto peers = responder({ answer({ { "LOCATION", "http://10.200.0.2/a" }, { "ST", "nanoleaf:nl29" } }),
		answer({ { "LOCATION", "http://10.200.0.2/b" }, { "ST", "other:device" } }) });
	testsupport::LogSpy log({ QStringLiteral("SSDPDISCOVER") });

	SSDPDiscover discover;
	ASSERT_TRUE(discover.setSearchFilter(QStringLiteral("nanoleaf"), QStringLiteral("ST")));
	EXPECT_FALSE(discover.setSearchFilter(QStringLiteral("("), QStringLiteral("LOCATION")));
	ASSERT_EQ(log.lines(Logger::ERROR).size(), 1);
	EXPECT_TRUE(log.lines(Logger::ERROR)[0].startsWith("Filtering regular expression [(] error [1]:["))
		<< log.lines(Logger::ERROR)[0].toStdString();

	ASSERT_EQ(discover.discoverServices(QStringLiteral("ssdp:all"), QStringLiteral("LOCATION")), 1);
	EXPECT_EQ(discover.getServicesJson()[0].toObject()["st"].toString(), "nanoleaf:nl29");
}

TEST_F(NetnsSsdpSearch, SilenceEndsTheSearchWithNothing)
{
	SSDPDiscover discover;
	discover.setPort(1982);
	EXPECT_EQ(discover.discoverServices(QStringLiteral("wifi_bulb"), QStringLiteral("LOCATION")), 0);
	EXPECT_TRUE(discover.getServicesJson().isEmpty());
}

namespace {

// A search that blocks a thread of its own, and a peer on the group in the
// test's thread that answers it as the test pleases.
class SearchBeside
{
public:
	// `setUp` prepares the search (filter, keys) in its thread. With
	// `deadlineMs`, the search runs as a job whose answer is due that long
	// after it began.
	explicit SearchBeside(std::function<void(SSDPDiscover&)> setUp = {}, int deadlineMs = -1)
	{
		_peerReady = _peer.bind(QHostAddress::AnyIPv4, 1900, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)
					 && _peer.joinMulticastGroup(GROUP);
		_thread = std::thread([this, setUp, deadlineMs]() {
			QElapsedTimer clock;
			clock.start();
			std::unique_ptr<JobStop::Scope> job;
			if (deadlineMs >= 0)
				job = std::make_unique<JobStop::Scope>(
					std::make_shared<std::atomic<bool>>(false), QDeadlineTimer(deadlineMs));
			SSDPDiscover discover;
			if (setUp)
				setUp(discover);
			found = discover.discoverServices(QStringLiteral("ssdp:all"), QStringLiteral("LOCATION"));
			took = clock.elapsed();
			finished = true;
		});
	}
	~SearchBeside()
	{
		if (_thread.joinable())
			_thread.join();
	}

	// Waits for the search's request.
	bool awaitRequest()
	{
		return _peerReady && waitFor([this]() {
			while (_peer.hasPendingDatagrams() && !_request.data().startsWith("M-SEARCH"))
				_request = _peer.receiveDatagram();
			return _request.data().startsWith("M-SEARCH");
		});
	}

	void answer(const QByteArray& message)
	{
		_peer.writeDatagram(message, _request.senderAddress(), static_cast<quint16>(_request.senderPort()));
	}

	bool awaitEnd()
	{
		const bool ended = waitFor([this]() { return finished.load(); });
		if (ended)
			_thread.join();
		return ended;
	}

	std::atomic<bool> finished{ false };
	std::atomic<int> found{ -1 };
	// how long the search took
	std::atomic<qint64> took{ -1 };

private:
	QUdpSocket _peer;
	bool _peerReady = false;
	QNetworkDatagram _request;
	std::thread _thread;
};

} // namespace

TEST_F(NetnsSsdpSearch, AtMost256RecordsAreKept)
{
	SearchBeside search;
	ASSERT_TRUE(search.awaitRequest());
	// in batches, so that the search's receive buffer never overflows
	for (int i = 0; i < 300; ++i)
	{
		search.answer(answer({ { "LOCATION", "http://10.200.0.2/" + QByteArray::number(i) }, { "ST", "x" } }));
		if (i % 20 == 19)
			QTest::qWait(20);
	}
	ASSERT_TRUE(search.awaitEnd());
	EXPECT_EQ(search.found.load(), SSDPDiscover::MAX_RECORDS);
}

TEST_F(NetnsSsdpSearch, APeerThatNeverFallsSilentCannotHoldTheSearch)
{
	testsupport::TestClock clock;
	testsupport::LogSpy log({ QStringLiteral("SSDPDISCOVER") }, Logger::DEBUG);
	SearchBeside search;
	ASSERT_TRUE(search.awaitRequest());

	// answers less than 500 ms apart keep the search going
	int sent = 0;
	QTimer often;
	QObject::connect(&often, &QTimer::timeout, &often,
		[&]() { search.answer(answer({ { "LOCATION", "http://10.200.0.2/" + QByteArray::number(sent++) } })); });
	often.start(200);
	// the search has taken an answer, and the peer went on past its first wait
	ASSERT_TRUE(waitFor([&]() { return sent >= 3 && !log.lines().filter(QStringLiteral("Found target")).isEmpty(); }));
	EXPECT_FALSE(search.finished.load());

	// until 15 s after it began; what it took before stays
	clock.advance(SSDPDiscover::SEARCH_LIMIT_MS);
	const bool ended = search.awaitEnd();
	often.stop();
	ASSERT_TRUE(ended);
	EXPECT_GE(search.found.load(), 1);
}

// A search whose request is due before the peer falls silent ends in time
// for its answer, with the records it took until then.
TEST_F(NetnsSsdpSearch, ASearchStillTakingAnswersAtItsRequestsBoundReturnsThem)
{
	constexpr int kDeadlineMs = 2000;
	SearchBeside search({}, kDeadlineMs);
	ASSERT_TRUE(search.awaitRequest());

	int sent = 0;
	QTimer often;
	QObject::connect(&often, &QTimer::timeout, &often,
		[&]() { search.answer(answer({ { "LOCATION", "http://10.200.0.2/" + QByteArray::number(sent++) } })); });
	often.start(100);
	const bool ended = search.awaitEnd();
	const int sentByTheEnd = sent;
	often.stop();
	ASSERT_TRUE(ended);

	// the peer never fell silent: its request's bound ended the search
	EXPECT_GE(search.took.load(), kDeadlineMs - WaitBounds::SEARCH_KEEP_MS - 50);
	EXPECT_LT(search.took.load(), kDeadlineMs) << "the search ended after its request's bound";
	EXPECT_GE(search.found.load(), 3);
	EXPECT_LE(search.found.load(), sentByTheEnd);
}

// A peer that answers again and again with a header made to disturb a
// terminal: the debug line about its answers comes once, escaped, and the
// rest is summed up when the search ends.
TEST_F(NetnsSsdpSearch, TheLogShowsAPeersAnswersOnceAndEscaped)
{
	testsupport::LogSpy log({ QStringLiteral("SSDPDISCOVER") }, Logger::DEBUG);
	SearchBeside search([](SSDPDiscover& discover) { discover.setSearchFilter(QStringLiteral(".*"), QStringLiteral("SERVER")); });
	ASSERT_TRUE(search.awaitRequest());
	const int answers = 50;
	for (int i = 0; i < answers; ++i)
		search.answer(answer({ { "LOCATION", "http://10.200.0.2/" + QByteArray::number(i) }, { "SERVER", "x\x1b[2J\x07y" } }));
	ASSERT_TRUE(search.awaitEnd());
	EXPECT_EQ(search.found.load(), answers);

	const QStringList found = log.lines().filter(QStringLiteral("Found target"));
	ASSERT_EQ(found.size(), 1) << log.lines().join('\n').toStdString();
	EXPECT_EQ(found[0], "Found target [ssdp:all], plus record [x\\x1b[2J\\x07y] matches [SERVER:.*]");
	const QStringList summaries = log.lines().filter(QStringLiteral("more in the last minute"));
	ASSERT_EQ(summaries.size(), 1);
	EXPECT_TRUE(summaries[0].startsWith(QStringLiteral("Answers of "))) << summaries[0].toStdString();
	EXPECT_TRUE(summaries[0].endsWith(QStringLiteral(": %1 more in the last minute").arg(answers - 1)))
		<< summaries[0].toStdString();
}

// ---- the headers of a datagram

TEST(SsdpHeaders, NamesValuesAndTheLinesThatDoNotCount)
{
	const QByteArray datagram = "HTTP/1.1 200 OK\r\n"
								"Location:   http://10.0.0.1:80/a.xml  \r\n"
								"SERVER: Linux  UPnP/1.0\t IpBridge/1.56\r\n"
								"\r\n"
								"no colon here\r\n"
								"ST: first\r\n"
								"st: second\r\n"
								" Cache-Control : max-age=100\n"
								"EXT:\r\n"
								"X-Url: http://example/HTTP/1.1\r\n";
	const QMap<QString, QString> upper = ssdp::parseHeaders(datagram, ssdp::NameCase::Upper);
	const QMap<QString, QString> expected{ { "LOCATION", "http://10.0.0.1:80/a.xml" },
		{ "SERVER", "Linux UPnP/1.0 IpBridge/1.56" }, { "ST", "second" }, { "CACHE-CONTROL", "max-age=100" },
		{ "EXT", "" } };
	EXPECT_EQ(upper, expected) << "a line holding HTTP/1.1 anywhere is skipped";

	const QMap<QString, QString> lower = ssdp::parseHeaders(datagram, ssdp::NameCase::Lower);
	EXPECT_EQ(lower.keys(), (QStringList{ "cache-control", "ext", "location", "server", "st" }));

	EXPECT_TRUE(ssdp::parseHeaders(QByteArray(), ssdp::NameCase::Lower).isEmpty());
	EXPECT_TRUE(ssdp::parseHeaders(QByteArray("\xff\xfe\x00:\n", 5), ssdp::NameCase::Lower).size() <= 1);
}
