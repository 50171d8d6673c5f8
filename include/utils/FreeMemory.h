#pragma once

// Gives the memory the allocator holds free back to the system. After a
// client that held megabytes (a large request body, replies it did not read)
// has gone, its memory is free but stays resident with the process; this
// returns it, so that the daemon's memory goes back to what it uses.

namespace FreeMemory {

void giveBack();

} // namespace FreeMemory
