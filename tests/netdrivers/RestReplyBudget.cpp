// The drivers under test call REST peers that run in this program on
// loopback. On a loaded machine (sanitizers, test programs side by side) a
// peer's answer can take longer than a controller's reply budget of 500 ms,
// and the call would fail as a timeout the tests did not ask for; here calls
// wait up to 10 s. A test of the budget itself gives its client its own.

#include <led-drivers/net/ProviderRestApi.h>

namespace {

[[maybe_unused]] const bool longerReplyBudget = []() {
	ProviderRestApi::setDefaultReplyTimeout(10000);
	return true;
}();

} // namespace
