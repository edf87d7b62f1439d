// The walk over a folder's bytes that cuts them into records, which every
// way of loading shares: the ways differ in where a length field is read
// from and in what happens to each record once it is cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/message.h"
#include "folder/record.h"
#include "platform/error.h"
#include "platform/memory.h"

namespace chronfold {

// Makes room for the records still to come, as many as the bytes left hold
// at the average size so far and a tenth more, where the old and the new
// array fit the memory at hand together: in a memory cgroup the new array
// is granted and its pages are not, and the process would be killed as the
// records are moved into it. The new array alone must fit `room`, and both
// for the moment of the move `room` and what is kept for the save
// (`save_reserve`), which is not yet running.
inline bool grow_list(std::vector<folder_message>& messages, std::size_t byte_count,
                      std::size_t offset, std::uint64_t room, std::uint64_t save_reserve) {
    const std::size_t size = messages.size();
    const std::size_t left = byte_count - offset;
    const std::size_t average =
        size > 0 && offset > 0 ? std::max<std::size_t>(offset / size, 4) : 64;
    const std::size_t most = size + left / 4 + 1;
    const std::size_t wanted = std::min(most, size + left / average + left / average / 10 + 64);
    const std::uint64_t moving =
        room > UINT64_MAX - save_reserve ? UINT64_MAX : room + save_reserve;
    if (std::uint64_t{wanted} * sizeof(folder_message) > room ||
        (std::uint64_t{size} + wanted) * sizeof(folder_message) > moving) {
        return false;
    }
    try {
        messages.reserve(wanted);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// What a way of cutting does where it does nothing more than the walk: a
// way takes these and replaces what it needs.
struct cut_records_alone {
    void before_growing() {}
    platform::error_code cut(message_list&, std::size_t, const char*) { return 0; }
    void done(message_list&) {}
    void cut_short(message_list&) {}
};

// The walk over the records that every way of cutting them shares; `way`
// says where a length field is read from, what is done before the list
// moves its records to grow, what happens to each record once cut, and
// what is still owed to the records before a damaged one: their step, as
// they are whole and a caller may show them.
template <typename cutting_way>
load_result cut_records_by(const char* bytes, std::size_t byte_count, message_list& list,
                           cutting_way& way) {
    try {
        // Room for records of half a KiB on average, so that a typical folder
        // never moves its records while they are cut. Untouched room costs
        // address space, not memory.
        list.messages.reserve(list.messages.size() + byte_count / 512);
        platform::prefer_large_pages(
            list.messages.data() + list.messages.size(),
            (list.messages.capacity() - list.messages.size()) * sizeof(folder_message));
    } catch (const std::bad_alloc&) {
        // The list grows as it goes instead.
    }
    std::size_t offset = 0;
    while (byte_count - offset >= length_field_size) {
        const char* field = bytes + offset;
        if (const platform::error_code error = way.field(bytes, byte_count, offset, field)) {
            return {load_status::read_failed, 0, error};
        }
        const std::size_t number = list.messages.size() + 1;
        const std::int32_t length = read_length_field(field);
        const std::size_t left = byte_count - offset - length_field_size;
        if (length < 0 || static_cast<std::size_t>(length) > left) {
            way.cut_short(list);
            return {load_status::damaged, number, 0, platform::node_kind::regular, offset};
        }
        if (list.messages.size() == list.messages.capacity()) {
            way.before_growing();
            if (!grow_list(list.messages, byte_count, offset, list.plan.list_room,
                           list.plan.save_reserve)) {
                return {load_status::grow_failed, number, 0};
            }
        }
        list.messages.push_back({0, length, bytes + offset + length_field_size});
        if (const platform::error_code error = way.cut(list, number, bytes + offset)) {
            return {load_status::read_failed, 0, error};
        }
        offset += length_field_size + static_cast<std::size_t>(length);
    }
    way.done(list);
    return {};
}

}  // namespace chronfold
