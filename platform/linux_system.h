// What the Linux files of the platform layer share among themselves. Not
// for use outside it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/files.h"
#include "platform/linux_interruptions.h"

namespace chronfold::platform {

inline file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint32_t>(st.st_gid),
            std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

inline int fd_of(const new_file& file) { return static_cast<int>(file.handle.value); }

}  // namespace chronfold::platform
