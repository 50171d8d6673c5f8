// "leddevice" searches answer, within a device request's bound, with the
// devices they found: when the names of the devices never come (the test's
// own name server is silent), and when devices still answer as the bound
// comes. Runs in the ctest entry devicecommands_netns, whose resolver asks
// the test's own name server (tests/common/TestResolver.h); the devices
// answer from loopback addresses the hosts file does not name.

#include <control/ControlTestSupport.h>

#include <common/TestResolver.h>
#include <netdrivers/NetnsTest.h>
#include <netdrivers/UdpResponder.h>
#include <utils/HostLookup.h>

#include <QElapsedTimer>
#include <QJsonArray>

#include <memory>
#include <vector>

using namespace controltest;
using nettest::UdpResponder;
using testsupport::TestResolver;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

class NetnsSearchBound : public nettest::InTestNamespaceWithResolver
{
protected:
	// Sends the search and waits for its reply; how long it took goes to `took`.
	static QJsonObject search(const char* type, qint64& took)
	{
		Session session;
		QElapsedTimer clock;
		clock.start();
		const QJsonObject reply = session.request(
			QJsonObject{ { "command", "leddevice" }, { "subcommand", "discover" }, { "ledDeviceType", type } });
		took = clock.elapsed();
		return reply;
	}
};

QStringList listed(const QJsonObject& reply, const char* member)
{
	QStringList values;
	for (const QJsonValue& device : reply.value("info").toObject().value("devices").toArray())
		values.append(device.toObject().value(member).toVariant().toString());
	return values;
}

bool anyNamed(const QJsonObject& reply)
{
	for (const QJsonValue& device : reply.value("info").toObject().value("devices").toArray())
	{
		if (device.toObject().contains("hostname"))
			return true;
	}
	return false;
}

} // namespace

// Two orbs answer at once; the name of neither ever comes. Looked up one
// after the other, the names would take 10 s each; together they take one
// lookup's bound, and both orbs are answered.
TEST_F(NetnsSearchBound, OrbsWhoseNamesNeverComeAreAnsweredWithinTheBound)
{
	TestResolver resolver;
	std::vector<std::unique_ptr<UdpResponder>> orbs;
	for (const int id : { 1, 2 })
	{
		UdpResponder::Options options = UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 49692);
		options.replyFrom = QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + id));
		orbs.push_back(std::make_unique<UdpResponder>(options));
		ASSERT_TRUE(orbs.back()->isOpen());
		orbs.back()->setScript([id](const QByteArray& request) -> std::vector<QByteArray> {
			if (request != QByteArray::fromHex("C0FFEE0800000000"))
				return {};
			return { QByteArray(1, static_cast<char>(id)) };
		});
	}

	qint64 took = 0;
	const QJsonObject reply = search("atmoorb", took);
	// A success is the search's own answer: had it not ended by the request's
	// bound, the bound would have answered for it with an error. (The time the
	// client saw is the bound's and the load's of this machine together.)
	EXPECT_TRUE(reply.value("success").toBool()) << took << " ms: " << jsonText(reply);
	EXPECT_EQ(listed(reply, "ip"), (QStringList{ "127.0.0.21", "127.0.0.22" })) << jsonText(reply);
	EXPECT_FALSE(anyNamed(reply)) << jsonText(reply);
	EXPECT_GT(resolver.questions(), 0) << "the names were not asked of the name server";
}

// Bulbs answer every 300 ms, far past the bound, and their names never come:
// the search answers before the bound with the bulbs that answered by then.
TEST_F(NetnsSearchBound, ASearchStillTakingAnswersAtItsBoundAnswersWithThem)
{
	TestResolver resolver;
	UdpResponder bulbs(UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 1982));
	ASSERT_TRUE(bulbs.isOpen());
	std::vector<QByteArray> answers;
	for (int i = 1; i <= 60; ++i)
		answers.push_back("HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nLocation: yeelight://127.0.1."
						  + QByteArray::number(i) + ":55443\r\nServer: POSIX UPnP/1.0 YGLC/1\r\nmodel: color\r\n\r\n");
	bulbs.setScript([answers](const QByteArray& request) {
		return request.startsWith("M-SEARCH") ? answers : std::vector<QByteArray>();
	});
	bulbs.setPace(300, 300);

	qint64 took = 0;
	const QJsonObject reply = search("yeelight", took);
	const int sentByTheReply = bulbs.sent();
	// the search's own answer, not the bound's error (as above)
	EXPECT_TRUE(reply.value("success").toBool()) << took << " ms: " << jsonText(reply);
	const QStringList found = listed(reply, "ip");
	// those that answered within the first five seconds at least, and none that had not answered
	EXPECT_GE(found.size(), 5000 / 300) << jsonText(reply);
	EXPECT_LE(found.size(), sentByTheReply);
	EXPECT_FALSE(anyNamed(reply)) << jsonText(reply);
}
