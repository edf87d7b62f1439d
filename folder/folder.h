// The folder file of the YARN reader and the in-memory shape of a loaded folder.
//
// A folder file is a plain run of records from its first byte to its last:
//
//   offset 0  4 bytes       length, signed 32-bit little-endian
//   offset 4  length bytes  the message as the reader stored it (opaque bytes)
//
// There is no file header, trailer, count or padding. This module reads a whole
// folder into one buffer, cuts it into records and writes records back in any
// order, replacing the folder file without ever leaving it half-written. It
// knows nothing of what is inside a message: the caller hands in a step that is
// run once per message while loading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "folder/message.h"
#include "folder/plan.h"
#include "folder/threads.h"
#include "platform/error.h"
#include "platform/files.h"

namespace chronfold {

using platform::file_identity;

// The sorted runs of a folder several times larger than memory
// (large/runs.h), freed by the code that knows their shape.
struct run_store;
struct run_store_free {
    void (*free)(run_store*) = nullptr;
    void operator()(run_store* runs) const { free(runs); }
};

struct message_list;
struct load_result;

// How a folder too large for memory is cut and written; large/ has the one
// the programs use. Handed in by the caller, as the step is, so that this
// module knows only when to take it. Without one, every folder is cut in
// one pass and written in one go.
struct large_folder_way {
    // read_records for a list whose plan has passes.
    load_result (*cut)(message_list& list, message_step step) = nullptr;
    // write_records for a list whose save does not fit in memory.
    platform::system_error (*write)(const platform::new_file& file, const message_list& list,
                                    std::size_t skip, const save_plan& save) = nullptr;
};

// Gives back the file's bytes: a read-only mapping of the file where the
// system allows one, else a copy read into memory.
struct folder_bytes_release {
    std::size_t size = 0;
    bool mapped = false;
    void operator()(const char* bytes) const { platform::release_bytes({bytes, size, mapped}); }
};

// A loaded folder: the file's bytes, and one record per message, in file
// order until the caller reorders `messages`.
//
// While the bytes are mapped, a file cut short by another program makes the
// missing pages raise SIGBUS when they are read; the caller may catch that.
//
// A folder too large for the memory at hand (`plan`, folder/plan.h) is read
// once in file order and written from sorted runs made meanwhile, or in
// passes, where the caller hands in the way (`large`) before the folder is
// opened.
struct message_list {
    std::unique_ptr<const char, folder_bytes_release> bytes;
    std::size_t byte_count = 0;
    std::vector<folder_message> messages;
    file_identity source;
    memory_plan plan;
    const large_folder_way* large = nullptr;
    // The bytes are in memory already, read into a buffer or mapped from
    // pages that are all there as far as a sample of them tells: cutting
    // them never waits for a disk.
    bool in_memory = false;
    // Its directory and the file itself, held open for the run.
    platform::folder_place place;
    // The sorted runs of a folder several times larger than memory, where
    // the cut made them.
    std::unique_ptr<run_store, run_store_free> runs;
    // The new file, where it was made before the cut: the cut that makes
    // runs writes the folder's leading records there while they are in key
    // order, `early_written` bytes of them.
    const platform::new_file* early_file = nullptr;
    std::uint64_t early_written = 0;
};

enum class load_status {
    loaded,
    open_failed,    // missing, cannot be opened for reading, or is no regular file
    grow_failed,    // no memory for one more record
    buffer_failed,  // no memory for the file's bytes
    damaged,        // a length field is negative or runs past the end of the file
    read_failed,    // the system reported a read error
    too_large,      // more bytes than the program can hold at once
    cut_short,      // the file ended before its size while it was read
};

struct load_result {
    load_status status = load_status::loaded;
    std::size_t message_number = 0;  // 1-based, for grow_failed, buffer_failed and damaged
    // For read_failed, and for open_failed where the file exists but could
    // not be opened; 0 for a file that is not there.
    platform::error_code error = 0;
    // For open_failed where the name holds something other than a file.
    platform::node_kind kind = platform::node_kind::regular;
    // For damaged: where the damaged record's length field begins, in bytes
    // from the start of the file.
    std::size_t offset = 0;
    // For damaged: not one message of the file can be read, so that it
    // does not look like a folder file at all.
    bool no_message = false;
    // For too_large: the file's size.
    std::uint64_t file_size = 0;
    // For buffer_failed: what the memory at hand could not hold besides the
    // list. The folder could not be mapped, and a copy of it did not fit;
    // or its file system keeps files in memory, where the sorted copy takes
    // as much memory again.
    enum class short_for { bytes, copy_of_unmapped, copy_in_memory } short_of = short_for::bytes;
};

// Reads the whole folder at `path` into `list`. The file is never changed.
// One to three stray bytes after the last complete record belong to no message
// and are left out of the list. A damaged folder leaves the records before the
// damage in the list, each with its step run.
load_result load_folder(const char* path, message_step step, message_list& list);

// load_folder in two halves, for a caller that has work to start in between:
// open_folder opens the file and gets hold of its bytes (`list.source` and
// `list.byte_count` are known after it), read_records cuts them into records
// and runs the step.
load_result open_folder(const char* path, message_list& list);
load_result read_records(message_list& list, message_step step);

// Cuts `bytes` into records and appends them to `list.messages`, calling `step`
// on each. The bytes must stay alive as long as the messages are used. This is
// load_folder without the file, for callers that have the bytes already.
load_result split_records(const char* bytes, std::size_t byte_count, message_step step,
                          message_list& list);

enum class save_status {
    saved,
    backup_exists,  // something of the backup's name is there already
    changed,        // the folder file is not the one that was loaded
    write_failed,   // see `error`
};

// What a failed save could not clean up is told, never hidden.
struct save_result {
    save_status status = save_status::saved;
    platform::system_error error;  // for write_failed
    std::string new_file_left;     // the path of a new file that could not be removed
    bool backup_left = false;      // the backup name could not be removed again
    bool folder_moved = false;     // the folder could not be moved back from the backup name
    // The folder's name holds the new file, and the former folder is here.
    std::string former_at;
    // For changed: the folder's name holds the new file with what another
    // program wrote to it, and the former folder, written to too, is here.
    std::string changed_former_at;
    // For changed: the folder's name holds the new file, and another
    // program's file took the backup name; the former folder is not kept.
    bool backup_replaced = false;
    // For changed: another program made its own file at the folder's name
    // while that name was free; the former folder is here, its only name.
    std::string taken_former_at;
    // Another program's files that the cleanup left where they are.
    std::vector<std::string> left;
};

// The new file that is to take the folder's place, made beside it.
struct save_target {
    platform::new_file file;
    platform::system_error error;  // of making it, reported by save_folder
    helper_threads reserving;      // gives the file its room in the meantime
    std::atomic<bool> stop_reserving{false};
};

// Makes the new file, with the folder's owner, group and permission bits, and
// starts reserving room for `list.byte_count` bytes in it on another thread,
// while the caller goes on cutting and sorting the records. A failure is kept
// in `error` and reported by save_folder. `target` must stay where it is
// until the save is finished or abandoned; the list refers to its file.
void prepare_save(message_list& list, save_target& target);

// Where the new file holds fewer bytes than the folder (a repair), the room
// reserved for the rest is given back: the reserving stops, and the file's
// size is set to the `size` bytes written, which frees what lies past them.
platform::system_error trim_new_file(save_target& target, std::uint64_t size);

// Removes the new file of a save that will not happen. Returns the path of
// a file that could not be removed, or nothing.
std::string abandon_save(save_target& target);

// A save that will not happen, with `status` and `error`: its new file is
// removed, and a file that could not be is told in `new_file_left`.
save_result given_up(save_target& target, save_status status, platform::system_error error);

// Writes `list.messages` in their present order to `target`, keeps the
// folder file itself under `backup_path` and puts the new file in its place.
// At every instant the folder's name holds a complete file, the old one or
// the new one, and the old content is under the folder's name or the backup
// name. On any failure the folder and the backup name are as they were and
// nothing this call made is left behind.
//
// Once the records are written, the list's bytes are given back (Windows
// will not replace a file that is still mapped): the messages' texts point
// nowhere after this call.
save_result save_folder(save_target& target, message_list& list, const char* backup_path);

// The second half of save_folder, for a caller that has written the new
// file's bytes itself: gives the list's bytes back, finishes the new file
// and puts it in the folder's place, keeping the folder file itself under
// `backup_path`, as save_folder does.
save_result finish_save(save_target& target, message_list& list, const char* backup_path);

// prepare_save and save_folder in one.
save_result save_folder(message_list& list, const char* backup_path);

// The memory the run may still take without its cgroup or the system
// reclaiming pages in use; UINT64_MAX where nothing tells.
std::uint64_t memory_at_hand();

// Whether anything has the name `backup_path` beside the loaded folder.
bool backup_taken(const message_list& list, const char* backup_path);

// The bytes of a loaded folder are the file's own pages, mapped. Should
// another program cut the file short while they are in use, reading the lost
// pages raises SIGBUS on POSIX systems. From this call on, that signal prints
// `report` on standard output, removes the new file of a save in progress
// and ends the process with status 1, instead of a crash. A later call
// changes the report.
void report_lost_bytes_as(std::string_view report);

// From this call on, an interruption (SIGINT, SIGTERM, SIGHUP; Ctrl-C and
// Ctrl-Break on Windows) before the new file takes the folder's place
// removes the new file, prints `report` on standard output and ends the
// process with status 1. Once save_folder begins to move names, the run
// finishes with its own report instead. A later call changes the report.
void report_interruption_as(std::string_view report);

// Writes the records of `list.messages`, in order, to `file` from its current
// offset, with every write checked. The first `skip` bytes of that output
// are left out: they must lie within the leading records that follow each
// other in the file as they do in the list (the caller has them in the file
// already).
platform::system_error write_records(const platform::new_file& file, const message_list& list,
                                     std::size_t skip = 0);

// Writes the records of `list.messages`, in order, to `file` as the folder's
// size and the memory at hand allow: in one go, from the runs, or in passes.
// Leaves out the first `skip` bytes as write_records does.
platform::system_error write_folder_records(const platform::new_file& file, message_list& list,
                                            std::size_t skip = 0);

// The bytes of the leading records of the list that lie in the file's bytes
// from its start on, one after the other, as in the list.
std::size_t leading_run_bytes(const message_list& list);

// Of those `lead` bytes (leading_run_bytes), the ones the cut wrote to the
// new file already (`early_written`).
std::size_t leading_bytes_written(const message_list& list, std::size_t lead);

}  // namespace chronfold
