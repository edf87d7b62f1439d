// Tests of the platform layer on its own: the scratch room and the console
// text. The files, the replace and the interruptions are tested through the
// programs (e2e/), where the system's own faults can be caused.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/memory.h"

namespace chronfold {
namespace {

TEST(scratch_room, holds_every_byte_asked_for_and_keeps_its_neighbours) {
    // The room is cut from a larger mapping to whole large pages: every byte
    // asked for must be writable, and rooms must not overlap.
    constexpr std::size_t large = std::size_t{2} << 20;
    const std::size_t sizes[] = {0, 1, 4096, large - 1, large, large + 1, 3 * large + 12345};
    std::vector<std::pair<char*, std::size_t>> rooms;
    for (const std::size_t size : sizes) {
        auto* room = static_cast<char*>(platform::allocate_scratch(size));
        ASSERT_NE(room, nullptr) << size;
        std::memset(room, static_cast<int>(size % 251), size);
        rooms.emplace_back(room, size);
    }
    for (const auto& [room, size] : rooms) {
        for (std::size_t i = 0; i < size; i += 997) {
            ASSERT_EQ(room[i], static_cast<char>(size % 251)) << size << " at " << i;
        }
        if (size > 0) {
            ASSERT_EQ(room[size - 1], static_cast<char>(size % 251)) << size;
        }
        platform::free_scratch(room, size);
    }
}

// A report with letters beyond ASCII, as a folder's path has them.
constexpr char report_utf8[] = "Folder C:\\Post\\Gr\xc3\xbc\xc3\x9f\xe2\x82\xac does not exist\n";

#ifdef _WIN32
// To a file or pipe as a console shows it, and as cmd writes its own lines:
// `type` of a log of the run shows the report.
TEST(write_text, goes_to_a_pipe_in_the_consoles_code_page_with_cr_lf) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    EXPECT_EQ(platform::write_text(reinterpret_cast<std::intptr_t>(write_end),
                                   std::string(report_utf8) + "second line\n"),
              platform::text_way::bytes);
    ::CloseHandle(write_end);
    char got[256] = {};
    DWORD size = 0;
    ASSERT_TRUE(::ReadFile(read_end, got, sizeof got, &size, nullptr));
    ::CloseHandle(read_end);
    const std::string bytes(got, size);
    const std::string ends = " does not exist\r\nsecond line\r\n";
    ASSERT_GT(bytes.size(), ends.size());
    EXPECT_EQ(bytes.substr(bytes.size() - ends.size()), ends);
    EXPECT_EQ(bytes.find("\xc3"), std::string::npos) << "UTF-8 in a file for cmd's type";
    // The letters, read back in that code page: those it has, and '?' for
    // one it lacks (the euro sign, in 437 and 850).
    const UINT code_page = ::GetConsoleOutputCP() != 0 ? ::GetConsoleOutputCP() : ::GetOEMCP();
    wchar_t letters[256] = {};
    const int count = ::MultiByteToWideChar(code_page, 0, bytes.data(),
                                            static_cast<int>(bytes.size()), letters, 256);
    const std::wstring read_back(letters, static_cast<std::size_t>(count));
    EXPECT_TRUE(read_back.rfind(L"Folder C:\\Post\\Gr\u00fc\u00df", 0) == 0);
}

TEST(write_text, goes_to_a_console_as_its_letters) {
    // The console the test runs in. CI starts this test in a console of its
    // own under wine (`start /wait`) and says so, where a missing console
    // is a failure.
    const HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        if (std::getenv("CHRONFOLD_IN_CONSOLE") != nullptr) FAIL() << "no console";
        GTEST_SKIP() << "not run in a console";
    }
    ::SetConsoleOutputCP(850);  // the usual OEM code page of a western cmd window
    CONSOLE_SCREEN_BUFFER_INFO before{};
    const bool readable = ::GetConsoleScreenBufferInfo(console, &before);
    EXPECT_EQ(platform::write_text(reinterpret_cast<std::intptr_t>(console), report_utf8),
              platform::text_way::console);
    // Read back cell by cell, where the console keeps cells (wine's console
    // without a display keeps none): what the user sees, whatever the code
    // page.
    if (readable) {
        const std::wstring expected = L"Folder C:\\Post\\Gr\u00fc\u00df\u20ac does not exist";
        std::wstring cells(expected.size(), L' ');
        DWORD read = 0;
        ASSERT_TRUE(::ReadConsoleOutputCharacterW(console, cells.data(),
                                                  static_cast<DWORD>(cells.size()),
                                                  COORD{0, before.dwCursorPosition.Y}, &read));
        EXPECT_EQ(read, expected.size());
        EXPECT_TRUE(cells == expected);
    }
    ::CloseHandle(console);
}
#else
TEST(write_text, goes_to_a_pipe_as_utf8_bytes) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(platform::write_text(ends[1], report_utf8), platform::text_way::bytes);
    ::close(ends[1]);
    char got[256] = {};
    const ssize_t size = ::read(ends[0], got, sizeof got);
    ::close(ends[0]);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(size)), report_utf8);
}
#endif

}  // namespace
}  // namespace chronfold
