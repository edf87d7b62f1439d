// The reader of a damaged folder: where its records are certain, where a
// message keeps its text with a length taken from the next record, and what
// belongs to no record.
//
// Terms used below:
// - a record at p is *whole* when its length field is at least 1 and the
//   record ends within the file (a length of 0 is what a zeroed sector
//   reads as, so it counts as damage here);
// - it is *sound* when it is whole and its text begins like a header line;
// - the *chain* from p is the run of whole records that follow one another
//   from p; it stops at the first place that begins no whole record;
// - a sound record is *confirmed* when its chain runs to the end of the
//   file, holds a second record, or stops where a text that begins like a
//   header line follows (a message whose own length field is damaged): a
//   length that lands exactly there is no chance;
// - a whole record *swallows* when a confirmed sound record lies wholly
//   inside it: a length field made too large spans the records after it;
// - a *start* is a confirmed sound record that swallows nothing.
//
// The walk keeps the chain from the folder's start, or from the last start
// found, up to where it stops or up to a record that swallows. Where a start
// lies inside the chain's records and leads further than the chain does, or
// any sound record lies inside the chain's last record (the one that ends at
// the damage), the chain's record around it is the damaged one (its length
// runs into the next message), and the walk goes on from there. After the
// damage the walk goes on from the next start; a sound record that lies
// wholly between the damage and that start is a message between two
// damages, and is kept too. The bytes in between are a message with a
// mended length where they begin like one and hold no other sound record,
// else they are set aside.
//
// Where the chain stops inside a line of text and nothing but text lies
// between its stop and the next start, the chain's last record is a
// message whose length field was made smaller: it is kept whole, with its
// length taken from that start, rather than cut there.
#include "folder/repair.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

#include "folder/record.h"

namespace chronfold {

namespace {

// Header names are printable, without the colon; a name longer than any in
// use is taken as text.
constexpr std::size_t longest_header_name = 128;

// A length field read from text has no zero byte, so it says 144 MiB or
// more (0x09000000, a tab, upward); a message's own field of less than
// 16 MiB has a zero top byte. In a folder that large, text before a header
// line inside a message reads as a record that lands somewhere within the
// file, so a record that nothing else confirms is taken only below this.
constexpr std::size_t largest_unconfirmed = std::size_t{1} << 24;

bool is_name_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126 && c != ':';
}

struct chain_end {
    std::size_t stop = 0;     // the first place after the chain
    std::size_t records = 0;  // the records from the place asked about to the stop
};

struct reader {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::unordered_map<std::size_t, chain_end> chains;  // of every place a chain went through
};

std::int32_t length_at(const reader& r, std::size_t p) { return read_length_field(r.bytes + p); }

bool whole_at(const reader& r, std::size_t p, std::size_t& length) {
    if (p > r.size || r.size - p < length_field_size) return false;
    const std::int32_t stored = length_at(r, p);
    if (stored < 1 || static_cast<std::size_t>(stored) > r.size - p - length_field_size) {
        return false;
    }
    length = static_cast<std::size_t>(stored);
    return true;
}

// The `limit` bytes from `text` begin with a header name, then spaces or
// tabs, then its colon.
bool begins_like_header(const reader& r, std::size_t text, std::size_t limit) {
    const char* t = r.bytes + text;
    std::size_t i = 0;
    while (i < limit && i < longest_header_name && is_name_character(t[i])) ++i;
    if (i == 0) return false;
    while (i < limit && (t[i] == ' ' || t[i] == '\t')) ++i;
    return i < limit && t[i] == ':';
}

// A message's text begins at p + 4, whatever its length field says.
bool text_begins_like_header(const reader& r, std::size_t p, std::size_t end) {
    if (p > end || end - p <= length_field_size) return false;
    return begins_like_header(r, p + length_field_size, end - p - length_field_size);
}

// The four bytes at p are text (printable or white space), as before every
// header line inside a message: as a length they say 144 MiB or more, and
// in a folder that large they would be taken for records that land
// somewhere, each to be followed and looked into. A message's own field of
// that size has four such bytes only by a chance of a few in a hundred;
// such a message is set aside after a damage rather than found.
bool field_is_text(const reader& r, std::size_t p) {
    for (std::size_t i = 0; i < length_field_size; ++i) {
        const auto u = static_cast<unsigned char>(r.bytes[p + i]);
        if (!(u >= 32 && u < 127) && u != '\t' && u != '\n' && u != '\r') return false;
    }
    return true;
}

// The first place from q on, below `to`, whose text does not begin with a
// zero byte (so that it could begin with a header name): zeros, as a lost
// stretch or a tail that a crash left reads, are passed eight at a time.
std::size_t past_zeros(const reader& r, std::size_t q, std::size_t to) {
    constexpr std::size_t word = sizeof(std::uint64_t);
    while (q < to && to - q > length_field_size + word) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, r.bytes + q + length_field_size, word);
        if (bytes != 0) break;
        q += word;
    }
    while (q < to && to - q > length_field_size && r.bytes[q + length_field_size] == '\0') ++q;
    return q;
}

bool sound_at(const reader& r, std::size_t p, std::size_t& length) {
    // The cheapest test first, as most places are looked at only to be
    // passed over: a text that begins with no header name.
    return p < r.size && r.size - p > length_field_size &&
           is_name_character(r.bytes[p + length_field_size]) && whole_at(r, p, length) &&
           !field_is_text(r, p) && begins_like_header(r, p + length_field_size, length);
}

chain_end chain_from(reader& r, std::size_t p) {
    std::vector<std::size_t> path;
    chain_end end;
    for (std::size_t q = p;;) {
        if (const auto known = r.chains.find(q); known != r.chains.end()) {
            end = known->second;
            break;
        }
        std::size_t length = 0;
        if (!whole_at(r, q, length)) {
            end = {q, 0};
            break;
        }
        path.push_back(q);
        q += length_field_size + length;
    }
    for (auto at = path.rbegin(); at != path.rend(); ++at) {
        ++end.records;
        r.chains[*at] = end;
    }
    return end;
}

bool confirmed(reader& r, std::size_t p) {
    const chain_end end = chain_from(r, p);
    return end.stop == r.size || end.records >= 2 || text_begins_like_header(r, end.stop, r.size);
}

// A sound record of `length` at p that is confirmed, or whose length is one
// that a message's own field has.
bool plausible(reader& r, std::size_t p, std::size_t length) {
    return length < largest_unconfirmed || confirmed(r, p);
}

// A confirmed sound record wholly inside the record [p, p + 4 + length).
bool swallows(reader& r, std::size_t p, std::size_t length) {
    const std::size_t end = p + length_field_size + length;
    for (std::size_t q = p + 1; q + length_field_size < end; ++q) {
        std::size_t inner = 0;
        if (!sound_at(r, q, inner) || inner > end - q - length_field_size) continue;
        if (confirmed(r, q)) return true;
    }
    return false;
}

bool start_at(reader& r, std::size_t p) {
    std::size_t length = 0;
    return sound_at(r, p, length) && confirmed(r, p) && !swallows(r, p, length);
}

// A sound record wholly within [from, to), other than one at `from`.
bool holds_sound_record(const reader& r, std::size_t from, std::size_t to) {
    for (std::size_t q = from + 1; q + length_field_size < to; ++q) {
        std::size_t length = 0;
        if (sound_at(r, q, length) && length <= to - q - length_field_size) return true;
    }
    return false;
}

void add_record(repair_plan& plan, std::size_t p, std::size_t length) {
    plan.pieces.push_back({piece_kind::record, p, length_field_size + length, 0});
    ++plan.messages;
}

void set_aside(repair_plan& plan, std::size_t from, std::size_t to) {
    if (to <= from) return;
    plan.set_aside += to - from;
    if (!plan.pieces.empty()) {
        repair_piece& last = plan.pieces.back();
        if (last.kind == piece_kind::damaged && last.offset + last.size == from) {
            last.size += to - from;
            return;
        }
    }
    plan.pieces.push_back({piece_kind::damaged, from, to - from, 0});
}

void add_mended(repair_plan& plan, std::size_t from, std::size_t to, std::int32_t stored) {
    plan.pieces.push_back({piece_kind::mended, from, to - from, stored});
    ++plan.messages;
    ++plan.mended;
}

bool ends_a_line(char c) { return c == '\n' || c == '\r'; }

bool line_ends_only(const reader& r, std::size_t from, std::size_t to) {
    return std::all_of(r.bytes + from, r.bytes + to, ends_a_line);
}

// The text [from, to) holds the empty line that ends a message's header.
bool header_ends(const reader& r, std::size_t from, std::size_t to) {
    for (std::size_t q = from; q + 1 < to; ++q) {
        if (r.bytes[q] != '\n') continue;
        if (r.bytes[q + 1] == '\n') return true;
        if (r.bytes[q + 1] == '\r' && q + 2 < to && r.bytes[q + 2] == '\n') return true;
    }
    return false;
}

bool is_text(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u != 127) || c == '\t' || ends_a_line(c);
}

// The bytes [from, to) are whole lines of text, as the rest of a message
// is where its length was made smaller just after a line end: printable
// bytes and white space, 8-bit ones only after the first four (a negative
// length field is 8-bit bytes), ending with a line end, and not beginning
// like a message of its own (one whose length field was overwritten).
bool lines_of_text(const reader& r, std::size_t from, std::size_t to) {
    if (to - from <= length_field_size || !ends_a_line(r.bytes[to - 1]) ||
        text_begins_like_header(r, from, to)) {
        return false;
    }
    for (std::size_t q = from; q < to; ++q) {
        if (!is_text(r.bytes[q]) ||
            (q < from + length_field_size && static_cast<unsigned char>(r.bytes[q]) >= 128))
            return false;
    }
    return true;
}

// The record at p, whose chain stops at `stop`, is a message whose length
// field was made smaller, and its text runs on to `next` (a start or the
// file's end): it begins like a message; the stop cuts a line of text in
// two, or the record ends before the empty line that ends a message's
// header, or what follows is only the line ends that end the message, or
// lines of text that end it (the reader ends each message with a line end,
// and zeros are a lost sector's, not text);
// what follows holds no zero in the place of a length field (a message's
// own field of less than 16 MiB has one, so these bytes are no record's
// start) and no sound record.
bool made_smaller(const reader& r, std::size_t p, std::size_t stop, std::size_t next) {
    if (stop >= next || next - p - length_field_size > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    const char last = r.bytes[stop - 1];
    const bool cut_in_a_line = !ends_a_line(last) && last != '\0';
    if (!text_begins_like_header(r, p, next) ||
        !(cut_in_a_line || !header_ends(r, p + length_field_size, stop) ||
          line_ends_only(r, stop, next) || lines_of_text(r, stop, next))) {
        return false;
    }
    for (std::size_t q = stop; q < next && q < stop + length_field_size; ++q) {
        if (r.bytes[q] == '\0') return false;
    }
    return !holds_sound_record(r, stop - 1, next);
}

// The bytes [from, to) after damage, `to` being a start or the file's end:
// one message whose length is taken from `to`, where they begin like one
// and hide no other record, else set aside.
void mend_or_set_aside(const reader& r, repair_plan& plan, std::size_t from, std::size_t to) {
    const std::size_t text = to - from > length_field_size ? to - from - length_field_size : 0;
    if (text > 0 && text <= static_cast<std::size_t>(INT32_MAX) &&
        text_begins_like_header(r, from, to) && !holds_sound_record(r, from, to)) {
        add_mended(plan, from, to, length_at(r, from));
        return;
    }
    set_aside(plan, from, to);
}

// The bytes [from, to) between a damage and the next start (or the file's
// end): a sound record that lies wholly within them, and swallows nothing,
// is a message between two damages, and is kept with the whole records that
// follow it there; the bytes around such records are mended or set aside.
// Its chain stops at the second damage, so it is not confirmed as a start
// is; a false one would need a length that lands within the stretch, and
// text read as such a length is a large number.
void keep_what_lies_between(reader& r, repair_plan& plan, std::size_t from, std::size_t to) {
    for (std::size_t q = past_zeros(r, from + 1, to); q < to && to - q > length_field_size;
         q = past_zeros(r, q + 1, to)) {
        std::size_t length = 0;
        if (!sound_at(r, q, length) || length > to - q - length_field_size ||
            !plausible(r, q, length) || swallows(r, q, length)) {
            continue;
        }
        mend_or_set_aside(r, plan, from, q);
        std::size_t p = q;
        while (whole_at(r, p, length) && length <= to - p - length_field_size &&
               !swallows(r, p, length)) {
            add_record(plan, p, length);
            p += length_field_size + length;
        }
        from = p;
        q = p;  // the loop goes on after it
    }
    mend_or_set_aside(r, plan, from, to);
}

// Walks the folder from its start; with `first_only`, only until the
// first piece that is no record as it stands is found and a message too.
void walk(reader& r, repair_plan& plan, bool first_only) {
    std::vector<std::size_t> chain;
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    while (at < r.size) {
        chain.clear();
        lengths.clear();
        std::size_t stop = at;
        for (std::size_t length = 0; whole_at(r, stop, length) && !swallows(r, stop, length);) {
            chain.push_back(stop);
            lengths.push_back(length);
            stop += length_field_size + length;
        }
        if (stop == r.size) {
            for (std::size_t i = 0; i < chain.size(); ++i) add_record(plan, chain[i], lengths[i]);
            return;
        }
        // A start inside the chain's records that leads further: the record
        // around it runs into the next message. In the chain's last record,
        // the one that ends at the damage, any sound record inside does, confirmed or
        // not: that record's length ran past the message after it.
        std::size_t crossing = 0;
        std::size_t around = 0;
        for (std::size_t q = at + 1, i = 0; q < stop && crossing == 0; ++q) {
            while (i + 1 < chain.size() && chain[i + 1] <= q) ++i;
            if (q == chain[i]) continue;
            std::size_t length = 0;
            const bool found =
                i + 1 == chain.size()
                    ? sound_at(r, q, length) && plausible(r, q, length) && !swallows(r, q, length)
                    : start_at(r, q) && chain_from(r, q).stop > stop;
            if (found) {
                crossing = q;
                around = i;
            }
        }
        if (crossing != 0) {
            for (std::size_t i = 0; i < around; ++i) add_record(plan, chain[i], lengths[i]);
            keep_what_lies_between(r, plan, chain[around], crossing);
            at = crossing;
            if (first_only && plan.messages > 0) return;
            continue;
        }
        std::size_t next = r.size;
        for (std::size_t q = past_zeros(r, stop + 1, r.size); q < r.size;
             q = past_zeros(r, q + 1, r.size)) {
            if (start_at(r, q)) {
                next = q;
                break;
            }
        }
        if (!chain.empty() && made_smaller(r, chain.back(), stop, next)) {
            for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
                add_record(plan, chain[i], lengths[i]);
            }
            add_mended(plan, chain.back(), next, length_at(r, chain.back()));
        } else {
            for (std::size_t i = 0; i < chain.size(); ++i) add_record(plan, chain[i], lengths[i]);
            keep_what_lies_between(r, plan, stop, next);
        }
        at = next;
        if (first_only && plan.messages > 0 && plan.pieces.size() > plan.messages - plan.mended) {
            return;
        }
    }
}

}  // namespace

bool folder_is_whole(const char* bytes, std::size_t size) {
    std::size_t at = 0;
    std::size_t empty_run = 0;
    while (size - at >= length_field_size) {
        const std::int32_t length = read_length_field(bytes + at);
        if (length < 0 || static_cast<std::size_t>(length) > size - at - length_field_size) {
            return false;
        }
        empty_run = length == 0 ? empty_run + 1 : 0;
        if (empty_run == empty_run_of_zeros) return false;
        at += length_field_size + static_cast<std::size_t>(length);
    }
    return at == size;
}

bool plan_repair(const char* bytes, std::size_t size, repair_plan& plan) {
    plan = {};
    reader r{bytes, size, {}};
    try {
        walk(r, plan, false);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool find_damage(const char* bytes, std::size_t size, damage_place& place) {
    place = {};
    if (folder_is_whole(bytes, size)) return true;
    repair_plan plan;
    reader r{bytes, size, {}};
    try {
        walk(r, plan, true);
    } catch (const std::bad_alloc&) {
        return false;
    }
    place.damaged = true;
    place.messages_found = plan.messages > 0;
    place.message_number = 1;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind != piece_kind::record) {
            place.offset = piece.offset;
            return true;
        }
        ++place.message_number;
    }
    // Cannot be: a folder that is not whole has a piece that is no record.
    place.offset = size;
    return true;
}

}  // namespace chronfold
