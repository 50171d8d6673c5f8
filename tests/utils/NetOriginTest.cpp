/*
 * Tests the decision whether a peer may connect, made from the peer's address, the local address
 * it reached and the network settings. Settings are built as JSON by network() and handed to the
 * filter by applySettings(), after which accessAllowed() is asked. A table covers subnets,
 * whitelist, internet access and IPv4 addresses mapped into IPv6. The last test puts a
 * NetOriginMemo in front of the filter and checks that remembered answers give way when the
 * filter's settings change.
 */
#include <gtest/gtest.h>

#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <common/LogLines.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {
// The handler is called by name through the meta-object, so a renamed slot or a changed parameter
// type shows up only at run time, as a failed ASSERT. That ASSERT leaves just this helper, and the
// calling test goes on with the old settings. The direct connection means the settings are in
// force on return.
void applySettings(NetOrigin& origin, settings::type type, const QJsonObject& config)
{
	ASSERT_TRUE(QMetaObject::invokeMethod(&origin, "settingsChangedHandler", Qt::DirectConnection,
		Q_ARG(settings::type, type), Q_ARG(QJsonDocument, QJsonDocument(config))));
}

QJsonObject network(bool internetAccess, const QStringList& whitelist)
{
	return QJsonObject{ { QStringLiteral("internetAccessAPI"), internetAccess },
		{ QStringLiteral("ipWhitelist"), QJsonArray::fromStringList(whitelist) } };
}

// One row of the decision table; the name appears in the trace of a failed check. An empty peer
// stands for an address without a protocol.
struct OriginCase
{
	const char* name;
	const char* peer;
	const char* local;
	bool internetAccess;
	QStringList whitelist;
	bool allowed;
};
}

TEST(NetOriginTest, AccessDecisions)
{
	const OriginCase cases[] = {
		{ "IPv4 same /24", "192.168.1.20", "192.168.1.5", false, {}, true },
		{ "IPv4 other /24", "192.168.2.20", "192.168.1.5", false, {}, false },
		{ "IPv4 other /24, internet access", "192.168.2.20", "192.168.1.5", true, {}, true },
		{ "whitelisted from another subnet", "10.0.0.7", "192.168.1.5", false, { QStringLiteral("10.0.0.7") }, true },
		{ "not on the whitelist", "10.0.0.8", "192.168.1.5", false, { QStringLiteral("10.0.0.7") }, false },
		{ "bad and empty entries skipped, the rest applies", "10.0.0.7", "192.168.1.5", false,
			{ QStringLiteral("300.1.1.1"), QString(), QStringLiteral("10.0.0.7") }, true },
		{ "IPv6 same /64", "2001:db8:1:2::99", "2001:db8:1:2::1", false, {}, true },
		{ "IPv6 other /64", "2001:db8:1:3::99", "2001:db8:1:2::1", false, {}, false },
		{ "whitelisted IPv6", "2001:db8:9::1", "2001:db8:1:2::1", false, { QStringLiteral("2001:db8:9::1") }, true },
		// On a dual-stack listener IPv4 clients arrive as ::ffff:a.b.c.d; they
		// all share one /64, so only the IPv4 test can tell them apart.
		{ "mapped IPv4 same /24", "::ffff:192.168.1.20", "::ffff:192.168.1.5", false, {}, true },
		{ "mapped IPv4 other /24", "::ffff:192.168.2.20", "::ffff:192.168.1.5", false, {}, false },
		{ "mapped peer, plain local, other /24", "::ffff:192.168.2.20", "192.168.1.5", false, {}, false },
		{ "mapped peer, plain local, same /24", "::ffff:192.168.1.20", "192.168.1.5", false, {}, true },
		{ "mapped peer on the IPv4 whitelist", "::ffff:10.0.0.7", "::ffff:192.168.1.5", false,
			{ QStringLiteral("10.0.0.7") }, true },
		{ "plain peer on a mapped whitelist entry", "10.0.0.7", "192.168.1.5", false,
			{ QStringLiteral("::ffff:10.0.0.7") }, true },
		{ "IPv4 peer, IPv6 local", "192.168.1.20", "2001:db8:1:2::1", false, {}, false },
		{ "loopback", "127.0.0.1", "127.0.0.1", false, {}, true },
		{ "IPv6 loopback", "::1", "::1", false, {}, true },
		{ "no known protocol", "", "192.168.1.5", false, {}, false },
	};

	for (const OriginCase& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		// A new filter for each row keeps the whitelist of one case out of the next.
		NetOrigin origin(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		applySettings(origin, settings::type::network, network(testCase.internetAccess, testCase.whitelist));
		const QHostAddress peer(QString::fromLatin1(testCase.peer));
		const QHostAddress local(QString::fromLatin1(testCase.local));
		EXPECT_EQ(origin.accessAllowed(peer, local), testCase.allowed);
	}
}

TEST(NetOriginTest, LocalAddressTestIgnoresSettings)
{
	// The test is static and sees only the two addresses, so neither a whitelist nor internet
	// access can change its answer. A null peer address counts as not local.
	EXPECT_TRUE(NetOrigin::isLocalAddress(QHostAddress(QStringLiteral("192.168.1.20")), QHostAddress(QStringLiteral("192.168.1.5"))));
	EXPECT_FALSE(NetOrigin::isLocalAddress(QHostAddress(QStringLiteral("10.0.0.7")), QHostAddress(QStringLiteral("192.168.1.5"))));
	EXPECT_FALSE(NetOrigin::isLocalAddress(
		QHostAddress(QStringLiteral("::ffff:10.0.0.7")), QHostAddress(QStringLiteral("::ffff:192.168.1.5"))));
	EXPECT_FALSE(NetOrigin::isLocalAddress(QHostAddress(), QHostAddress(QStringLiteral("192.168.1.5"))));
}

TEST(NetOriginTest, OtherSettingsTypesAndMissingKeys)
{
	NetOrigin origin(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
	const QHostAddress remote(QStringLiteral("10.0.0.7"));
	const QHostAddress local(QStringLiteral("192.168.1.5"));

	applySettings(origin, settings::type::network, network(true, {}));
	EXPECT_TRUE(origin.accessAllowed(remote, local));

	// Another section leaves the filter as it is.
	applySettings(origin, settings::type::webConfig, network(false, {}));
	EXPECT_TRUE(origin.accessAllowed(remote, local));

	// Missing keys mean: no access from anywhere, no whitelist.
	applySettings(origin, settings::type::network, QJsonObject());
	EXPECT_FALSE(origin.accessAllowed(remote, local));

	applySettings(origin, settings::type::network, network(false, { QStringLiteral("10.0.0.7") }));
	EXPECT_TRUE(origin.accessAllowed(remote, local));
	// New settings replace the old whitelist and are not added to it, so an empty list takes the
	// entry's access away again.
	applySettings(origin, settings::type::network, network(false, {}));
	EXPECT_FALSE(origin.accessAllowed(remote, local));
}

// What a memo of the decisions answers is what the filter decides: a refusal
// is remembered (one warning for many datagrams of a sender), and a change of
// the settings is followed at once; without a filter only the local subnet
// is let in.
TEST(NetOriginTest, MemoFollowsTheFilter)
{
	LogLines log(QStringLiteral("NETWORK"));
	auto origin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
	applySettings(*origin, settings::type::network, network(false, {}));
	// Room for two pairs is just enough for the outsider and the neighbour, so the alternating
	// calls below do not push each other out.
	NetOriginMemo memo(origin, 2);
	const QHostAddress local(QStringLiteral("192.168.1.5"));
	const QHostAddress outsider(QStringLiteral("10.9.8.7"));
	const QHostAddress neighbour(QStringLiteral("192.168.1.20"));

	for (int i = 0; i < 100; ++i)
	{
		EXPECT_FALSE(memo.accessAllowed(outsider, local));
		EXPECT_TRUE(memo.accessAllowed(neighbour, local));
	}
	// The outsider is refused 100 times but warned about once.
	EXPECT_EQ(log.count(QStringLiteral("Client connection with IP address '10.9.8.7' has been rejected! It's not whitelisted, access denied.")), 1);

	// Only the filter is told of the change. The memo has to notice by itself that its remembered
	// refusal is out of date, and further down that its remembered permission is.
	applySettings(*origin, settings::type::network, network(false, { QStringLiteral("10.9.8.7") }));
	EXPECT_TRUE(memo.accessAllowed(outsider, local));
	// more pairs than it keeps: it starts anew and still answers right
	for (int i = 1; i <= 5; ++i)
		EXPECT_FALSE(memo.accessAllowed(QHostAddress(QStringLiteral("10.0.0.%1").arg(i)), local));
	EXPECT_TRUE(memo.accessAllowed(outsider, local));
	applySettings(*origin, settings::type::network, network(false, {}));
	EXPECT_FALSE(memo.accessAllowed(outsider, local));

	// With a null filter there are no settings to ask, so the neighbour in the same /24 passes and
	// the outsider is refused.
	NetOriginMemo withoutFilter(nullptr);
	EXPECT_TRUE(withoutFilter.accessAllowed(neighbour, local));
	EXPECT_FALSE(withoutFilter.accessAllowed(outsider, local));
}
