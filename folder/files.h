// The folder module's door to the operating system: opening and mapping a
// folder file, its identity, the new file made beside it, the backup and the
// replace. Everything here is plain records and functions without system
// types; posix_files.cpp and windows_files.cpp hold the two implementations,
// files.cpp what they share, and nothing else in chronfold makes a system
// call of its own.
//
// Paths are UTF-8 byte strings. On Windows they are converted to UTF-16 for
// the system's ...W calls, so folder names with any letters work there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace chronfold::files {

// 0 for success, else the system's own error number: errno on POSIX systems,
// GetLastError() on Windows.
using error_code = int;

// The system's error number for memory that could not be had.
extern const error_code no_memory;

// The system's own text for an error, in UTF-8, without a line end.
std::string error_text(error_code error);

// What a file was when it was looked at; compared again before the folder is
// replaced, to notice another program writing to it meanwhile.
struct file_identity {
    std::uint64_t volume = 0;       // device, or the volume's serial number
    std::uint64_t file_number = 0;  // inode, or the file index
    std::int64_t size = 0;
    std::int64_t modified = 0;  // last write, in nanoseconds (100 ns steps on Windows)
    std::uint32_t mode = 0;     // permission bits, or the file attributes on Windows
    std::uint32_t owner = 0;    // POSIX only
    std::uint32_t group = 0;    // POSIX only
    // Last change of the file or its attributes, in nanoseconds; POSIX only.
    // It catches an edit that puts the size and the time of last write back.
    std::int64_t changed = 0;
};

// Same file, same size, same time of last write.
bool same_file_state(const file_identity& a, const file_identity& b);

// An open descriptor or HANDLE, closed when its owner goes.
struct owned_handle {
    std::intptr_t value = -1;

    owned_handle() = default;
    explicit owned_handle(std::intptr_t handle) : value(handle) {}
    owned_handle(owned_handle&& other) noexcept : value(other.value) { other.value = -1; }
    owned_handle& operator=(owned_handle&& other) noexcept;
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    ~owned_handle();

    bool open() const { return value != -1; }
};

// Where the folder is: its directory and the folder file itself, both held
// open from the folder's opening to the end of the run. Every name the run
// makes, moves or removes in that directory is taken relative to the held
// directory, so that a directory renamed or moved by another program
// meanwhile still gets every one of them. On Windows the folder is held with
// a share mode that lets no other program write to it while it is sorted.
struct folder_place {
    owned_handle directory;      // POSIX only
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

enum class read_status { opened, missing, not_opened, not_a_file, no_memory, read_failed };

// What a name that holds no regular file is instead.
enum class node_kind { regular, directory, fifo, device, socket, other };

struct read_result {
    read_status status = read_status::opened;
    error_code error = 0;                 // for not_opened and read_failed
    node_kind kind = node_kind::regular;  // for not_a_file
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

// Whether the mapped bytes are in memory already, as far as a sample of
// their pages tells: reading them then never waits for a disk (a file system
// kept in memory, or a file read or written a moment ago). False where the
// system cannot tell.
bool mapped_bytes_in_memory(const char* from, std::size_t size);

// Tells the system that the mapped bytes were read for the last time: their
// pages are not counted as recently used when they are unmapped. A folder's
// pages become the backup's, seldom read again; and unmapping a large folder
// took twice as long with every page promoted in the system's cache.
void mark_pages_cold(const char* from, std::size_t size);

// Takes a stretch of mapped bytes out of this process's page tables; the
// file's pages stay in the system's cache, and reading the bytes again maps
// them again. Tearing down the page tables of a large mapping is most of the
// cost of unmapping it, and stretches of it can be taken out on several
// threads at once. Does nothing where the system unmaps a view in one piece.
void unmap_pages(const char* from, std::size_t size);

// Asks the system to bring a stretch of mapped bytes into memory, so that
// reading them later does not wait on page faults; does nothing where the
// system has no such call.
void prefetch_pages(const char* from, std::size_t size);

// Room for a large array that lives a short while, in the system's large
// pages where it gives them on request (Linux's transparent huge pages):
// each fresh small page costs a fault, and for the second array of a radix
// sort of a million records those were two fifths of the sort. Null where
// there is none. Give it back with free_scratch and the same size.
void* allocate_scratch(std::size_t size);
void free_scratch(void* room, std::size_t size);

// Gives back scratch room held by a std::unique_ptr.
struct scratch_release {
    std::size_t size = 0;
    void operator()(void* room) const { free_scratch(room, size); }
};

// Asks the system to back a large array of this process's memory, not yet
// touched, with large pages where it gives them on request: the record list
// of a folder of a million messages took 6,000 faults of small pages.
void prefer_large_pages(void* from, std::size_t size);

// How many processors this process may run on at once: those its affinity
// mask allows, fewer where a CPU quota (a cgroup's cpu.max) is set; at
// least 1. std::thread::hardware_concurrency counts the machine's.
unsigned usable_processors();

// Keeps a helper thread, just started, off the processor the calling thread
// runs on, where the process may use others. Some schedulers (virtual
// machines that pack their threads onto few processors) queue a new thread
// behind its creator for milliseconds while another processor idles; a
// helper that shares its creator's processor helps nothing. Does nothing
// where the system places threads well by itself.
void keep_off_this_processor(std::thread& helper);

// Asks the system to start reading a stretch of mapped bytes in the
// background, without waiting; does nothing where it cannot.
void read_ahead(const char* from, std::size_t size);

// Lets the system drop a stretch of mapped bytes from memory at once: they
// are not read again soon (reading them again is still allowed).
void release_pages(const char* from, std::size_t size);

// The folder opened again for reading past the system's cache (O_DIRECT),
// for passes that would otherwise churn the cache with pages read once.
// Offsets, sizes and buffers of uncached reads are multiples of
// `uncached_alignment`.
constexpr std::size_t uncached_alignment = 4096;

// Opens the folder, which must still be `source`, again for uncached reads;
// an error where the file system or the system cannot (tmpfs, Windows), and
// then the caller reads the mapped bytes.
error_code open_uncached(const folder_place& place, const file_identity& source,
                         std::intptr_t& handle);

// Reads up to `size` bytes at `offset` into `into`; `got` is the number read,
// less than `size` only at the end of the file.
error_code read_uncached(std::intptr_t handle, std::int64_t offset, char* into, std::size_t size,
                         std::size_t& got);

void close_uncached(std::intptr_t handle);

// The memory this process may still take without pushing the system or its
// memory cgroup into reclaiming pages in use: the system's available memory,
// and the room under each cgroup limit above the process. UINT64_MAX where
// nothing tells.
std::uint64_t memory_available();

// The new file that is to take the folder's place.
struct new_file {
    std::string path;                     // for reports; empty while the file has no name
    std::string name;                     // its name in the folder's directory
    std::intptr_t handle = -1;            // a file descriptor, or a HANDLE on Windows
    std::intptr_t directory_handle = -1;  // the folder's, held by its folder_place
    std::string directory;                // the directory's path with its separator, or empty
};

// Makes the new file in the folder's directory, so that it can be renamed
// over the folder. Where the system can, it has no name until it is
// finished (Linux's O_TMPFILE), or is deleted by the system should the
// process end before (Windows), so that a run killed at any moment leaves
// nothing behind. Else it gets a random name that no file had,
// `chronfold-XXXXXX.tmp`, never going through an existing file or link.
error_code create_file_beside(const folder_place& place, new_file& file);

// Gives the new file the folder's owner, group and permission bits, then
// every extended attribute of the folder that this process can read, its
// access control list (system.posix_acl_access) among them. Only a refusal
// of the owner (only root may give a file away, a user may set only a group
// of their own, some file systems keep no owners or bits) leaves this
// process's; an attribute that cannot be set is an error, since the new
// file would otherwise grant more than the folder did. On Windows the
// folder's own access entries are given to the new file; the read-only
// attribute follows in replace_keeping_backup.
error_code take_ownership_of(const new_file& file, const folder_place& place,
                             const file_identity& source);

// Whether reserving room ahead pays on the new file's file system. Not on
// btrfs: room reserved there stays taken in whole when shared extents
// replace part of it, so a sorted folder would take its size once more.
bool reserving_room_pays(const new_file& file);

// Reserves room for the bytes [offset, offset + size) without changing the
// file's size; a head start only, so that the writes mostly copy. Returns an
// error where the file system cannot, and then the writes find out for
// themselves.
error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size);

// Writes all `size` bytes at the file's current offset; short writes are
// continued.
error_code write_bytes(const new_file& file, const char* bytes, std::size_t size);

// Writes all `size` bytes at `offset`; the file's offset is not to be
// relied on afterwards (Windows moves it, POSIX systems do not).
error_code write_bytes_at(const new_file& file, std::int64_t offset, const char* bytes,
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

// Flushes the file to the disk, gives it a name where it had none (and sets
// `file.path`) and closes it.
error_code finish_file(new_file& file);

// Closes the file without flushing, when it will not be used; a file
// without a name is then gone.
void close_file(new_file& file);

// Removes the new file by its name in the folder's directory; a file gone
// already is no error.
error_code remove_new_file(const new_file& file);

// The identity of the file at `path` now.
error_code identity_of_path(const char* path, file_identity& identity);

// Anything of that name in the folder's directory, a dangling symbolic link
// or a directory included.
bool name_taken(const folder_place& place, std::string_view name);

enum class replace_status {
    replaced,
    backup_taken,  // something of the backup's name is there; nothing was done
    changed,       // the folder is not the file that was loaded; nothing was done
    failed,        // see `error`
};

struct replace_result {
    replace_status status = replace_status::replaced;
    error_code error = 0;       // of the step that failed
    bool backup_left = false;   // the backup name could not be removed again
    bool folder_moved = false;  // the folder could not be moved back: it is under the backup name
    // The names could not be put back after the exchange: the folder's name
    // holds the new file, and the former folder is under this path.
    std::string former_at;
};

// Puts the finished new file in the folder's place and keeps the folder
// file under `backup_name` in the same directory, never replacing anything
// there. Where the file system can, the two names are exchanged in one
// step (renameat2 RENAME_EXCHANGE), the former folder is checked at its new
// name against `source` and exchanged back where another program changed
// it, and only then gets the backup name; the directory is synced last, and
// a failed sync puts the former folder back. Where there is no exchange, the
// folder is linked (or moved) to the backup name, the new file renamed over
// it, and the backup checked in the same way. At every instant the folder's
// name holds the old file or the new one. On failure each step made is
// undone, and what could not be undone is told. From this call on,
// interruptions are held off until the process ends: the run finishes with
// the report of what happened.
replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source);

// The bytes of the regular file at `path` up to its first zero byte, where
// it holds at most `most` bytes; false for anything else (a directory, FIFO
// or device, a file that cannot be opened or read to its end, or one that
// is larger). Opening never waits.
bool read_text_file(const char* path, std::size_t most, std::string& text);

// Makes the process's surroundings safe before anything is opened: each of
// the standard descriptors 0, 1 and 2 that is not open is opened on the null
// device, so that no file of the run can become standard output; a file size
// limit and a standard output whose reader is gone make writes fail with
// their error (EFBIG, EPIPE) instead of ending the process by a signal.
// False where a standard descriptor could be neither found open nor opened.
// Nothing to do on Windows, where a missing standard handle is never taken
// by a file of the run.
bool settle_surroundings();

// How write_text wrote: as UTF-16 to a console, or as the text's own bytes.
enum class text_way { console, bytes, failed };

// Writes `text` (UTF-8) to the standard output or error handle `handle`
// (from standard_output()) at once, without buffering. On Windows, where the
// handle is a console, the text goes as UTF-16 through WriteConsoleW, so that
// a path's letters show whatever the console's code page; to a file or pipe,
// and on POSIX systems, it goes as its UTF-8 bytes, so that what a script
// reads is the same on both systems.
text_way write_text(std::intptr_t handle, std::string_view text);
std::intptr_t standard_output();

// While a folder is mapped, another program may cut the file short; reading
// the lost pages then raises a signal on POSIX systems (Windows refuses to
// cut a mapped file short). From this call on, that signal prints `report`
// on standard output, removes the file named by set_unfinished_file and ends
// the process with status 1. `report` must stay alive.
void report_lost_bytes_as(const std::string* report);

// The new file of a save in progress, for that signal and for an
// interruption to remove; null when there is none or it has no name.
// `file` must stay where it is while it is set.
void set_unfinished_file(const new_file* file);

// From this call on, an interruption (SIGINT, SIGTERM, SIGHUP; Ctrl-C and
// Ctrl-Break on Windows) before replace_keeping_backup removes the
// unfinished file, prints `report` on standard output and ends the process
// with status 1. `report` must stay alive.
void report_interruption_as(const std::string* report);

// For tests: every write_bytes after `bytes` bytes in all fails as a full
// disk would, until the next call; UINT64_MAX lifts the limit. The system's
// own limits are not reachable on every system (wine cannot make a small
// full volume).
void fail_writes_after(std::uint64_t bytes);

}  // namespace chronfold::files
