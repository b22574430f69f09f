// SPDX-License-Identifier: GPL-3.0-or-later
// Two versions of a text from one input: the first byte says where the second begins. The changes
// found must be in order, apart, inside both texts and, carried out, turn the first into the
// second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "changes.h"

// Where each line starts, and one past the end.
static std::vector<std::size_t> line_starts(std::string_view text)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n' || i + 1 == text.size())
            starts.push_back(i + 1);
    return starts;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::size_t cut = rest.size() * data[0] / 255;
    const std::string_view before = rest.substr(0, cut), after = rest.substr(cut);

    std::vector<VeltoLineChange> changes;
    if (!velto_diff_lines(before, after, &changes)) {
        if (!changes.empty())
            __builtin_trap();
        return 0;
    }
    const std::vector<std::size_t> old_at = line_starts(before), new_at = line_starts(after);
    const auto old_lines = static_cast<gint>(old_at.size() - 1);
    const auto new_lines = static_cast<gint>(new_at.size() - 1);
    std::string rebuilt;
    gint old_next = 0, new_next = 0;
    for (const VeltoLineChange &c : changes) {
        const bool touches = c.old_first == old_next && (old_next > 0 || new_next > 0);
        if (c.old_first < old_next || touches || c.old_count < 0 || c.new_count < 0 || c.old_count + c.new_count == 0 ||
            c.old_first - old_next != c.new_first - new_next || c.old_first + c.old_count > old_lines ||
            c.new_first + c.new_count > new_lines)
            __builtin_trap();
        rebuilt.append(before.substr(old_at[old_next], old_at[c.old_first] - old_at[old_next]));
        rebuilt.append(after.substr(new_at[c.new_first],
                                    new_at[c.new_first + c.new_count] - new_at[c.new_first]));
        old_next = c.old_first + c.old_count;
        new_next = c.new_first + c.new_count;
    }
    rebuilt.append(before.substr(old_at[old_next]));
    if (rebuilt != after)
        __builtin_trap();
    return 0;
}
