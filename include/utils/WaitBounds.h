#pragma once

// The bounds of waits that must agree with one another, named once: how long
// a client waits for a request that waits on a device or a host, how long
// the work behind it may take (a name lookup, a search), and how long the
// end of the program waits. Where one bound depends on another it is
// derived from it here, or checked against it when compiling, so that a
// change of one cannot break what another promises.

namespace WaitBounds {

// A request that waits on an LED device, its thread or a host the client
// names (a search, a property read, an identification, the LED clock, a
// tunnel call) is answered within this time of its arrival, with an error
// saying what did not answer when nothing came by then.
constexpr int DEVICE_REQUEST_MS = 8000;

// No answer to a request is awaited longer than this, whatever bound it is given.
constexpr int ANSWER_MAX_MS = 10000;

// The web interface gives up on a reply this long after sending its request
// (REPLY_TIMEOUT_MS of resources/www/js/api.js; a test holds the two equal).
constexpr int WEB_REPLY_WAIT_MS = 10000;

// A host name, or the name of an address, that has not come from the
// resolver within this long is given up.
constexpr int LOOKUP_MS = 5000;

// Of its request's time, work kept back for its result to reach the client
// (the hop to the client's thread and the reply written).
constexpr int REPLY_TRAVEL_MS = 200;

// A search that its request's bound cuts short still takes this long for the
// names of the devices it found, looked up together.
constexpr int SEARCH_NAMES_MS = 300;

// What a search keeps back from its request's time: it stops taking answers
// this long before the request's bound.
constexpr int SEARCH_KEEP_MS = SEARCH_NAMES_MS + REPLY_TRAVEL_MS;

// The longest a search takes answers, also outside a request (the SSDP
// search's own limit): as long as a request may wait for it.
constexpr int SEARCH_MS = DEVICE_REQUEST_MS - SEARCH_KEEP_MS;

// The program ends within this time of being asked to (SIGTERM, the tray's
// "Quit"), whatever waits.
constexpr int END_MS = 10000;

// At the end, the device requests still running are asked to stop and
// waited for this long at most; one that has not ended by then is left to
// the process.
constexpr int DEVICE_REQUESTS_END_MS = 5000;

// From the program's end, the LED devices have this long to go dark (the
// black frame, the lamps' states restored, what that needs of a name's
// lookup), whatever they were doing when it began (that is cut at once):
// then every wait of their switching off ends at once.
constexpr int END_SWITCH_OFF_MS = 3000;

static_assert(DEVICE_REQUEST_MS <= ANSWER_MAX_MS, "a device request's bound is one an answer may have");
// The page's requests behind a device request are answered before it gives up on them.
static_assert(DEVICE_REQUEST_MS + REPLY_TRAVEL_MS < WEB_REPLY_WAIT_MS,
	"the web interface waits longer than a device request takes");
// A request that waits for a name answers with the lookup's outcome, not with its own bound.
static_assert(LOOKUP_MS + REPLY_TRAVEL_MS < DEVICE_REQUEST_MS, "a lookup ends within a device request");
static_assert(DEVICE_REQUESTS_END_MS < END_MS, "the end's wait for device requests fits in the end");
// The devices go dark while the device requests end; both leave the end time for the rest of the release.
static_assert(END_SWITCH_OFF_MS <= DEVICE_REQUESTS_END_MS, "the devices are dark before the end gives up on device requests");

} // namespace WaitBounds
