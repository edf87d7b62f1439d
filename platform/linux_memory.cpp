// Memory and page advice on Linux: the room the run may take, scratch
// room in large pages, and what the kernel is told of mapped pages.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"

namespace chronfold::platform {

namespace {

// The kernel's own files of memory figures are a few KiB.
constexpr std::size_t kernel_text_most = std::size_t{1} << 20;

// The number after `name` in text of "name value" lines (/proc/meminfo,
// a cgroup's memory.stat), or UINT64_MAX.
std::uint64_t field_value(const std::string& text, const char* name) {
    const std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, length, name) == 0 && at + length < end && text[at + length] == ' ') {
            return std::strtoull(text.c_str() + at + length + 1, nullptr, 10);
        }
        at = end + 1;
    }
    return UINT64_MAX;
}

std::uint64_t number_in_file(const std::string& path) {
    std::string text;
    if (!read_text_file(path.c_str(), kernel_text_most, text) || text.empty() || text[0] < '0' ||
        text[0] > '9') {
        return UINT64_MAX;  // missing, or "max"
    }
    return std::strtoull(text.c_str(), nullptr, 10);
}

// What the memory cgroup at `directory` leaves this process: its limit less
// its usage, where the pages of files count as free: the kernel reclaims
// them for the cgroup (an earlier run's, say), and counted as used they
// would make a run with a full cache take many more passes. Shared memory
// (tmpfs) is not among them. UINT64_MAX where it sets no limit.
std::uint64_t cgroup_room(const std::string& directory, const char* limit_name,
                          const char* usage_name, const char* stat_prefix) {
    const std::uint64_t limit = number_in_file(directory + limit_name);
    if (limit >= (std::uint64_t{1} << 62)) return UINT64_MAX;
    std::uint64_t used = number_in_file(directory + usage_name);
    if (used == UINT64_MAX) return UINT64_MAX;
    std::string stat;
    if (read_text_file((directory + "memory.stat").c_str(), kernel_text_most, stat)) {
        for (const char* list : {"inactive_file", "active_file"}) {
            const std::uint64_t pages =
                field_value(stat, (stat_prefix + std::string(list)).c_str());
            if (pages != UINT64_MAX) used -= std::min(used, pages);
        }
    }
    return limit - std::min(limit, used);
}

}  // namespace

std::uint64_t memory_available() {
    std::uint64_t available = UINT64_MAX;
    try {
        std::string text;
        if (read_text_file("/proc/meminfo", kernel_text_most, text)) {
            const std::uint64_t kib = field_value(text, "MemAvailable:");
            if (kib != UINT64_MAX) available = kib * 1024;
        }
        // The process's memory cgroup and every one above it may set a
        // limit: "N:memory:/path" in cgroup v1, "0::/path" in v2.
        if (!read_text_file("/proc/self/cgroup", kernel_text_most, text)) return available;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            std::string path = line.substr(second + 1);
            const bool v1 = controllers == "memory";
            if (!v1 && !controllers.empty()) continue;
            static const std::vector<std::string> v1_bases{"/sys/fs/cgroup/memory"};
            static const std::vector<std::string> v2_bases{"/sys/fs/cgroup",
                                                           "/sys/fs/cgroup/unified"};
            // The cgroup itself, then each one above it, up to the root.
            for (std::size_t cut = path.size(); cut != std::string::npos && cut > 0;
                 cut = path.rfind('/', cut - 1)) {
                const std::string level = path.substr(0, cut) + "/";
                for (const std::string& base : v1 ? v1_bases : v2_bases) {
                    const std::string directory = base + level;
                    available = std::min(
                        available, v1 ? cgroup_room(directory, "memory.limit_in_bytes",
                                                    "memory.usage_in_bytes", "total_")
                                      : cgroup_room(directory, "memory.max", "memory.current", ""));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Without memory to read the limits, the system's figure stands.
    }
    return available;
}

namespace {

constexpr std::size_t large_page = std::size_t{2} << 20;

// Addresses rounded to a multiple of `unit`, a power of two.
std::uintptr_t down_to(std::uintptr_t at, std::size_t unit) {
    return at & ~std::uintptr_t{unit - 1};
}
std::uintptr_t up_to(std::uintptr_t at, std::size_t unit) { return down_to(at + unit - 1, unit); }

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Whole large pages for room of a large page or more. Below that, whole
// small pages: a large page for a few small ones costs more to fault in (it
// is zeroed whole, and memory compacted for it on demand) than they do.
std::size_t scratch_size(std::size_t size) {
    size = std::max<std::size_t>(size, 1);
    return size < large_page ? up_to(size, page_size()) : up_to(size, large_page);
}

// madvise wants a page-aligned start.
int advise(const char* from, std::size_t size, int advice) {
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::size_t before = at - down_to(at, page_size());
    return ::madvise(const_cast<char*>(from - before), size + before, advice);
}

}  // namespace

void* allocate_scratch(std::size_t size) {
    // Mapped with a large page's worth to spare, then trimmed to whole large
    // pages: the system backs only aligned ones with them.
    const std::size_t wanted = scratch_size(size);
    if (wanted < large_page) {
        void* small =
            ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return small == MAP_FAILED ? nullptr : small;
    }
    void* mapped = ::mmap(nullptr, wanted + large_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(mapped);
    const std::size_t cut = up_to(at, large_page) - at;
    char* const start = static_cast<char*>(mapped) + cut;
    if (cut > 0) ::munmap(mapped, cut);
    // Less than a large page is cut off the front, so something is left at the end.
    ::munmap(start + wanted, large_page - cut);
    prefer_large_pages(start, wanted);
    return start;
}

void prefer_large_pages(void* from, std::size_t size) {
    // Only the whole large pages within; small pages where the system has
    // none to give.
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = up_to(at, large_page);
    const std::uintptr_t end = down_to(at + size, large_page);
    if (end > start) ::madvise(static_cast<char*>(from) + (start - at), end - start, MADV_HUGEPAGE);
}

void free_scratch(void* room, std::size_t size) {
    if (room != nullptr) ::munmap(room, scratch_size(size));
}

void prefetch_pages(const char* from, std::size_t size) {
    // Where the kernel cannot do this, the pages come in as they are read.
    advise(from, size, MADV_POPULATE_READ);
}

void read_ahead(const char* from, std::size_t size) { advise(from, size, MADV_WILLNEED); }

bool mapped_bytes_in_memory(const char* from, std::size_t size) {
    // A page every 16 MiB, at most 64 of them: a sample costs little beside
    // the whole of a large folder's residency (bench/RESULTS.md).
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = down_to(at, page);
    char* const first = const_cast<char*>(from) - (at - start);
    const std::size_t pages = (up_to(at + size, page) - start) / page;
    const std::size_t samples = std::clamp<std::size_t>(pages / 4096, 1, 64);
    for (std::size_t i = 0; i < samples; ++i) {
        // The middles of equal shares of the pages.
        const std::size_t sampled = pages * (2 * i + 1) / (2 * samples);
        unsigned char resident = 0;
        if (::mincore(first + sampled * page, 1, &resident) != 0 || (resident & 1) == 0) {
            return false;
        }
    }
    return true;
}

void mark_pages_cold(const char* from, std::size_t size) {
    // Linux skips the promotion of pages unmapped from a mapping that was
    // declared random or sequential.
    advise(from, size, MADV_RANDOM);
}

void unmap_pages(const char* from, std::size_t size) {
    // Of a file mapping, MADV_DONTNEED drops only the page-table entries.
    advise(from, size, MADV_DONTNEED);
}

void release_pages(const char* from, std::size_t size) {
    // Left to the system's reclaim, unmapped pages of the folder compete
    // with the new file's unwritten ones, and the reclaim writes those out
    // early and reads them back for the next record: three times slower.
    if (advise(from, size, MADV_PAGEOUT) == 0) return;
    // Before Linux 5.4: the pages are at least no longer this process's.
    advise(from, size, MADV_DONTNEED);
}

}  // namespace chronfold::platform
