// The AtmoOrb and Cololight searches name the devices they found by reverse
// lookups that run together, within the time their request has left: with a
// name server that never answers every device is still listed (without a
// name) before the request's bound, and with one that answers late every
// device is named after one wait, not one per device. The devices answer
// from loopback addresses of their own, which the hosts file does not name,
// so their names are asked of the test's own name server. Runs in the ctest
// entry netdrivers_netns (tests/common/TestResolver.h).

#include "NetnsTest.h"
#include "UdpResponder.h"

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/HostLookup.h>
#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include <common/TestResolver.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <memory>
#include <vector>

using nettest::UdpResponder;
using testsupport::TestResolver;

namespace {

// What "at once" allows for on a loaded machine.
constexpr int kPromptMs = 2000;

using NetnsSearchNames = nettest::InTestNamespaceWithResolver;

// One device answering a search from `address`.
using Device = std::unique_ptr<UdpResponder> (*)(const QString& address, int number);

std::unique_ptr<UdpResponder> orb(const QString& address, int number)
{
	UdpResponder::Options options = UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 49692);
	options.replyFrom = QHostAddress(address);
	auto peer = std::make_unique<UdpResponder>(options);
	peer->setScript([number](const QByteArray& request) -> std::vector<QByteArray> {
		if (request != QByteArray::fromHex("C0FFEE0800000000"))
			return {};
		return { QByteArray(1, static_cast<char>(number)) };
	});
	return peer;
}

std::unique_ptr<UdpResponder> lamp(const QString& address, int number)
{
	UdpResponder::Options options;
	options.address = QHostAddress(QHostAddress::AnyIPv4);
	options.port = 12345;
	options.shareAddress = true;
	options.replyFrom = QHostAddress(address);
	auto peer = std::make_unique<UdpResponder>(options);
	peer->setScript([number](const QByteArray& request) -> std::vector<QByteArray> {
		if (request != "Z-SEARCH * \r\n")
			return {};
		return { QByteArrayLiteral("mod=OD_WE_QUAN\nname=lamp ") + QByteArray::number(number) + "\n" };
	});
	return peer;
}

struct Search
{
	const char* type;
	Device device;
};

const Search SEARCHES[] = { { "atmoorb", orb }, { "cololight", lamp } };

// Runs the search of `type` as a job whose answer is due `deadlineMs` from
// now (-1: none); its devices and how long it took.
QJsonArray search(const char* type, int deadlineMs, qint64& took)
{
	const std::unique_ptr<LedDevice> driver(orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", type } }));
	QElapsedTimer clock;
	clock.start();
	std::unique_ptr<JobStop::Scope> job;
	if (deadlineMs >= 0)
		job = std::make_unique<JobStop::Scope>(std::make_shared<std::atomic<bool>>(false), QDeadlineTimer(deadlineMs));
	const QJsonObject found = driver->discover(QJsonObject());
	took = clock.elapsed();
	EXPECT_EQ(found.value("ledDeviceType").toString(), type);
	return found.value("devices").toArray();
}

QStringList addresses(const QJsonArray& devices, bool named)
{
	QStringList listed;
	for (const QJsonValue& device : devices)
	{
		if (device.toObject().contains("hostname") == named)
			listed.append(device.toObject().value("ip").toString());
	}
	listed.sort();
	return listed;
}

} // namespace

// The name server never answers: the search lists every device it found,
// without a name, before its request's bound; a name looked up after the
// other would have taken 10 s each.
TEST_F(NetnsSearchNames, DevicesWhoseNamesDoNotComeAreListedWithoutThem)
{
	TestResolver resolver;
	constexpr int kDeadlineMs = 2500;
	int asked = 0;
	int first = 2;
	for (const Search& s : SEARCHES)
	{
		SCOPED_TRACE(s.type);
		// addresses of their own: a lookup of an address still waiting would be shared
		const QStringList hosts{ QStringLiteral("127.0.0.%1").arg(first), QStringLiteral("127.0.0.%1").arg(first + 1) };
		first += 2;
		std::vector<std::unique_ptr<UdpResponder>> devices;
		for (int i = 0; i < hosts.size(); ++i)
		{
			devices.push_back(s.device(hosts.at(i), i + 1));
			ASSERT_TRUE(devices.back()->isOpen());
		}

		qint64 took = 0;
		const QJsonArray found = search(s.type, kDeadlineMs, took);
		EXPECT_EQ(addresses(found, false), hosts) << QJsonDocument(found).toJson().toStdString();
		EXPECT_LT(took, kDeadlineMs) << "the search ended after its request's bound";
		EXPECT_GT(resolver.questions(), asked) << "the names were not asked of the name server";
		asked = resolver.questions();
	}
}

// The name server answers each question 1.5 s after it came: every device
// of three is named, after one such wait instead of three.
TEST_F(NetnsSearchNames, TheNamesOfAllDevicesAreAwaitedTogether)
{
	TestResolver resolver;
	constexpr int kAnswerMs = 1500;
	resolver.answerAfter(kAnswerMs, "10.9.8.7");
	for (const Search& s : SEARCHES)
	{
		SCOPED_TRACE(s.type);
		const QStringList hosts{ QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6") };
		std::vector<std::unique_ptr<UdpResponder>> devices;
		for (int i = 0; i < hosts.size(); ++i)
		{
			devices.push_back(s.device(hosts.at(i), i + 1));
			ASSERT_TRUE(devices.back()->isOpen());
		}

		qint64 took = 0;
		const QJsonArray found = search(s.type, -1, took);
		EXPECT_EQ(addresses(found, true), hosts) << QJsonDocument(found).toJson().toStdString();
		// the search ends half a second after the last answer, then the lookups
		EXPECT_GE(took, kAnswerMs);
		EXPECT_LT(took, 500 + kAnswerMs + kPromptMs) << "the names were awaited one after another";
		ASSERT_TRUE(testsupport::waitFor([]() { return HostLookup::running() == 0; }, 30000));
	}
}
