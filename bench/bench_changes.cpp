// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of finding what changed after a reload (velto_diff_lines) on generated documents of 1 MB and
// 5 MB: 1, 100 and 10 000 scattered lines edited, a paragraph appended, the text unchanged, and
// the search giving up, on the document against its lines shuffled and on two unrelated orders
// of two lines. Targets: an append 5 ms at 5 MB, the
// scattered edits and giving up 50 ms. Run with --benchmark_repetitions=N and read the medians.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "changes.h"
#include "docgen.h"

namespace {

constexpr std::uint64_t kSeed = 20240611;

struct SizeCase {
    const char *label;
    std::size_t bytes;
};
constexpr SizeCase kSizes[] = {
    {"1MB", 1024 * 1024},
    {"5MB", 5 * 1024 * 1024},
};
constexpr int kEditCounts[] = {1, 100, 10000};

// The document's lines, each with its '\n'.
std::vector<std::string> lines_of(const std::string &doc)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < doc.size()) {
        std::size_t nl = doc.find('\n', at);
        nl = nl == std::string::npos ? doc.size() : nl + 1;
        lines.push_back(doc.substr(at, nl - at));
        at = nl;
    }
    return lines;
}

// `edits` lines spread evenly over the document, each the first non-blank one at or after its
// place, with a word put in front: what editing scattered paragraphs, cells or code does.
std::string edit_scattered(const std::string &doc, int edits)
{
    std::vector<std::string> lines = lines_of(doc);
    const std::size_t step = lines.size() / static_cast<std::size_t>(edits);
    for (int e = 0; e < edits; e++) {
        std::size_t i = static_cast<std::size_t>(e) * step + step / 2;
        while (i < lines.size() && lines[i] == "\n")
            i++;
        if (i < lines.size())
            lines[i].insert(0, "edited ");
    }
    std::string out;
    out.reserve(doc.size() + 7 * static_cast<std::size_t>(edits));
    for (const std::string &line : lines)
        out += line;
    return out;
}

void run_diff(benchmark::State &state, const std::string &before, const std::string &after,
              bool expect_found)
{
    std::vector<VeltoLineChange> changes;
    gboolean found = FALSE;
    for (auto _ : state) {
        found = velto_diff_lines(before, after, &changes);
        benchmark::DoNotOptimize(changes.data());
    }
    if (static_cast<bool>(found) != expect_found)
        state.SkipWithError(found ? "found changes past the bound" : "gave up within the bound");
    state.counters["changes"] = static_cast<double>(changes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (before.size() + after.size())));
}

std::string two_lines_at_random(std::uint64_t seed, int lines)
{
    std::string text;
    for (int i = 0; i < lines; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        text += (seed >> 40) & 1 ? "a\n" : "b\n";
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Kept alive for the whole run: the benchmarks hold references.
    std::vector<std::string> docs;
    docs.reserve(std::size(kSizes) * (4 + std::size(kEditCounts)) + 2);
    for (const SizeCase &size : kSizes) {
        const std::string &doc = docs.emplace_back(docgen::generate({.size_bytes = size.bytes, .seed = kSeed}));
        const std::string label = size.label;
        for (int edits : kEditCounts) {
            const std::string &edited = docs.emplace_back(edit_scattered(doc, edits));
            benchmark::RegisterBenchmark(("scattered/" + label + "/" + std::to_string(edits)).c_str(),
                                         [&doc, &edited](benchmark::State &state) {
                                             run_diff(state, doc, edited, true);
                                         });
        }
        const std::string &appended =
            docs.emplace_back(doc + "\nA paragraph appended at the end of the document, as a writer "
                                    "adds one and saves.\n");
        benchmark::RegisterBenchmark(("append/" + label).c_str(), [&doc, &appended](benchmark::State &state) {
            run_diff(state, doc, appended, true);
        });
        // Every line moved to a random place: the unique lines left in order anchor short runs
        // far apart, and the search between them gives up after all of both texts was split,
        // hashed and numbered, the dearest refusal.
        std::vector<std::string> lines = lines_of(doc);
        if (!lines.empty() && lines.back().back() != '\n')
            lines.back() += '\n';
        std::uint64_t state = kSeed;
        for (std::size_t i = lines.size(); i > 1; i--) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(lines[i - 1], lines[(state >> 33) % i]);
        }
        std::string &shuffled = docs.emplace_back();
        for (const std::string &line : lines)
            shuffled += line;
        benchmark::RegisterBenchmark(("give_up/shuffled/" + label).c_str(), [&doc, &shuffled](benchmark::State &state) {
            run_diff(state, doc, shuffled, false);
        });
        // A save without a change: the floor of every reload, one pass over both texts.
        const std::string &same = docs.emplace_back(doc);
        benchmark::RegisterBenchmark(("unchanged/" + label).c_str(), [&doc, &same](benchmark::State &state) {
            run_diff(state, doc, same, true);
        });
    }
    const std::string &a = docs.emplace_back(two_lines_at_random(1, 100000));
    const std::string &b = docs.emplace_back(two_lines_at_random(2, 100000));
    benchmark::RegisterBenchmark("give_up/100000_lines", [&a, &b](benchmark::State &state) {
        run_diff(state, a, b, false);
    });

    benchmark::SetDefaultTimeUnit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
