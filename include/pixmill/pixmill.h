#pragma once

// The exported functions of the pixmill image library.

#if defined(PIXMILL_BUILD)
#define PIXMILL_EXPORT __attribute__((visibility("default")))
#else
#define PIXMILL_EXPORT
#endif

namespace pixmill {

PIXMILL_EXPORT const char* libraryVersion();

} // namespace pixmill
