#pragma once

// Large tables that are read at random (the 48 MB LUT: every pixel a lookup
// somewhere in it) spend much of their time on address translation with the
// system's small pages. Asking for huge pages for such a block lets one
// translation cover 2 MB instead of 4 KB.

#include <cstddef>

namespace HugePages {

// Asks the system to back the whole pages inside [data, data + size) with
// huge pages where it can. Best effort: the block stays usable as it is
// when the system declines; its content is not touched.
void advise(void* data, size_t size);

} // namespace HugePages
