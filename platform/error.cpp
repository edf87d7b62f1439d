// The words of each failing step, the same on every system.
#include "platform/error.h"

#include <new>
#include <string>
#include <string_view>

namespace chronfold::platform {

// Turns a failed system call into the words of a report: describe takes a fixed phrase for the
// step from step_text and appends the system's own text for the error number. The phrases are
// string literals, so the views handed out stay valid for the whole run, and naming a step takes
// no memory.
std::string_view step_text(step where) {
    switch (where) {
        case step::none:
            break;
        case step::make_new_file:
            return "cannot make the new file in the folder's directory";
        case step::make_scratch_file:
            return "cannot make the scratch file in the folder's directory";
        case step::write_scratch_file:
            return "cannot write the scratch file";
        case step::read_scratch_file:
            return "cannot read the scratch file";
        case step::set_owner:
            return "cannot give the new file the folder's owner and permissions";
        case step::copy_attributes:
            return "cannot give the new file the folder's access rights and attributes";
        case step::read_folder:
            return "cannot read the folder";
        case step::write_new_file:
            return "cannot write the new file";
        case step::sync_new_file:
            return "cannot write the new file to the disk";
        case step::name_new_file:
            return "cannot give the new file a name";
        case step::check_folder:
            return "cannot look at the folder once more";
        case step::exchange_names:
            return "cannot exchange the names of the folder and the new file";
        case step::link_backup:
            return "cannot give the folder its backup name";
        case step::move_to_backup:
            return "cannot give the former folder its backup name";
        case step::replace_folder:
            return "cannot put the new file in the folder's place";
        case step::sync_directory:
            return "cannot write the folder's directory to the disk";
    }
    // Reached for step::none, whose empty view makes describe leave out the colon. The switch has
    // no default, so that compilers which check enum switches can point out a step without words.
    return {};
}

std::string describe(const system_error& error) {
    try {
        std::string text(step_text(error.where));
        if (!text.empty()) text += ": ";
        return text + error_text(error.code);
    } catch (const std::bad_alloc&) {
        // An empty string needs no allocation, so running out of memory while the text is put
        // together costs the report its words but does not end in an exception.
        return {};
    }
}

}  // namespace chronfold::platform
