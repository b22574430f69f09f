// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Synthetic Markdown documents for benchmarks and tests. Output depends only on the options, so a
// seed names the same document on every machine and in every run.
#include <cstddef>
#include <cstdint>
#include <string>

namespace docgen {

enum class Variant {
    mixed,         // prose-heavy, every construct present at a realistic rate
    table_heavy,   // many wide, long tables
    image_heavy,   // images alone, inline, in links and in cells
    deeply_nested, // lists and block quotes nested many levels deep
    code_heavy,    // long fenced and indented code blocks dominate
    prose,         // headings and paragraphs of plain words alone
};

struct Options {
    std::size_t size_bytes = 100 * 1024;
    std::uint64_t seed = 1;
    Variant variant = Variant::mixed;
};

// A document of exactly `size_bytes` bytes of valid UTF-8.
std::string generate(const Options &options);

// One table of `rows` rows (the head row included) by `cols` columns and nothing else.
std::string table(unsigned rows, unsigned cols, std::uint64_t seed);

// A bulleted list of `count` items, each one short link and nothing else.
std::string link_list(unsigned count, std::uint64_t seed);

// Maps "mixed", "table-heavy", "image-heavy", "deeply-nested", "code-heavy" and "prose" to a
// variant.
bool parse_variant(const char *name, Variant *out);

} // namespace docgen
