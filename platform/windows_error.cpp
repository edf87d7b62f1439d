// The system's error texts on Windows, in UTF-8.
// After windows.h, which it needs.
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

const error_code disk_full = ERROR_DISK_FULL;
const error_code no_memory = ERROR_NOT_ENOUGH_MEMORY;

std::string error_text(error_code error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "system error " + std::to_string(error);
    std::string utf8 = narrow(text, static_cast<int>(length));
    ::LocalFree(text);
    // The system's texts end in a line end, and mostly in a period, which
    // would stand before the comma of the report.
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) {
        utf8.pop_back();
    }
    if (!utf8.empty() && utf8.back() == '.') utf8.pop_back();
    return utf8;
}

}  // namespace chronfold::platform
