// The program as the tests of crash safety run it: the same start-up as the
// program users run, with the fault hooks set from the environment. Only the
// test build makes this program; the program users run has no such switch.
//
// ORVEXIUM_TEST_KILL_AFTER_SECTION_WRITES=<n>: the process kills itself (as a
// kill from outside would) right after the n-th section write of a save,
// before the save commits.
//
// ORVEXIUM_TEST_REST_REPLY_MS=<ms>: the REST clients of the LED drivers wait
// this long for a reply instead of their 500 ms (a test's REST peers run on
// a machine loaded by the sanitizers and other tests).

#include <base/InstanceConfig.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <orvexium/BuildInfo.h>
#include <orvexium/StartUp.h>

#include <QtGlobal>

#include <csignal>

int main(int argc, char** argv)
{
	const int killAfter = qEnvironmentVariableIntValue("ORVEXIUM_TEST_KILL_AFTER_SECTION_WRITES");
	if (killAfter > 0)
	{
		InstanceConfig::setSectionWriteHook([killAfter](qsizetype written) {
			if (written == killAfter)
				::raise(SIGKILL);
		});
	}
	const int replyMs = qEnvironmentVariableIntValue("ORVEXIUM_TEST_REST_REPLY_MS");
	if (replyMs > 0)
		ProviderRestApi::setDefaultReplyTimeout(replyMs);
	return StartUp::run(argc, argv,
		{ ORVEXIUM_VERSION, ORVEXIUM_BUILD_DESCRIPTION, ORVEXIUM_BUILD_DATE, ORVEXIUM_BUILD_TIME });
}
