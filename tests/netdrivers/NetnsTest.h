#pragma once

// Tests that send multicast or broadcast (suites named Netns...) run only
// inside a network namespace of their own that holds nothing but loopback:
// the ctest entry "<area>_netns" makes one (tests/scripts/run_in_netns.sh)
// and sets ORVEXIUM_TEST_NETNS. Anywhere else they are skipped, and
// they refuse to run while any other interface is there.

#include <gtest/gtest.h>

#include <QNetworkInterface>

namespace nettest {

class InTestNamespace : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (qgetenv("ORVEXIUM_TEST_NETNS") != "1")
			GTEST_SKIP() << "sends multicast or broadcast: runs in the ctest entry <area>_netns only";

		for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces())
			ASSERT_TRUE(interface.flags().testFlag(QNetworkInterface::IsLoopBack))
				<< "interface " << interface.name().toStdString() << " is not loopback: no multicast is sent here";
	}
};

} // namespace nettest
