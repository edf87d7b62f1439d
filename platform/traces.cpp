// What the clearing of an interrupted run's traces does the same on every
// system.
#include <string_view>

#include "platform/traces.h"

namespace chronfold::platform {

namespace {

// chronfold-XXXXXX`end`, with six letters or digits.
bool is_run_name(std::string_view name, std::string_view end) {
    constexpr std::string_view stem = "chronfold-";
    if (name.size() != stem.size() + 6 + end.size() || name.substr(0, stem.size()) != stem ||
        name.substr(stem.size() + 6) != end) {
        return false;
    }
    for (const char c : name.substr(stem.size(), 6)) {
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter) return false;
    }
    return true;
}

}  // namespace

bool is_new_file_name(std::string_view name) { return is_run_name(name, ".tmp"); }

bool is_look_name(std::string_view name) { return is_run_name(name, ".look"); }

}  // namespace chronfold::platform
