#pragma once

// The program from its command line to its exit code: options, the single
// running copy, the log level, the user data directory and settings database
// with the one-shot maintenance options, then the daemon and the event loop.
// Every end, early or late, goes through the same clean-up: the daemon (when
// there is one), the loggers, the parser and the application, in that order.

namespace StartUp {

// What the build says about itself; printed by --version and logged at start.
struct Build
{
	const char* version;
	const char* description; // source-control description of the tree
	// when the build was configured: "yyyy-MM-dd" and "hh:mm:ss"
	const char* date;
	const char* time;
};

// Runs the program and returns its exit code.
int run(int argc, char** argv, const Build& build);

} // namespace StartUp
