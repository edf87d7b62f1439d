// phases: times each phase of a chronfold run on one folder file, to show
// where the time goes:
//
//   phases <folder> <scratch-output-file>
//
// The folder is not changed; the sorted records are written to the scratch
// file, which is removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "dates/dates.h"
#include "driver/run.h"
#include "folder/folder.h"

int main(int argc, char** argv) {
    using clock = std::chrono::steady_clock;
    if (argc != 3) {
        std::fputs("Call: phases <folder> <scratch-output-file>\n", stderr);
        return 1;
    }
    const auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    chronfold::message_list list;
    const auto t0 = clock::now();
    if (chronfold::load_folder(argv[1], chronfold::find_date_header, list).status != chronfold::load_status::loaded) {
        std::fputs("phases: the folder cannot be loaded\n", stderr);
        return 1;
    }
    const auto t1 = clock::now();

    const auto t2 = t1;
    chronfold::sort_by_date(list.messages);
    const auto t3 = clock::now();
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || chronfold::write_records(fd, list) != 0 || ::close(fd) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto t4 = clock::now();
    ::unlink(argv[2]);
    std::printf("%zu messages, %zu bytes\n", list.messages.size(), list.byte_count);
    std::printf("load         %.3f s (map, split and date keys)\n", seconds(t0, t2));
    std::printf("sort          %.3f s\nwrite         %.3f s\n", seconds(t2, t3), seconds(t3, t4));
    return 0;
}
