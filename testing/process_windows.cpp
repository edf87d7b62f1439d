// Running programs for the tests on Windows: CreateProcessW with pipes for
// standard output and standard error.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/process.h"

namespace chronfold::testing {

namespace {

std::wstring wide(const std::string& utf8) {
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          size);
    return text;
}

// One word of a command line, quoted so that the child's C runtime splits
// it back exactly (backslashes are literal except before a quote).
std::wstring quoted(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += L' ';
        line += quoted(wide(word));
    }
    return line;
}

HANDLE null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
}

// The child gets the write ends; this process keeps the read ends to itself.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Under wine a process start now and then fails for a moment under load; a
// start is tried a few times before the run counts as not started.
HANDLE start(const std::vector<std::string>& argv, HANDLE out, HANDLE err,
             const std::string& working_directory, DWORD* failure = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    const HANDLE input = null_device(GENERIC_READ);
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::wstring line = command_line(argv);
    const std::wstring directory = wide(working_directory);
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        started =
            ::CreateProcessW(wide(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             directory.empty() ? nullptr : directory.c_str(), &startup, &process);
        if (!started && failure != nullptr) *failure = ::GetLastError();
    }
    ::CloseHandle(input);
    if (!started) return nullptr;
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

// The reports end their lines in CR LF to a pipe, as cmd's own lines do;
// the tests compare them line by line as the programs write them, so each
// CR LF is read as LF (write_text's own test looks at the bytes).
void read_all(HANDLE from, std::string& into, const std::function<void()>& on_piece = {}) {
    char chunk[4096];
    DWORD got = 0;
    bool carriage_return = false;  // the last byte read, held back
    while (::ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (carriage_return && chunk[i] != '\n') into += '\r';
            carriage_return = chunk[i] == '\r';
            if (!carriage_return) into += chunk[i];
        }
        if (on_piece) on_piece();
    }
    if (carriage_return) into += '\r';
}

}  // namespace

program_run run_program(const std::vector<std::string>& argv, const run_options& options) {
    HANDLE out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write)) return {};
    if (!make_pipe(err_read, err_write)) return {};
    DWORD failure = 0;
    const HANDLE process = start(argv, out_write, err_write, options.working_directory, &failure);
    // Only the child holds the write ends now, so the reads end with it.
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    program_run result;
    if (process == nullptr) {
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        result.status = 127;
        result.err = "CreateProcessW failed with error " + std::to_string(failure);
        return result;
    }
    if (options.on_start) options.on_start(reinterpret_cast<process_id>(process));
    std::thread errors([&] { read_all(err_read, result.err); });
    read_all(out_read, result.out, [&] {
        if (options.on_output) options.on_output(result.out, reinterpret_cast<process_id>(process));
    });
    errors.join();
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    result.status = static_cast<int>(status);
    ::CloseHandle(process);
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    return result;
}

process_id start_quiet_program(const std::vector<std::string>& argv) {
    const HANDLE null = null_device(GENERIC_WRITE);
    const HANDLE process = start(argv, null, null, {});
    ::CloseHandle(null);
    return reinterpret_cast<process_id>(process);
}

bool unfinished_files_vanish(const std::string&) {
    // chronfold marks its new file for deletion until it is finished.
    return true;
}

void kill_program(process_id process) {
    const auto handle = reinterpret_cast<HANDLE>(process);
    if (handle == nullptr) return;
    ::TerminateProcess(handle, 137);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

std::string as_piped_report(const std::string& text) {
    const UINT code_page = ::GetConsoleOutputCP() != 0 ? ::GetConsoleOutputCP() : ::GetOEMCP();
    auto convert = [](UINT from, UINT to, const std::string& bytes) {
        std::wstring letters(bytes.size(), L'\0');
        letters.resize(static_cast<std::size_t>(
            ::MultiByteToWideChar(from, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  letters.data(), static_cast<int>(letters.size()))));
        std::string out(letters.size() * 4, '\0');
        out.resize(static_cast<std::size_t>(
            ::WideCharToMultiByte(to, 0, letters.data(), static_cast<int>(letters.size()),
                                  out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
        return out;
    };
    return convert(CP_UTF8, code_page, text);
}

}  // namespace chronfold::testing
