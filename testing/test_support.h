// Helpers shared by the tests: folder records, files and scratch directories,
// the same on every system. Paths are UTF-8, as everywhere in chronfold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "folder/record.h"
#include "testing/process.h"

namespace chronfold::testing {

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

inline std::string length_field(std::int32_t length) {
    std::string field(length_field_size, '\0');
    write_length_field(length, field.data());
    return field;
}

// One folder record: the length field and the message bytes.
inline std::string record(const std::string& body) {
    return length_field(static_cast<std::int32_t>(body.size())) + body;
}

// The message bytes of each complete record of a folder file.
inline std::vector<std::string> records_of(const std::string& folder) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while (folder.size() - at >= 4) {
        const auto n = static_cast<std::uint32_t>(read_length_field(folder.data() + at));
        if (n > folder.size() - at - 4) break;
        records.push_back(folder.substr(at + 4, n));
        at += 4 + n;
    }
    return records;
}

// A UTF-8 path as the standard library wants it on every system.
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `size` bytes of the file from `offset` on, or fewer where it ends first.
inline std::string read_file_part(const std::string& path, std::uint64_t offset, std::size_t size) {
    std::ifstream in(fs_path(path), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// Whether the file holds exactly `bytes`, read in pieces, which for large
// files is much cheaper than reading them into a string.
inline bool file_holds(const std::string& path, const std::string& bytes) {
    std::ifstream in(fs_path(path), std::ios::binary);
    if (!in) return false;
    std::vector<char> chunk(std::size_t{1} << 20);
    std::size_t at = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > bytes.size() - at || bytes.compare(at, got, chunk.data(), got) != 0) return false;
        at += got;
    }
    return at == bytes.size();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(fs_path(path), std::ios::binary) << bytes;
}

inline void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream(fs_path(path), std::ios::binary | std::ios::app) << bytes;
}

inline bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(fs_path(path), error).type() !=
           std::filesystem::file_type::not_found;
}

inline void remove_file(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(fs_path(path), error);
}

inline void make_directory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directory(fs_path(path), error);
}

inline std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(dir), error)) {
        names.push_back(utf8_of(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void remove_tree(const std::string& path) {
    std::error_code error;
    const std::filesystem::path root = fs_path(path);
    const auto status = std::filesystem::symlink_status(root, error);
    if (error) return;
    if (status.type() == std::filesystem::file_type::directory) {
        // A test may have locked the directory, or left a read-only file.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
        for (const std::string& name : directory_entries(path)) remove_tree(path + "/" + name);
    } else if (status.type() == std::filesystem::file_type::regular) {
        std::filesystem::permissions(root, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, error);
    }
    std::filesystem::remove(root, error);
}

// A new directory of a random name under `parent`.
inline std::string make_scratch_directory(const std::string& parent, const std::string& stem) {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = parent + "/" + stem + std::to_string(seed() % 1000000000u);
        std::error_code error;
        if (std::filesystem::create_directory(fs_path(path), error)) return path;
    }
    return {};
}

inline std::string temporary_directory() {
    std::error_code error;
    std::string dir = utf8_of(std::filesystem::temp_directory_path(error));
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir.empty() ? "." : dir;
}

// A scratch directory for one test, removed with everything in it afterwards.
class scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_scratch_directory(temporary_directory(), "chronfold-test-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

}  // namespace chronfold::testing
