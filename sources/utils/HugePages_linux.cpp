// Huge pages through madvise: with transparent huge pages in "madvise" or
// "always" mode, the advised range is backed by 2 MB pages as it is touched
// (and existing small pages are merged later).

#include <utils/HugePages.h>

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace HugePages {

void advise(void* data, size_t size)
{
	const long pageSize = ::sysconf(_SC_PAGESIZE);
	if (data == nullptr || pageSize <= 0)
		return;

	// madvise takes whole pages: the range is shrunk to those inside the block.
	const uintptr_t page = static_cast<uintptr_t>(pageSize);
	const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
	const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
	if (end > begin)
		::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace HugePages
