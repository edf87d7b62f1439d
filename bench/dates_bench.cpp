// Throughput of the date parser and the header search on realistic input.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "dates/dates.h"
#include "dates/internal.h"

namespace {

using namespace chronfold;

// Date values as they stand in mail and news archives, the common form most.
const std::vector<std::string_view> values = {
    " Mon, 12 Jun 1995 14:05:09 +0200", " Tue, 13 Jun 1995 10:00:00 +0000",
    " Wed, 2 Oct 2002 02:07:01 +0800",  " Thu, 26 Mar 2020 17:16:22 -0700 (PDT)",
    " Fri, 21 Nov 1997 09:55:06 -0600", " 4 Jul 1999 23:59:59 GMT",
    " Sat, 15 Aug 2015 07:30:00 PST",   " Sun, 05 Feb 2012 08:00:00 +0100 (CET)",
    " Mon, 1 Jan 2001 00:01:00 +0000",  " Sat Mar 24 21:23:03 EDT 2007",
    " Friday, 19-Nov-82 16:14:55 EST",  " Tue, 10 Sep 2019 11:11:11 -0530",
};

std::vector<std::string> make_headers() {
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string h;
        h += "Received: from relay.example.net by mail.example.org with SMTP;\n\t" +
             std::string(values[(i + 1) % values.size()]) + "\n";
        h += "From: Someone <someone@example.org>\nTo: list@example.org\n";
        if (i % 3 == 0) h += "Subject: position varies\n";
        h += "Message-ID: <" + std::to_string(i) + "@example.org>\n";
        h += "Date:" + std::string(values[i]) + "\n";
        h += "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nThe body.\n";
        headers.push_back(h);
    }
    return headers;
}

// Runs `work` over the table in turn, one item per iteration.
template <typename item, typename function>
void over_table(benchmark::State& state, const std::vector<item>& table, function work) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(work(table[i]));
        i = i + 1 == table.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void parse_date_typical(benchmark::State& state) {
    over_table(state, values, [](std::string_view v) { return parse_date(v); });
}
BENCHMARK(parse_date_typical);

// The typical values through the token reader alone, without the shortcut
// for the common forms: what the shortcut saves.
void parse_date_by_tokens_typical(benchmark::State& state) {
    over_table(state, values,
               [](std::string_view v) { return dates_internal::parse_date_by_tokens(v); });
}
BENCHMARK(parse_date_by_tokens_typical);

void message_date_key_typical(benchmark::State& state) {
    over_table(state, make_headers(), [](const std::string& h) { return message_date_key(h); });
}
BENCHMARK(message_date_key_typical);

void find_header_value_typical(benchmark::State& state) {
    over_table(state, make_headers(),
               [](const std::string& h) { return find_header_value(h, "date:"); });
}
BENCHMARK(find_header_value_typical);

}  // namespace

BENCHMARK_MAIN();
