#pragma once

// Tests that send multicast or broadcast (suites named Netns...) run only
// inside a network namespace of their own that holds nothing but loopback:
// the ctest entry "<area>_netns" makes one (tests/scripts/run_in_netns.sh)
// and sets ORVEXIUM_TEST_NETNS. Anywhere else they are skipped, and
// they refuse to run while any other interface is there.

#include <common/TestResolver.h>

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

// A test namespace with its own name server (the ctest entries "<area>_netns"
// that start one), where no lookup of an earlier test still runs.
class InTestNamespaceWithResolver : public InTestNamespace
{
protected:
	void SetUp() override
	{
		InTestNamespace::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		testsupport::setUpOwnResolver();
	}
};

} // namespace nettest
