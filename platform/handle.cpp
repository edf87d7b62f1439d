// The owning handle, the same on every system over its close.
#include "platform/handle.h"

#include <utility>

#include "platform/system.h"

namespace chronfold::platform {

owned_handle& owned_handle::operator=(owned_handle&& other) noexcept {
    if (this != &other) {
        if (value != -1) close_handle(value);
        value = std::exchange(other.value, -1);
    }
    return *this;
}

owned_handle::~owned_handle() {
    if (value != -1) close_handle(value);
}

}  // namespace chronfold::platform
