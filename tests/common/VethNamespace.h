#pragma once

// Tests that send SSDP or mDNS multicast and need this host to have an
// address of a real network (suites named Netns...) run only inside the
// namespace of tests/scripts/run_in_netns.sh --veth: a veth pair v0
// (10.200.0.1/24, fd00:200::1/64) and v1 (10.200.0.2/24, fd00:200::2/64),
// multicast routed to v0, 198.51.100.0/24 routed to the host without an
// interface, and the host name "Netns-Host". Anywhere else they are skipped,
// and they refuse to run beside any other interface.

#include <gtest/gtest.h>

#include <QNetworkInterface>
#include <QStringList>

namespace testsupport {

inline const QString kVethAddress0 = QStringLiteral("10.200.0.1");
inline const QString kVethAddress1 = QStringLiteral("10.200.0.2");
// routed to this host, but outside every network of it
inline const QString kOutsideAddress = QStringLiteral("198.51.100.7");
inline const QByteArray kVethHostName = QByteArrayLiteral("Netns-Host");

class InVethNamespace : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (qgetenv("ORVEXIUM_TEST_NETNS") != "veth")
			GTEST_SKIP() << "sends multicast: runs in the ctest entry <area>_netns only";

		const QStringList allowed{ QStringLiteral("lo"), QStringLiteral("v0"), QStringLiteral("v1") };
		for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces())
			ASSERT_TRUE(allowed.contains(interface.name()))
				<< "interface " << interface.name().toStdString() << " is not the test's own: no multicast is sent here";
	}
};

} // namespace testsupport
