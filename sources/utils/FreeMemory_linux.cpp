// Free memory back to the system through the C library's allocator.

#include <utils/FreeMemory.h>

#include <malloc.h>

namespace FreeMemory {

void giveBack()
{
	// every arena, not only the top of each heap: whole free pages in the
	// middle of a heap are given back as well
	malloc_trim(0);
}

} // namespace FreeMemory
