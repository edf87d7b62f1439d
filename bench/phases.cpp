// phases: times each phase of a chronfold run on one folder file, to show
// where the time goes:
//
//   phases <folder>
//
// It does what a run does, up to the replace: the new file is written beside
// the folder and then removed, so the folder is not changed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "dates/dates.h"
#include "folder/folder.h"
#include "large/large.h"
#include "platform/error.h"
#include "sort/sort.h"

int main(int argc, char** argv) {
    using namespace chronfold;
    using clock = std::chrono::steady_clock;
    if (argc != 2) {
        std::fputs("Call: phases <folder>\n", stderr);
        return 1;
    }
    std::vector<std::pair<const char*, clock::time_point>> marks{{"", clock::now()}};
    auto mark = [&](const char* phase) { marks.emplace_back(phase, clock::now()); };

    message_list list;
    list.large = &large_folder;
    if (open_folder(argv[1], list).status != load_status::loaded) {
        std::fputs("phases: the folder cannot be opened\n", stderr);
        return 1;
    }
    mark("open and map");
    save_target target;
    prepare_save(list, target);
    mark("make the new file");
    if (read_records(list, find_date_header).status != load_status::loaded) {
        std::fputs("phases: the folder is damaged\n", stderr);
        abandon_save(target);
        return 1;
    }
    mark("cut records, date keys");
    sort_by_date(list.messages);
    mark("sort");
    const platform::system_error error =
        target.error ? target.error : write_folder_records(target.file, list);
    mark("write");
    abandon_save(target);
    mark("remove the new file");
    if (error) {
        std::fprintf(stderr, "phases: writing failed: %s\n", platform::describe(error).c_str());
        return 1;
    }
    std::printf("%zu messages, %zu bytes\n", list.messages.size(), list.byte_count);
    for (std::size_t i = 1; i < marks.size(); ++i) {
        // In milliseconds to a hundredth: a small folder takes a few in all.
        const std::chrono::duration<double, std::milli> took =
            marks[i].second - marks[i - 1].second;
        std::printf("%-28s %9.2f ms\n", marks[i].first, took.count());
    }
    return 0;
}
