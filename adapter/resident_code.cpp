#include "resident_code.hpp"

#include <link.h>
#include <unistd.h>

#include <cstdint>

namespace orvex {

namespace {

struct Search {
    uintptr_t address;
    uintptr_t page;
};

// dl_iterate_phdr's callback: reads the read-only pages of the library that
// holds the address, and stops there. The reads cross whatever the pages
// hold (a sanitizer's red zones around constants too): not instrumented.
__attribute__((no_sanitize_address)) int mapLibraryHolding(dl_phdr_info* library, std::size_t,
                                                           void* data) {
    const Search& search = *static_cast<Search*>(data);
    bool holds = false;
    for (int i = 0; i < library->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = library->dlpi_phdr[i];
        const uintptr_t start = library->dlpi_addr + segment.p_vaddr;
        holds |= segment.p_type == PT_LOAD && search.address >= start &&
                 search.address - start < segment.p_memsz;
    }
    if (!holds) return 0;
    for (int i = 0; i < library->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = library->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const uintptr_t start = library->dlpi_addr + segment.p_vaddr;
        for (uintptr_t at = start & ~(search.page - 1); at < start + segment.p_memsz;
             at += search.page)
            static_cast<void>(*reinterpret_cast<const volatile char*>(at));
    }
    return 1;
}

}  // namespace

void mapReadOnlyPages(const void* const* addresses, int count) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    for (int i = 0; i < count; ++i) {
        Search search{reinterpret_cast<uintptr_t>(addresses[i]), static_cast<uintptr_t>(page)};
        dl_iterate_phdr(mapLibraryHolding, &search);
    }
}

}  // namespace orvex
