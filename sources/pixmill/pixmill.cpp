/*
 * Returns the version as a string literal, which callers must not free.
 */
#include <pixmill/pixmill.h>

namespace pixmill {

const char* libraryVersion()
{
	return "1";
}

} // namespace pixmill
