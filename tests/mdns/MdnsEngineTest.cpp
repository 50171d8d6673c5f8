// The mDNS engine and its registration against the test's own sockets in the
// veth namespace: what it announces, how it answers questions (by multicast,
// to the asker, or not at all), what it browses for, how it says goodbye, and
// which discovery events the registration makes of the records it hears.
// The peers' messages are hand-made bytes.

#include "MdnsPeers.h"

#include <bonjour/BonjourServiceHelper.h>
#include <bonjour/BonjourServiceRegister.h>
#include <utils/GlobalSignals.h>

#include <common/VethNamespace.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtEndian>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

using namespace mdnstest;
using testsupport::waitFor;

namespace {

// The names are compared byte for byte in find(), so they carry the trailing dot that the checks
// on names read from the wire also expect.
const QByteArray SERVICE = "_orvexium-http._tcp.local.";
// The port is part of the instance label, so a test that looks for INSTANCE has to create its
// registration with port 8090.
const QByteArray INSTANCE = testsupport::kVethHostName + ":8090._orvexium-http._tcp.local.";
const QByteArray HOST = testsupport::kVethHostName + ".local.";

// Either veth address is a right answer: the tests don't fix which interface's address the engine
// picks, so they check membership instead of one value.
const QStringList HOST_IPV4 = { testsupport::kVethAddress0, testsupport::kVethAddress1 };
const QList<QByteArray> HOST_IPV6 = { QByteArray::fromHex("fd000200000000000000000000000001"),
	QByteArray::fromHex("fd000200000000000000000000000002") };

// Reads four bytes in network order, so 0a c8 00 4d ends in 77. Data of another length gives an
// empty string, which is in no expected list, so the check fails without reading past the data.
QString ipv4Text(const QByteArray& data)
{
	return data.size() == 4 ? QHostAddress(qFromBigEndian<quint32>(data.constData())).toString() : QString();
}

// Takes the whole datagram and an offset into it, not the record's own data, because a DNS name
// may be compressed with pointers that count from the start of the message.
QByteArray nameAt(const Datagram& datagram, size_t offset)
{
	return readName(datagram.bytes, offset);
}

// The SRV class tells an announcement from an answer: 0x8001 is class 1 (IN) with the top bit set
// as cache-flush, while answers to questions carry plain 1. The ttl is compared as well.
bool isAnnouncement(const Datagram& datagram, uint32_t ttl)
{
	const Entry* ptr = find(datagram, MdnsEntryType::Answer, PTR, SERVICE);
	const Entry* srv = find(datagram, MdnsEntryType::Additional, SRV, INSTANCE);
	return isResponse(datagram) && ptr != nullptr && srv != nullptr && srv->rclass == 0x8001 && srv->ttl == ttl;
}

// A response with a single A record and no SRV, so a test can choose whether a host's address
// comes before or after the service that needs it. 0x8400 marks an authoritative response; the
// count of one sits in the answer section.
QByteArray peerAddress(const QByteArray& host, const QByteArray& address)
{
	return Dns().header(0, 0x8400, 0, 1, 0, 0).name(host).record(A, 0x8001, 120, address).bytes();
}

class NetnsMdnsEngine : public testsupport::InVethNamespace
{
protected:
	void SetUp() override
	{
		// A skip or a fatal failure in the base only returns from the base's SetUp, so it has to
		// be asked for here before sockets are made.
		InVethNamespace::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// made only here: outside the namespace nothing may join a group
		peers = std::make_unique<MdnsPeers>();
		// A group that could not be joined would otherwise show up later as a timeout in each wait
		// for a datagram.
		ASSERT_TRUE(peers->ready());
	}

	// A registration whose engine runs at once (without the start delay), browsing
	// for the kinds in `mask`; returns once its announcement was heard.
	std::unique_ptr<BonjourServiceRegister> startEngine(int mask = 0)
	{
		// There is no QObject parent, so the returned unique_ptr is the sole owner, and destroying
		// it is what ends the engine.
		auto registration = std::make_unique<BonjourServiceRegister>(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
		// Set before start(), so that the engine's first pass already sees this mask and sends no
		// browse query that the test didn't ask for.
		registration->engine()->requestedTypes = mask;
		registration->engine()->start();
		// EXPECT and not ASSERT, because ASSERT can't return from a function with a result. The
		// wait also takes the announcement out of the queue, so a test's next awaitMulticast()
		// starts behind it.
		EXPECT_TRUE(peers->awaitMulticast([](const Datagram& d) { return isAnnouncement(d, 60); }))
			<< "no announcement";
		return registration;
	}

	std::unique_ptr<MdnsPeers> peers;
};

} // namespace

TEST_F(NetnsMdnsEngine, AnswersAQuestionForTheServiceByMulticast)
{
	const auto registration = startEngine();
	// Class 1 without the top bit asks for an answer to the group.
	peers->send(question(0, SERVICE, PTR, 1));

	// the answer, unlike the announcement, has no cache-flush bit anywhere
	const auto answer = peers->awaitMulticast([](const Datagram& d) {
		const Entry* srv = find(d, MdnsEntryType::Additional, SRV);
		return isResponse(d) && find(d, MdnsEntryType::Answer, PTR) != nullptr && srv != nullptr && srv->rclass == 1;
	});
	ASSERT_TRUE(answer);
	// PTR, SRV, A, AAAA and TXT, each looked up below. The question is not repeated here, unlike
	// in the answer sent to the asker alone.
	ASSERT_EQ(answer->entries.size(), 5u);
	for (const Entry& entry : answer->entries)
	{
		EXPECT_EQ(entry.rclass, 1) << entry.rtype;
		EXPECT_EQ(entry.ttl, 60u) << entry.rtype;
	}

	const Entry* ptr = find(*answer, MdnsEntryType::Answer, PTR, SERVICE);
	ASSERT_NE(ptr, nullptr);
	EXPECT_EQ(nameAt(*answer, ptr->recordOffset), INSTANCE);
	const Entry* srv = find(*answer, MdnsEntryType::Additional, SRV, INSTANCE);
	ASSERT_NE(srv, nullptr);
	// SRV data starts with priority, weight and port, two bytes each: 0, 0 and 0x1f9a, which is
	// 8090. The target name follows, hence the offset of 6 in the next check.
	EXPECT_EQ(srv->data.left(6), QByteArray::fromHex("000000001f9a"));
	EXPECT_EQ(nameAt(*answer, srv->recordOffset + 6), HOST);
	const Entry* a = find(*answer, MdnsEntryType::Additional, A, HOST);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(HOST_IPV4.contains(ipv4Text(a->data))) << ipv4Text(a->data).toStdString();
	const Entry* aaaa = find(*answer, MdnsEntryType::Additional, AAAA, HOST);
	ASSERT_NE(aaaa, nullptr);
	EXPECT_TRUE(HOST_IPV6.contains(aaaa->data)) << aaaa->data.toHex().toStdString();
	const Entry* txt = find(*answer, MdnsEntryType::Additional, TXT, INSTANCE);
	ASSERT_NE(txt, nullptr);
	EXPECT_EQ(txt->data, QByteArray("\x10version=21.0.0.0"));
}

TEST_F(NetnsMdnsEngine, AQuestionWithTheUnicastBitIsAnsweredToTheAsker)
{
	const auto registration = startEngine();
	// In a question the top bit of the class asks for a unicast answer. The id is not zero, so
	// that the check below can tell a copied id from a default one.
	peers->send(question(0x4242, SERVICE, PTR, 0x8001));

	// Anything may match: this queue holds what came to the asker's own ephemeral port, and the
	// group's traffic goes to the listeners instead.
	const auto answer = peers->awaitUnicast([](const Datagram&) { return true; });
	ASSERT_TRUE(answer);
	EXPECT_EQ(queryIdOf(*answer), 0x4242);
	// Guards entries[0] and makes sure that the loop, which starts behind the repeated question,
	// has at least one record to check.
	ASSERT_GE(answer->entries.size(), 2u);
	EXPECT_EQ(answer->entries[0].entry, MdnsEntryType::Question);
	EXPECT_EQ(answer->entries[0].name, SERVICE);
	EXPECT_EQ(answer->entries[0].rclass, 0x8001);
	for (size_t i = 1; i < answer->entries.size(); ++i)
	{
		// The top bit of the question's class must not leak into the records, where it would mean
		// cache-flush. The ttl is 10 here against 60 in a multicast answer.
		EXPECT_EQ(answer->entries[i].rclass, 1) << answer->entries[i].rtype;
		EXPECT_EQ(answer->entries[i].ttl, 10u) << answer->entries[i].rtype;
	}
	EXPECT_NE(find(*answer, MdnsEntryType::Answer, PTR, SERVICE), nullptr);
	EXPECT_NE(find(*answer, MdnsEntryType::Additional, SRV, INSTANCE), nullptr);
}

TEST_F(NetnsMdnsEngine, TheHostNameCountsOnlyInItsOwnLetterCase)
{
	const auto registration = startEngine();
	// The ids 1 to 3 tell which question was answered. An answer to either of the first two would
	// arrive earlier and fail the id check, so no waiting for silence is needed. This depends on a
	// host name that has letters of both cases.
	peers->send(question(1, HOST.toLower(), A, 0x8001));
	peers->send(question(2, HOST.toUpper(), ANY, 0x8001));
	peers->send(question(3, HOST, A, 0x8001));

	// answers come in the order of the questions: the first is the third's
	const auto answer = peers->awaitUnicast([](const Datagram&) { return true; });
	ASSERT_TRUE(answer);
	EXPECT_EQ(queryIdOf(*answer), 3);
	const Entry* a = find(*answer, MdnsEntryType::Answer, A, HOST);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(HOST_IPV4.contains(ipv4Text(a->data)));
}

TEST_F(NetnsMdnsEngine, AnyForTheHostGivesBothAddresses)
{
	const auto registration = startEngine();
	// ANY yields one answer, the A record, and puts the rest in the additional section. The last
	// check of this block makes sure that the A record isn't repeated there.
	peers->send(question(4, HOST, ANY, 0x8001));

	const auto answer = peers->awaitUnicast([](const Datagram&) { return true; });
	ASSERT_TRUE(answer);
	const Entry* a = find(*answer, MdnsEntryType::Answer, A, HOST);
	const Entry* aaaa = find(*answer, MdnsEntryType::Additional, AAAA, HOST);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(aaaa, nullptr);
	EXPECT_TRUE(HOST_IPV4.contains(ipv4Text(a->data)));
	EXPECT_TRUE(HOST_IPV6.contains(aaaa->data));
	EXPECT_NE(find(*answer, MdnsEntryType::Additional, TXT, INSTANCE), nullptr);
	EXPECT_EQ(find(*answer, MdnsEntryType::Additional, A), nullptr);

	// TXT questions get no answer; the instance's SRV question does
	peers->send(question(5, INSTANCE, TXT, 0x8001));
	// The two questions are sent back to back. Receiving id 6 first shows that the TXT question
	// was passed over, without waiting for a timeout.
	peers->send(question(6, INSTANCE, SRV, 0x8001));
	const auto srv = peers->awaitUnicast([](const Datagram&) { return true; });
	ASSERT_TRUE(srv);
	EXPECT_EQ(queryIdOf(*srv), 6);
	EXPECT_NE(find(*srv, MdnsEntryType::Answer, SRV, INSTANCE), nullptr);
}

TEST_F(NetnsMdnsEngine, EverySrvRecordHeardIsReportedAGoodbyeAsNotWelcome)
{
	const auto registration = startEngine();
	struct Report
	{
		bool isWelcome;
		QString name;
		QString target;
		int port;
	};
	std::vector<Report> reports;
	// The registration is the context object, so the lambda runs in the thread that object lives
	// in. This signal is watched before any address is looked up, which is why the messages below
	// can leave addresses out.
	QObject::connect(registration.get(), &BonjourServiceRegister::SignalMessageFromFriend, registration.get(),
		[&reports](bool isWelcome, const QString& name, const QString& target, int port) {
			if (name.contains(QLatin1String("_wled._tcp")))
				reports.push_back({ isWelcome, name, target, port });
		});

	// The two messages differ in the ttl alone: 120 is a welcome, 0 a goodbye. The names are sent
	// without the final dot and are expected back with it.
	peers->send(peerAnnouncement("wled-9._wled._tcp.local", "wled-9.local", 80, 120));
	peers->send(peerAnnouncement("wled-9._wled._tcp.local", "wled-9.local", 80, 0));
	// Both reports must be there before they are indexed; the wait keeps later reports from making
	// the condition false.
	ASSERT_TRUE(waitFor([&reports]() { return reports.size() >= 2; }));
	EXPECT_TRUE(reports[0].isWelcome);
	EXPECT_FALSE(reports[1].isWelcome);
	for (const Report& report : reports)
	{
		EXPECT_EQ(report.name, "wled-9._wled._tcp.local.");
		EXPECT_EQ(report.target, "wled-9.local.");
		EXPECT_EQ(report.port, 80);
	}
}

TEST_F(NetnsMdnsEngine, ABrowseAskedTwiceBeforeThePassGoesOutOnce)
{
	// startEngine() can't be used here, because both requests have to be pending before the engine
	// makes its first pass. The mask is cleared first, so that WLED is the one kind asked for.
	auto registration = std::make_unique<BonjourServiceRegister>(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
	registration->engine()->requestedTypes = 0;
	registration->requestToScanHandler(DiscoveryRecord::Service::WLED);
	// Requests are bits in requestedTypes, so asking for a kind that is already pending changes
	// nothing, and the pass sends one query per socket.
	registration->requestToScanHandler(DiscoveryRecord::Service::WLED);
	registration->engine()->start();

	// Builds a matcher for one service name. The name is captured by value because the matcher
	// outlives the call that made it. Class 1 means the browse asks for multicast answers.
	const auto isQuery = [](const QByteArray& name) {
		return [name](const Datagram& d) {
			const Entry* entry = find(d, MdnsEntryType::Question, PTR, name);
			return !isResponse(d) && entry != nullptr && entry->rclass == 1;
		};
	};
	// one from each socket: IPv4 and IPv6
	ASSERT_TRUE(peers->awaitMulticast(isQuery("_wled._tcp.local.")));
	ASSERT_TRUE(peers->awaitMulticast6(isQuery("_wled._tcp.local.")));

	// a later request is the marker: every query before it has been heard
	registration->requestToScanHandler(DiscoveryRecord::Service::HueBridge);
	// Both waits below add to the same list, so after this it collects what either group heard
	// before its marker. A second WLED query would still be in a queue and would land there.
	peers->skipped.clear();
	ASSERT_TRUE(peers->awaitMulticast(isQuery("_hue._tcp.local.")));
	ASSERT_TRUE(peers->awaitMulticast6(isQuery("_hue._tcp.local.")));
	for (const Datagram& d : peers->skipped)
		EXPECT_FALSE(isQuery("_wled._tcp.local.")(d)) << "a second query for WLED";
	// The engine takes the bits out once it has handled them. A bit left behind would make the
	// next pass ask again.
	EXPECT_TRUE(waitFor([&registration]() { return registration->engine()->requestedTypes.load() == 0; }));
}

TEST_F(NetnsMdnsEngine, ClearingRunningSaysGoodbyeAndEndsTheThread)
{
	const auto registration = startEngine();
	// Clearing the flag is the whole request to stop: the engine notices it on its own, says
	// goodbye and leaves its loop.
	registration->engine()->running = false;

	const auto goodbye = peers->awaitMulticast([](const Datagram& d) {
		const Entry* ptr = find(d, MdnsEntryType::Answer, PTR, SERVICE);
		return isResponse(d) && ptr != nullptr && ptr->ttl == 0;
	});
	ASSERT_TRUE(goodbye);
	// The whole record set is withdrawn, not just the PTR, and without the cache-flush bit that
	// the announcement carries.
	for (const Entry& entry : goodbye->entries)
	{
		EXPECT_EQ(entry.ttl, 0u) << entry.rtype;
		EXPECT_EQ(entry.rclass, 1) << entry.rtype;
	}
	// The wait is bounded and gives false on a timeout, so an engine that doesn't end fails the
	// test instead of hanging it.
	EXPECT_TRUE(registration->engine()->wait(testsupport::kWaitMs));
}

// The machine's name may be longer than a DNS label: Linux allows 64 bytes, a
// label holds 63. The engine cuts it (the instance label keeps room for its
// ":port") and announces, and answers for the cut name.
TEST_F(NetnsMdnsEngine, AHostNameLongerThanALabelIsCutAndAnnounced)
{
	// The text is 25 bytes, so three copies give 75, cut to the 64 that Linux allows: one byte
	// more than a label holds.
	const QByteArray longName = QByteArray("Living-room-media-centre-").repeated(3).left(64);
	// the namespace has a host name of its own: the machine's stays as it is
	ASSERT_EQ(::sethostname(longName.constData(), static_cast<size_t>(longName.size())), 0) << std::strerror(errno);
	// Runs also when an ASSERT leaves the test early. It is declared before the registration and
	// therefore runs after it is destroyed, so the engine says goodbye while the long name is
	// still set.
	const auto restore = qScopeGuard([]() {
		::sethostname(testsupport::kVethHostName.constData(), static_cast<size_t>(testsupport::kVethHostName.size()));
	});

	// ":8090" takes 5 of the label's 63 bytes, which leaves 58 for the name. The host label has no
	// suffix and keeps 63, so the two are cut at different places.
	const QByteArray instance = longName.left(58) + ":8090._orvexium-http._tcp.local.";
	const QByteArray host = longName.left(63) + ".local.";
	// startEngine() would wait for INSTANCE, which is built from the usual host name, so this test
	// starts the engine and waits for its own names.
	auto registration = std::make_unique<BonjourServiceRegister>(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
	registration->engine()->requestedTypes = 0;
	registration->engine()->start();

	const auto announcement = peers->awaitMulticast([&instance](const Datagram& d) {
		const Entry* srv = find(d, MdnsEntryType::Additional, SRV, instance);
		return isResponse(d) && find(d, MdnsEntryType::Answer, PTR, SERVICE) != nullptr && srv != nullptr
			   && srv->ttl == 60;
	});
	ASSERT_TRUE(announcement) << "no announcement";
	const Entry* srv = find(*announcement, MdnsEntryType::Additional, SRV, instance);
	EXPECT_EQ(nameAt(*announcement, srv->recordOffset + 6), host);
	EXPECT_NE(find(*announcement, MdnsEntryType::Additional, A, host), nullptr);

	// The full 63-byte name has to be matched as well as announced: the engine must compare
	// questions with the cut name, not with the longer one the system reports.
	peers->send(question(7, host, A, 0x8001));
	const auto answer = peers->awaitUnicast([](const Datagram& d) { return queryIdOf(d) == 7; });
	ASSERT_TRUE(answer);
	EXPECT_NE(find(*answer, MdnsEntryType::Answer, A, host), nullptr);
}

TEST_F(NetnsMdnsEngine, AnotherMdnsImplementationFindsTheWebInterface)
{
	// python3-zeroconf browses for the service and resolves it, as a browser on the LAN would
	const QString script = QStringLiteral(R"(
import json, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener
TYPE = "_orvexium-http._tcp.local."
class Found(ServiceListener):
    def __init__(self): self.names = []
    def add_service(self, zc, type_, name): self.names.append(name)
    def update_service(self, zc, type_, name): pass
    def remove_service(self, zc, type_, name): pass
zc = Zeroconf()
found = Found()
browser = ServiceBrowser(zc, TYPE, found)
deadline = time.time() + 15
while not found.names and time.time() < deadline:
    time.sleep(0.05)
result = {"names": found.names}
info = zc.get_service_info(TYPE, found.names[0], timeout=5000) if found.names else None
if info:
    result.update({"server": info.server, "port": info.port, "addresses": info.parsed_addresses(),
                   "properties": {k.decode(): v.decode() for k, v in info.properties.items()}})
zc.close()
print(json.dumps(result))
)");
	// A missing interpreter never finishes and a missing module gives a non-zero exit code. Both
	// lead to a skip, since the module is an optional tool.
	QProcess check;
	check.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), QStringLiteral("import zeroconf") });
	if (!check.waitForFinished(testsupport::kWaitMs) || check.exitCode() != 0)
		GTEST_SKIP() << "python3-zeroconf is not installed";

	const auto registration = startEngine();
	QProcess browser;
	browser.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script });
	// The limit leaves room for the script's own waits, 15 seconds to find the service and 5 to
	// resolve it. This call blocks the test's event loop, so the engine has to answer from its own
	// thread.
	ASSERT_TRUE(browser.waitForFinished(40000)) << browser.readAllStandardError().toStdString();
	const QByteArray output = browser.readAllStandardOutput();
	// Output that is no JSON gives an empty object, so the comparison of the names fails and
	// prints what the script wrote.
	const QJsonObject result = QJsonDocument::fromJson(output).object();
	ASSERT_EQ(result["names"].toArray(), QJsonArray{ QString::fromLatin1(INSTANCE) })
		<< output.toStdString() << browser.readAllStandardError().toStdString();
	EXPECT_EQ(result["server"].toString(), QString::fromLatin1(HOST));
	EXPECT_EQ(result["port"].toInt(), 8090);
	// The library has split the TXT string at "=", so this also checks that its length byte was
	// right.
	EXPECT_EQ(result["properties"].toObject(), (QJsonObject{ { "version", "21.0.0.0" } }));
	QStringList addresses;
	for (const QJsonValue& address : result["addresses"].toArray())
		addresses << address.toString();
	// The list may hold the IPv6 address too, so one matching IPv4 address is enough.
	EXPECT_TRUE(addresses.contains(testsupport::kVethAddress0) || addresses.contains(testsupport::kVethAddress1))
		<< addresses.join(' ').toStdString();
}

// ---- the registration

namespace {

// Adds a record of the discovery events to the running peers. The tests send records and then
// count the events; where an event must not come, a marker sent last bounds the wait.
class NetnsMdnsRegister : public NetnsMdnsEngine
{
protected:
	void SetUp() override
	{
		NetnsMdnsEngine::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// The hub outlives the fixture and the lambda holds `this`, so the connection has to be
		// cut in TearDown(), or a later test's events would reach a destroyed object.
		_connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalDiscoveryEvent,
			GlobalSignals::getInstance(), [this](const DiscoveryRecord& record) { events.push_back(record); });
	}

	// Also runs after a skipped SetUp(), when the connection was never made; disconnecting an
	// empty handle does nothing.
	void TearDown() override { QObject::disconnect(_connection); }

	// Returns copies in the order of arrival, so a result stays valid while further events are
	// added.
	std::vector<DiscoveryRecord> eventsOf(DiscoveryRecord::Service type) const
	{
		std::vector<DiscoveryRecord> result;
		for (const DiscoveryRecord& record : events)
			if (record.type == type)
				result.push_back(record);
		return result;
	}

	// Announces a Hue bridge and waits for its event: every event caused
	// before it has been made.
	void awaitMarker(const QByteArray& name)
	{
		// The address is in the same datagram, so the marker's event doesn't depend on another
		// message. Each call in a test needs a name not used before, or an older event would end
		// the wait at once.
		peers->send(peerAnnouncement(name + "._hue._tcp.local", name + ".local", 443, 120, QByteArray::fromHex("0ac80063")));
		ASSERT_TRUE(waitFor([this, name]() {
			for (const DiscoveryRecord& record : eventsOf(DiscoveryRecord::Service::HueBridge))
				if (record.hostName == name + ".local")
					return true;
			return false;
		}));
	}

	std::vector<DiscoveryRecord> events;

private:
	QMetaObject::Connection _connection;
};

} // namespace

TEST_F(NetnsMdnsRegister, HearsItsOwnAnnouncementAfterAskingForTheSerialBoards)
{
	std::vector<DiscoveryRecord::Service> scans;
	// Connected before the registration exists, so the first scan request can't be missed.
	const auto connection = QObject::connect(GlobalSignals::getInstance(),
		&GlobalSignals::SignalDiscoveryRequestToScan, GlobalSignals::getInstance(),
		[&scans](DiscoveryRecord::Service type) { scans.push_back(type); });

	auto registration = std::make_unique<BonjourServiceRegister>(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
	EXPECT_EQ(registration->getPort(), 8090);
	// Takes the path with the start delay and the scan requests, which startEngine() goes around
	// by starting the engine directly.
	registration->scheduleStart();
	ASSERT_TRUE(waitFor([this]() { return !eventsOf(DiscoveryRecord::Service::Orvexium).empty(); }));
	QObject::disconnect(connection);

	ASSERT_FALSE(scans.empty());
	EXPECT_EQ(scans.front(), DiscoveryRecord::Service::SerialBoards);
	const DiscoveryRecord own = eventsOf(DiscoveryRecord::Service::Orvexium).front();
	// Published host names have lost the final dot that the records carry.
	EXPECT_EQ(own.hostName, QString::fromLatin1(testsupport::kVethHostName + ".local"));
	EXPECT_TRUE(HOST_IPV4.contains(own.address)) << own.address.toStdString();
	EXPECT_EQ(own.port, 8090);
	EXPECT_TRUE(own.isExists);
	EXPECT_EQ(own.keepAlive, 7);
}

TEST_F(NetnsMdnsRegister, AWledAndItsAddressInOneDatagramMakeOneEvent)
{
	const auto registration = startEngine();
	peers->send(peerAnnouncement("wled-1._wled._tcp.local", "wled-1.local", 80, 120, QByteArray::fromHex("0ac8004d")));
	// Without the marker, a second event for the same service could still be on its way when the
	// size is checked.
	awaitMarker("marker-1");

	const std::vector<DiscoveryRecord> wled = eventsOf(DiscoveryRecord::Service::WLED);
	ASSERT_EQ(wled.size(), 1u);
	EXPECT_EQ(wled[0].hostName, "wled-1.local");
	EXPECT_EQ(wled[0].address, "10.200.0.77");
	EXPECT_EQ(wled[0].port, 80);
	EXPECT_TRUE(wled[0].isExists);

	// its goodbye is published as such
	peers->send(peerAnnouncement("wled-1._wled._tcp.local", "wled-1.local", 80, 0));
	// The goodbye carries no address. The event still has one, ending in 77, because it was
	// remembered from the first message.
	ASSERT_TRUE(waitFor([this]() { return eventsOf(DiscoveryRecord::Service::WLED).size() == 2; }));
	EXPECT_FALSE(eventsOf(DiscoveryRecord::Service::WLED)[1].isExists);
	EXPECT_EQ(eventsOf(DiscoveryRecord::Service::WLED)[1].address, "10.200.0.77");
}

TEST_F(NetnsMdnsRegister, AnAddressHeardEarlierResolvesTheServiceAtOnceInAnyLetterCase)
{
	const auto registration = startEngine();
	struct Case
	{
		QByteArray addressName;
		QByteArray target;
		QByteArray address;
		QString expected;
	};
	// In the second case the address comes under upper-case letters and the service names the host
	// in lower case, so the lookup has to ignore the case.
	const std::vector<Case> cases = {
		{ "wled-2.local", "wled-2.local", QByteArray::fromHex("0ac8004e"), "10.200.0.78" },
		{ "WLED-3.local", "wled-3.local", QByteArray::fromHex("0ac8004f"), "10.200.0.79" },
	};
	for (const Case& c : cases)
	{
		// The address goes first and the announcement carries none, so the event can only be made
		// from the remembered address.
		peers->send(peerAddress(c.addressName, c.address));
		peers->send(peerAnnouncement(c.target.left(6) + "._wled._tcp.local", c.target, 80, 120));
	}
	ASSERT_TRUE(waitFor([this]() { return eventsOf(DiscoveryRecord::Service::WLED).size() == 2; }));
	const std::vector<DiscoveryRecord> wled = eventsOf(DiscoveryRecord::Service::WLED);
	for (size_t i = 0; i < cases.size(); ++i)
	{
		// The events come in the order of the cases, and the name keeps the letters of the SRV
		// target, not those of the address record.
		EXPECT_EQ(wled[i].hostName, QString::fromLatin1(cases[i].target));
		EXPECT_EQ(wled[i].address, cases[i].expected);
	}
}

TEST_F(NetnsMdnsRegister, AServiceOfAnotherKindIsNotPublishedAndReplacesTheWaitingOne)
{
	const auto registration = startEngine();
	// wled-4 waits for its address; a printer takes its place before the address comes
	peers->send(peerAnnouncement("wled-4._wled._tcp.local", "wled-4.local", 80, 120));
	// Both services name the same target host. One service waits per host, so when the address
	// comes, the WLED is no longer there to be resolved.
	peers->send(peerAnnouncement("p._printer._tcp.local", "wled-4.local", 631, 120));
	peers->send(peerAddress("wled-4.local", QByteArray::fromHex("0ac80050")));
	awaitMarker("marker-2");

	EXPECT_TRUE(eventsOf(DiscoveryRecord::Service::WLED).empty());
	// The printer is the one resolved, but its kind maps to Unknown and makes no event.
	EXPECT_TRUE(eventsOf(DiscoveryRecord::Service::Unknown).empty());
}

TEST_F(NetnsMdnsRegister, DeletingTheRegistrationEndsTheEngineWithItsGoodbye)
{
	auto registration = startEngine();
	// waits for the engine's end; the engine goes with it, so nothing can start it again
	registration.reset();

	// The goodbye was sent before reset() returned. It waits in the listener's socket until it is
	// read here.
	const auto goodbye = peers->awaitMulticast([](const Datagram& d) {
		const Entry* ptr = find(d, MdnsEntryType::Answer, PTR, SERVICE);
		return isResponse(d) && ptr != nullptr && ptr->ttl == 0;
	});
	EXPECT_TRUE(goodbye);
}

// ---- without the network

TEST(MdnsCodec, HowMuchOfATextFitsALabel)
{
	struct Case
	{
		QByteArray text;
		size_t maxBytes;
		size_t fits;
	};
	// Each row gives a text, the room in bytes and the bytes that fit. "aä" is three bytes: with
	// room for two, the cut would fall inside "ä" and moves back to 1. The emoji with room for
	// three leaves nothing at all.
	const std::vector<Case> cases = {
		{ "Netns-Host", 63, 10 },
		{ QByteArray(63, 'a'), 63, 63 },
		{ QByteArray(64, 'a'), 63, 63 },
		{ QByteArray(300, 'a'), 58, 58 },
		{ "", 63, 0 },
		{ "abc", 0, 0 },
		// "ä" is two bytes, "居" three, the emoji four: none is split
		{ "a\xC3\xA4", 2, 1 },
		{ "a\xC3\xA4", 3, 3 },
		{ "\xE5\xB1\x85\xE5\xB1\x85", 5, 3 },
		{ "\xF0\x9F\x98\x80x", 3, 0 },
		{ "\xF0\x9F\x98\x80x", 4, 4 },
	};
	for (const Case& c : cases)
		EXPECT_EQ(mdnsFitLabel(c.text.constData(), static_cast<size_t>(c.text.size()), c.maxBytes), c.fits)
			<< c.text.toHex().toStdString() << " in " << c.maxBytes;
}

TEST(MdnsRegister, SerialAndRefreshRequestsAreNotTheEngines)
{
	BonjourServiceRegister registration(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
	// The registration listens to the hub from its construction. The mask is cleared so that the
	// bits found below come from the signals emitted here.
	registration.engine()->requestedTypes = 0;
	GlobalSignals* hub = GlobalSignals::getInstance();

	emit hub->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::SerialBoards);
	emit hub->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::RefreshAll);
	emit hub->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::EspBoard);
	// Can be checked right after the emits, as the slots have run by then. These three kinds must
	// set no bit, or the engine would browse for something it has no service name for.
	EXPECT_EQ(registration.engine()->requestedTypes.load(), 0);

	emit hub->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::WLED);
	emit hub->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::HomeAssistant);
	// Each kind sets the bit of its own number, and requests add up: 4 | 16 is 20. The engine
	// stays stopped, since a request alone doesn't start it.
	EXPECT_EQ(registration.engine()->requestedTypes.load(), (1 << 2) | (1 << 4));
	EXPECT_FALSE(registration.engine()->isRunning());
}

TEST(MdnsRegister, TheAddressCacheKeepsTheNewest1024Names)
{
	BonjourServiceRegister registration(nullptr, DiscoveryRecord::Service::Orvexium, 8090);
	std::vector<DiscoveryRecord> events;
	const auto connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalDiscoveryEvent,
		GlobalSignals::getInstance(), [&events](const DiscoveryRecord& record) { events.push_back(record); });

	// names heard on the network: one more than the cache keeps
	for (int i = 0; i <= BonjourServiceRegister::ADDRESS_CACHE_LIMIT; ++i)
		registration.signalIpResolvedHandler(QStringLiteral("host-%1.local.").arg(i), QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256));
	// the first name heard went out; the second is still known
	registration.messageFromFriendHandler(true, QStringLiteral("a._wled._tcp.local."), QStringLiteral("host-0.local."), 80);
	// host-0 has been pushed out, so service "a" is left waiting for an address. host-1 is still
	// held and resolves "b" within the call, with no event loop needed.
	registration.messageFromFriendHandler(true, QStringLiteral("b._wled._tcp.local."), QStringLiteral("host-1.local."), 80);
	QObject::disconnect(connection);

	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].hostName, "host-1.local");
	// For i = 1 the last two parts are 1 / 256 = 0 and 1 % 256 = 1.
	EXPECT_EQ(events[0].address, "10.1.0.1");
}

TEST(MdnsEngine, TheAnnouncedAddressesComeFromUsableInterfaces)
{
	using Item = MdnsPlatform::InterfaceAddress;
	// The defaults describe a usable interface, so each entry in the list below spells out just
	// the property that rules it out.
	const auto item = [](const MdnsAddress& address, bool up = true, bool running = true, bool tunnel = false,
						  bool preferred = true) {
		Item result;
		result.address = address;
		result.up = up;
		result.running = running;
		result.pointToPoint = tunnel;
		result.preferred = preferred;
		return result;
	};
	const uint8_t loopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	// The IPv4 loopback address in its IPv6-mapped form, which must not be taken for a usable IPv6
	// address.
	const uint8_t mapped127[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
	const uint8_t global1[16] = { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	const uint8_t global2[16] = { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	const uint8_t linkLocal[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3 };

	// The order matters, as the first usable entry of each family wins. The IPv4 entries that are
	// down, not running or a tunnel come before the chosen one, and a good one comes after it. For
	// IPv6, loopback, mapped, link-local and tentative entries all precede global2.
	const std::vector<Item> addresses = {
		item(MdnsAddress::ipv4(127, 0, 0, 1)),
		item(MdnsAddress::ipv6(loopback6)),
		item(MdnsAddress::ipv6(mapped127)),
		item(MdnsAddress::ipv4(10, 0, 0, 1), false),
		item(MdnsAddress::ipv4(10, 0, 0, 2), true, false),
		item(MdnsAddress::ipv4(10, 8, 0, 1), true, true, true),
		item(MdnsAddress::ipv6(linkLocal, 0, 3)),
		item(MdnsAddress::ipv6(global1), true, true, false, false),
		item(MdnsAddress::ipv4(127, 0, 0, 2)),
		item(MdnsAddress::ipv6(global2, 5353)),
		item(MdnsAddress::ipv4(192, 168, 1, 9)),
	};
	MdnsAddress ipv4;
	MdnsAddress ipv6;
	BonjourServiceHelper::chooseAddresses(addresses, ipv4, ipv6);
	// only exactly 127.0.0.1 is left out of the IPv4 addresses
	EXPECT_EQ(ipv4, MdnsAddress::ipv4(127, 0, 0, 2));
	// The entry was given with port 5353 and is expected without it: the address is taken over,
	// the port is not.
	EXPECT_EQ(ipv6, MdnsAddress::ipv6(global2)) << "tentative and link-local addresses are left out; no port";

	// without any usable address the known ones stay
	BonjourServiceHelper::chooseAddresses({ item(MdnsAddress::ipv4(127, 0, 0, 1)) }, ipv4, ipv6);
	// Both results are passed in again with their old values, so this shows that a list with
	// nothing usable leaves them untouched instead of clearing them.
	EXPECT_EQ(ipv4, MdnsAddress::ipv4(127, 0, 0, 2));
	EXPECT_EQ(ipv6, MdnsAddress::ipv6(global2));
}
