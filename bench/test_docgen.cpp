// SPDX-License-Identifier: GPL-3.0-or-later
// The generated documents are only useful to benchmarks if they are what they claim: exactly the
// requested size, the same for a seed everywhere, and made of the constructs the renderer has to
// handle, as md4c sees them when the renderer runs it.
#include <functional>
#include <map>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <md4c.h>

#include "docgen.h"
#include "parser_input.h"

namespace {

// Holds one parse's tallies together with the running state the callbacks share through their data
// pointer. The two depth counters rise on enter and fall on leave; their max_ partners keep the
// peak.
struct Stats {
    std::size_t bytes = 0;
    std::map<MD_BLOCKTYPE, unsigned> blocks;
    std::map<MD_SPANTYPE, unsigned> spans;
    // Indexed directly by md4c's heading level, 1 to 6, so slot 0 stays unused.
    unsigned headings[7] = {};
    std::map<std::string, unsigned> fenced_by_info; // "" for unlabelled
    unsigned indented_code = 0;
    std::size_t code_bytes = 0;
    unsigned task_items = 0;
    unsigned list_depth = 0, max_list_depth = 0, quote_depth = 0, max_quote_depth = 0;
    unsigned web_links = 0, fragment_links = 0, autolinks = 0;
    unsigned entities = 0;
    bool in_code = false;
    bool in_link = false;
    std::string href, link_text;
};

// Looks a key up without inserting it, so it works on the const Stats the metrics receive. An
// absent key counts as 0, and the double result keeps the metrics' divisions from truncating.
template <typename K> double count(const std::map<K, unsigned> &counts, K key)
{
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// md4c's attribute text is not NUL-terminated, so the size must bound the copy. The copy also lets
// the value outlive the callback.
std::string attribute(const MD_ATTRIBUTE &attr)
{
    return std::string(attr.text, attr.size);
}

int on_enter_block(MD_BLOCKTYPE type, void *detail, void *data)
{
    auto *s = static_cast<Stats *>(data);
    s->blocks[type]++;
    switch (type) {
    case MD_BLOCK_H:
        s->headings[static_cast<MD_BLOCK_H_DETAIL *>(detail)->level]++;
        break;
    case MD_BLOCK_CODE: {
        auto *code = static_cast<MD_BLOCK_CODE_DETAIL *>(detail);
        // md4c reports a zero fence_char for an indented block. Only a fence can carry an info
        // string, so lang is read on the other branch alone.
        if (code->fence_char == 0)
            s->indented_code++;
        else
            s->fenced_by_info[attribute(code->lang)]++;
        s->in_code = true;
        break;
    }
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
        // Bulleted and ordered lists share one counter, raised before the comparison so that the
        // list being entered counts: a list inside another list's item gives 2.
        s->max_list_depth = std::max(s->max_list_depth, ++s->list_depth);
        break;
    case MD_BLOCK_LI:
        s->task_items += static_cast<MD_BLOCK_LI_DETAIL *>(detail)->is_task != 0;
        break;
    case MD_BLOCK_QUOTE:
        s->max_quote_depth = std::max(s->max_quote_depth, ++s->quote_depth);
        break;
    default:
        break;
    }
    // A non-zero return from any callback would make md4c abandon the parse, and the tallies would
    // stop short.
    return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void *, void *data)
{
    auto *s = static_cast<Stats *>(data);
    if (type == MD_BLOCK_UL || type == MD_BLOCK_OL)
        s->list_depth--;
    else if (type == MD_BLOCK_QUOTE)
        s->quote_depth--;
    else if (type == MD_BLOCK_CODE)
        s->in_code = false;
    return 0;
}

int on_enter_span(MD_SPANTYPE type, void *detail, void *data)
{
    auto *s = static_cast<Stats *>(data);
    s->spans[type]++;
    if (type == MD_SPAN_A) {
        s->in_link = true;
        // The detail is only valid during this callback, while the destination is needed when the
        // link closes. Links do not nest in Markdown, so one href and one text buffer are enough,
        // provided the text is cleared for each link.
        s->href = attribute(static_cast<MD_SPAN_A_DETAIL *>(detail)->href);
        s->link_text.clear();
    }
    return 0;
}

int on_leave_span(MD_SPANTYPE type, void *, void *data)
{
    auto *s = static_cast<Stats *>(data);
    if (type != MD_SPAN_A)
        return 0;
    // The first matching test decides the kind. Every string ends with the empty string, so a link
    // without text must be kept out of the autolink test. The comparison is case-sensitive:
    // "#intro" shown as "Intro" counts as a fragment link.
    s->in_link = false;
    // md4c 0.4.8 does not flag autolinks; their text is their destination, less any scheme
    // md4c added.
    if (!s->link_text.empty() && s->href.ends_with(s->link_text))
        s->autolinks++;
    else if (s->href.starts_with("#"))
        s->fragment_links++;
    else if (s->href.starts_with("http"))
        s->web_links++;
    return 0;
}

// One link or code block may arrive in several pieces, hence the appending and summing. Sizes are
// bytes, and code spans do not set in_code, so code_bytes covers code blocks only.
int on_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *data)
{
    auto *s = static_cast<Stats *>(data);
    if (s->in_link)
        s->link_text.append(text, size);
    if (type == MD_TEXT_ENTITY)
        s->entities++;
    if (s->in_code)
        s->code_bytes += size;
    return 0;
}

Stats parse(const std::string &text)
{
    Stats stats;
    stats.bytes = text.size();
    const bench::ParserCallbacks callbacks{on_enter_block, on_leave_block, on_enter_span,
                                           on_leave_span, on_text};
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller still gets whatever was tallied.
    EXPECT_EQ(bench::parse(bench::renderer_parser_input(text), callbacks, &stats), 0);
    return stats;
}

std::string generate(std::size_t size, std::uint64_t seed, docgen::Variant variant)
{
    return docgen::generate({.size_bytes = size, .seed = seed, .variant = variant});
}

// Only the size and determinism test walks this list; a new variant must be added here to be
// covered by it.
constexpr docgen::Variant kVariants[] = {
    docgen::Variant::mixed,         docgen::Variant::table_heavy, docgen::Variant::image_heavy,
    docgen::Variant::deeply_nested, docgen::Variant::code_heavy,  docgen::Variant::prose,
};

} // namespace

TEST(Docgen, ExactSizeValidUtf8AndDeterministicPerSeed)
{
    constexpr std::size_t kSizes[] = {0, 1, 2, 3, 17, 1000, 64 * 1024, 100 * 1024};
    for (auto variant : kVariants) {
        for (std::size_t size : kSizes) {
            SCOPED_TRACE(testing::Message() << "variant " << int(variant) << ", size " << size);
            std::string text = generate(size, 7, variant);
            EXPECT_EQ(text.size(), size);
            // Fails if meeting the exact size cut a multi-byte character in half. With an explicit
            // length, a NUL byte also makes the text invalid.
            EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
            EXPECT_EQ(text, generate(size, 7, variant));
            // Short texts may coincide between seeds, and at size 0 they must, since both are
            // empty.
            if (size >= 1000) {
                EXPECT_NE(text, generate(size, 8, variant));
            }
        }
    }
    EXPECT_EQ(generate(5 * 1024 * 1024, 1, docgen::Variant::mixed).size(), 5u * 1024 * 1024);
}

TEST(Docgen, MixedDocumentHoldsEveryConstruct)
{
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::string text = generate(100 * 1024, seed, docgen::Variant::mixed);
        Stats s = parse(text);
        for (int level = 1; level <= 6; level++)
            EXPECT_GT(s.headings[level], 0u) << "level " << level;
        for (const char *info : {"c", "java", "python", "py", ""})
            EXPECT_GT(s.fenced_by_info[info], 0u) << "info '" << info << "'";
        EXPECT_GT(s.indented_code, 0u);
        EXPECT_GT(s.task_items, 0u);
        // Strictly more items than task items means at least one plain item is present.
        EXPECT_GT(s.blocks[MD_BLOCK_LI], s.task_items);
        EXPECT_GE(s.max_list_depth, 2u);
        for (MD_BLOCKTYPE type : {MD_BLOCK_TABLE, MD_BLOCK_QUOTE, MD_BLOCK_HR, MD_BLOCK_OL})
            EXPECT_GT(s.blocks[type], 0u) << "block type " << type;
        for (MD_SPANTYPE type : {MD_SPAN_IMG, MD_SPAN_EM, MD_SPAN_STRONG, MD_SPAN_DEL, MD_SPAN_CODE})
            EXPECT_GT(s.spans[type], 0u) << "span type " << type;
        EXPECT_GT(s.web_links, 0u);
        EXPECT_GT(s.fragment_links, 0u);
        EXPECT_GT(s.autolinks, 0u);
        EXPECT_GT(s.entities, 0u);
        // Characters and bytes are equal in number only for pure ASCII; "é" is one character but
        // two bytes.
        EXPECT_NE(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())),
                  static_cast<glong>(text.size()))
            << "no multi-byte characters";
    }
}

TEST(Docgen, VariantsShiftTheMixTheyName)
{
    using Metric = std::function<double(const Stats &)>;
    struct Case {
        docgen::Variant variant;
        const char *what;
        Metric metric;
        double factor; // at least this many times the mixed document's figure
    };
    const Case cases[] = {
        {docgen::Variant::table_heavy, "table cells per byte",
         [](const Stats &s) {
             return (count(s.blocks, MD_BLOCK_TH) + count(s.blocks, MD_BLOCK_TD)) / double(s.bytes);
         },
         5},
        {docgen::Variant::image_heavy, "images per byte",
         [](const Stats &s) { return count(s.spans, MD_SPAN_IMG) / double(s.bytes); }, 5},
        {docgen::Variant::deeply_nested, "list depth",
         [](const Stats &s) { return double(s.max_list_depth); }, 3},
        {docgen::Variant::deeply_nested, "quote depth",
         [](const Stats &s) { return double(s.max_quote_depth); }, 3},
        {docgen::Variant::code_heavy, "share of code bytes",
         [](const Stats &s) { return double(s.code_bytes) / double(s.bytes); }, 3},
        {docgen::Variant::prose, "share of headings and paragraphs among the blocks",
         [](const Stats &s) {
             // The document block wraps all others and is left out of the total. With 6
             // paragraphs, 2 headings and 2 other blocks the share is 8 / 10 = 0.8.
             double all = 0;
             for (const auto &[type, n] : s.blocks)
                 all += type == MD_BLOCK_DOC ? 0 : n;
             return (count(s.blocks, MD_BLOCK_P) + count(s.blocks, MD_BLOCK_H)) / all;
         },
         1.5},
    };
    for (std::uint64_t seed : {1u, 2u}) {
        Stats mixed = parse(generate(100 * 1024, seed, docgen::Variant::mixed));
        for (const auto &c : cases) {
            Stats s = parse(generate(100 * 1024, seed, c.variant));
            // Both documents have the same size and seed. With a factor of 3, a mixed list depth
            // of 2 demands at least 6 here.
            EXPECT_GE(c.metric(s), c.factor * c.metric(mixed)) << c.what << ", seed " << seed;
        }
    }
}

TEST(Docgen, TableHasTheRequestedShape)
{
    struct Case {
        unsigned rows, cols;
    };
    for (auto [rows, cols] : {Case{1, 1}, Case{100, 10}, Case{5000, 10}, Case{3, 128}}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        std::string text = docgen::table(rows, cols, 5);
        Stats s = parse(text);
        EXPECT_EQ(s.blocks[MD_BLOCK_TABLE], 1u);
        // The header row counts as one of the requested rows: 100 x 10 means 10 header cells and
        // 990 body cells, and 1 x 1 is a header alone.
        EXPECT_EQ(s.blocks[MD_BLOCK_TH] + s.blocks[MD_BLOCK_TD], rows * cols);
        EXPECT_EQ(text, docgen::table(rows, cols, 5));
    }
    EXPECT_EQ(docgen::table(0, 4, 5), "");
    EXPECT_EQ(docgen::table(4, 0, 5), "");
}

TEST(Docgen, LinkListHoldsOneLinkPerItem)
{
    for (unsigned items : {0u, 1u, 64000u}) {
        SCOPED_TRACE(items);
        const std::string text = docgen::link_list(items, 3);
        Stats s = parse(text);
        // The map is keyed by span type, so its size is the number of distinct types: links and
        // nothing else, or none at all for an empty list.
        EXPECT_EQ(s.spans.size(), items == 0 ? 0u : 1u);
        EXPECT_EQ(count(s.blocks, MD_BLOCK_LI), items);
        EXPECT_EQ(count(s.spans, MD_SPAN_A), items);
        EXPECT_EQ(text, docgen::link_list(items, 3));
    }
}

TEST(Docgen, VariantNames)
{
    docgen::Variant v = docgen::Variant::mixed;
    EXPECT_TRUE(docgen::parse_variant("code-heavy", &v));
    EXPECT_EQ(v, docgen::Variant::code_heavy);
    EXPECT_TRUE(docgen::parse_variant("deeply-nested", &v));
    EXPECT_EQ(v, docgen::Variant::deeply_nested);
    // Names are case-sensitive and hyphenated, and null is refused. The cast gives the braced list
    // a single element type to deduce.
    for (const char *bad : {"", "Mixed", "table_heavy", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(docgen::parse_variant(bad, &v));
    // A refused name leaves the output as the last successful call set it.
    EXPECT_EQ(v, docgen::Variant::deeply_nested);
}
