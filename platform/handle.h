// An open descriptor or HANDLE, closed when its owner goes.
#pragma once

#include <cstdint>

namespace chronfold::platform {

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
    // Gives up the handle without closing it: the caller closes it now.
    std::intptr_t release() {
        const std::intptr_t handle = value;
        value = -1;
        return handle;
    }
};

}  // namespace chronfold::platform
