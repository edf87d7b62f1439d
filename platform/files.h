// Files: opening and mapping a folder file, its identity, reading it past
// the cache, and writing the new file that takes its place. Plain records
// and functions without system types.
//
// Paths are UTF-8 byte strings. On Windows they are converted to UTF-16 for
// the system's ...W calls, so folder names with any letters work there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"

namespace chronfold::platform {

// What a file was when it was looked at; compared again before the folder is
// replaced, to notice another program writing to it meanwhile.
struct file_identity {
    std::uint64_t volume = 0;       // device, or the volume's serial number
    std::uint64_t file_number = 0;  // inode, or the file index
    std::int64_t size = 0;
    std::int64_t modified = 0;  // last write, in nanoseconds (100 ns steps on Windows)
    std::uint32_t mode = 0;     // permission bits, or the file attributes on Windows
    std::uint32_t owner = 0;    // Linux only
    std::uint32_t group = 0;    // Linux only
    // Last change of the file or its attributes, in nanoseconds (0 where the
    // volume keeps none). It catches an edit that puts the size and the time
    // of last write back.
    std::int64_t changed = 0;
};

// Same file, same size, same time of last write.
bool same_file_state(const file_identity& a, const file_identity& b);

// Where the folder is: its directory and the folder file itself, both held
// open from the folder's opening to the end of the run. Every name the run
// makes, moves or removes in that directory is taken relative to the held
// directory, so that a directory renamed or moved by another program
// meanwhile still gets every one of them. On Windows the folder is held with
// a share mode that lets no other program write to it while it is sorted.
struct folder_place {
    owned_handle directory;      // held without delete sharing on Windows
    owned_handle folder;         // the folder file, once read_folder_file has opened it
    std::string directory_path;  // "dir/", "/" or empty, for paths in reports
    std::string name;            // the folder's name in its directory
};

// The name that `path` gives in its directory: what follows its last
// separator.
std::string_view name_in_directory(std::string_view path);

// The bytes of a folder file: its pages mapped read-only where the system
// allows, else one buffer read from the file.
struct file_bytes {
    const char* data = nullptr;
    std::size_t size = 0;
    bool mapped = false;
};

enum class read_status {
    opened,
    missing,
    not_opened,
    not_a_file,
    no_memory,
    read_failed,
    too_large,  // more bytes than this process can hold at once (`size` tells)
    cut_short,  // the file ended before its size while it was read
};

// What a name that holds no regular file is instead.
enum class node_kind { regular, directory, fifo, device, socket, other };

// What a name holds, in the words of a report that says it is no folder
// file ("a directory").
constexpr const char* node_kind_text(node_kind kind) {
    switch (kind) {
        case node_kind::directory:
            return "a directory";
        case node_kind::fifo:
            return "a FIFO";
        case node_kind::device:
            return "a device";
        case node_kind::socket:
            return "a socket";
        case node_kind::regular:
        case node_kind::other:
            break;
    }
    return "something other than a file";
}

struct read_result {
    read_status status = read_status::opened;
    error_code error = 0;                 // for not_opened and read_failed
    node_kind kind = node_kind::regular;  // for not_a_file
    std::uint64_t size = 0;               // for too_large: the file's size
};

// Opens the directory of the folder at `path` and notes the folder's name,
// with the statuses of read_folder_file: a path that ends in a separator
// names a directory.
read_result open_place(const char* path, folder_place& place);

// Gets hold of the bytes of the regular file `place.name` in its directory,
// notes its identity and holds it open in `place.folder`. A name that does
// not exist is `missing`; one that exists but cannot be opened is
// `not_opened` with the system's error; a directory, FIFO or device is
// `not_a_file`, and opening one never waits. The file is never changed.
// On Windows a program that has the folder open for writing already makes
// this fail with the system's reason.
read_result read_folder_file(folder_place& place, file_bytes& bytes, file_identity& identity);

// Gives the bytes back: unmaps or frees them.
void release_bytes(const file_bytes& bytes);

// The bytes of the open regular file `file`, whose size is `size`: mapped
// where the system allows, else read into one buffer. A size beyond what
// this process's sizes reach (a 32-bit program's end at 4 GiB) is
// `too_large`, and nothing is mapped or read, as is one that a 32-bit
// program finds no room for; a file that ends before `size` while it is
// read is `cut_short`. Never a part taken for the whole. A copy larger than
// the memory at hand is `no_memory`, before anything is read.
read_result hold_file_bytes(const owned_handle& file, std::int64_t size, file_bytes& bytes);

// Whether the folder's file system keeps its files in memory (tmpfs): there
// the pages of the new file's room are memory, filled as it is reserved.
bool files_in_memory(const folder_place& place);

// The folder opened again for reading past the system's cache (O_DIRECT),
// for passes that would otherwise churn the cache with pages read once.
// Offsets, sizes and buffers of uncached reads are multiples of
// `uncached_alignment`.
constexpr std::size_t uncached_alignment = 4096;

// Opens the folder, which must still be `source`, again for uncached reads;
// an error where the file system or the system cannot (tmpfs, Windows), and
// then the caller reads the mapped bytes.
error_code open_uncached(const folder_place& place, const file_identity& source,
                         owned_handle& handle);

// Reads up to `size` bytes at `offset` into `into`; `got` is the number read,
// less than `size` only at the end of the file.
error_code read_uncached(const owned_handle& handle, std::int64_t offset, char* into,
                         std::size_t size, std::size_t& got);

// Reads up to `size` bytes at `offset` of a file this run made (the
// scratch file of the runs) into `into`; `got` is the number read, less
// than `size` only at its end.
error_code read_file_at(const owned_handle& handle, std::int64_t offset, char* into,
                        std::size_t size, std::size_t& got);

// Asks the system to read `size` bytes at `offset` of that file in the
// background, for a read_file_at soon; nothing where it cannot.
void read_file_ahead(const owned_handle& handle, std::int64_t offset, std::uint64_t size);

// The bytes that this process may still take on the folder's file system;
// UINT64_MAX where the system does not tell.
std::uint64_t free_room(const folder_place& place);

// The identity of the file at `path` now.
error_code identity_of_path(const char* path, file_identity& identity);

// The bytes of the regular file at `path` up to its first zero byte, where
// it holds at most `most` bytes; false for anything else (a directory, FIFO
// or device, a file that cannot be opened or read to its end, or one that
// is larger). Opening never waits.
bool read_text_file(const char* path, std::size_t most, std::string& text);

// The new file that is to take the folder's place.
struct new_file {
    std::string path;                     // for reports; empty while the file has no name
    std::string name;                     // its name in the folder's directory
    owned_handle handle;                  // a file descriptor, or a HANDLE on Windows
    std::intptr_t directory_handle = -1;  // the folder's, owned by its folder_place
    std::string directory;                // the directory's path with its separator, or empty
};

// Closes the file without flushing, when it will not be used; a file
// without a name is then gone.
void close_file(new_file& file);

// Whether reserving room ahead pays on the new file's file system. Not on
// btrfs: room reserved there stays taken in whole when shared extents
// replace part of it, so a sorted folder would take its size once more.
bool reserving_room_pays(const new_file& file);

// Reserves room for the bytes [offset, offset + size) without changing the
// file's size; a head start only, so that the writes mostly copy. Returns an
// error where the file system cannot, and then the writes find out for
// themselves.
error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size);

// Sets the file's size to `size` bytes: a file written with gaps (a sparse
// one) gets its tail that way. A failure is a write failure.
system_error set_file_size(const new_file& file, std::int64_t size);

// Writes all `size` bytes at the file's current offset; short writes are
// continued.
system_error write_bytes(const new_file& file, const char* bytes, std::size_t size);

// Writes all `size` bytes at `offset`; the file's offset is not to be
// relied on afterwards (Windows moves it, Linux does not).
system_error write_bytes_at(const new_file& file, std::int64_t offset, const char* bytes,
                            std::size_t size);

// Shares the first `length` bytes of the folder file (which must still be
// `source`) with the new file, where the file system can share
// extents (XFS with reflink, btrfs: FICLONERANGE), in whole blocks, and puts
// the new file's offset after them. Returns the number of bytes shared: 0
// where the file system cannot, and then the caller copies them as usual.
// The folder is not changed: shared extents are copied on write.
std::int64_t share_prefix(const new_file& file, const folder_place& place,
                          const file_identity& source, std::int64_t length);

// Starts writing the bytes [offset, offset + size) back to the disk without
// waiting for it, so that the final flush finds little left to do; nothing
// where the system has no such call.
void start_writeback(const new_file& file, std::int64_t offset, std::int64_t size);

// Writes the bytes [offset, offset + size) to the disk, waiting for them,
// and lets the system drop their pages from memory: they are not read again.
// Nothing where the system cannot.
void drop_written(const new_file& file, std::int64_t offset, std::int64_t size);

// Makes every later read and write of a file this run made (the scratch
// file) go past the system's cache, as the uncached reads of the folder do:
// their offsets, sizes and buffers must then be multiples of
// `uncached_alignment`. Bytes written once and read back once gain nothing
// from the cache, and under a memory limit every one of their pages would
// be taken and given back, twice. False where the file system or the system
// cannot, and the file is used through the cache as before.
bool bypass_cache(const new_file& file);

// For the platform layer's own files, which share these.

// The folder's directory path and its name in it, noted in `place`: `opened`,
// or what open_place returns where the path names no file in a directory.
read_result name_place(const char* path, folder_place& place);

// A name for a new file that no file had: chronfold-XXXXXX.tmp with six
// random letters or digits.
std::string temporary_name();

}  // namespace chronfold::platform
