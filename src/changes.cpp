// SPDX-License-Identifier: GPL-3.0-or-later
#include "changes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

/* A reload usually changes a few lines of a large document, or appends to it. So the common head
   and tail are found on the raw bytes first, and only the lines in between are split, hashed and
   compared. Between those, lines that occur exactly once on each side anchor the two versions to
   each other (the longest run of such anchors in the same order on both sides is kept); the lines
   between anchors go to Myers' O(ND) search, which is exact but costs (N + M) * D. All of the
   search is paid from one budget of edit-graph steps: past it the answer is withheld. */

namespace {

/* About 25 ms of search on a current machine (bench/bench_changes measures giving up), on top of
   the linear passes; enough for 10 000 scattered one-line edits of a 100 000-line document with
   room to spare. */
constexpr gint64 kStepBudget = 3'000'000;

struct Work {
    gint64 steps = 0;
    bool exhausted() const { return steps > kStepBudget; }
};

std::uint64_t load_word(const char *p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/* Eight bytes at a time: one byte in two is a '\n' in the worst case, and the head of a 5 MB
   document has to be counted on every reload. */
gint count_newlines(const char *p, gsize n)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    gsize count = 0;
    gsize i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = load_word(p + i) ^ (ones * '\n');
        /* The high bit of each byte of `zero` is set exactly where x has a zero byte; the
           multiplication adds those bits up in the top byte (no popcount in the base x86-64). */
        const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
        count += static_cast<gsize>(((zero >> 7) * ones) >> 56);
    }
    for (; i < n; i++)
        count += p[i] == '\n';
    return static_cast<gint>(count);
}

/* Length of the common head of a and b, in bytes; memcmp over blocks finds the block that
   differs at memory speed, a byte loop finds the byte within it. */
gsize common_head(const char *a, const char *b, gsize n)
{
    constexpr gsize block = 4096;
    gsize i = 0;
    while (i + block <= n && std::memcmp(a + i, b + i, block) == 0)
        i += block;
    while (i < n && a[i] == b[i])
        i++;
    return i;
}

/* Length of the common tail of a[0, n) and b[0, n) that end where the views end. */
gsize common_tail(const char *a_end, const char *b_end, gsize n)
{
    constexpr gsize block = 4096;
    gsize i = 0;
    while (i + block <= n && std::memcmp(a_end - i - block, b_end - i - block, block) == 0)
        i += block;
    while (i < n && a_end[-1 - static_cast<gssize>(i)] == b_end[-1 - static_cast<gssize>(i)])
        i++;
    return i;
}

std::uint64_t hash_line(const char *p, gsize n)
{
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = n * k;
    gsize i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ load_word(p + i)) * k;
        h ^= h >> 29;
    }
    if (i < n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        h = (h ^ w) * k;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

struct LineRef {
    const char *text;
    guint32 size;
    std::uint64_t hash;
};

/* Gives every distinct line a small number, so that the search compares integers. A hash match
   is confirmed on the bytes before two lines share a number. */
class LineNumbering {
public:
    explicit LineNumbering(gsize expected_lines)
    {
        gsize capacity = 16;
        while (capacity < 2 * expected_lines)
            capacity *= 2;
        slots_.assign(capacity, Slot{0, nullptr, 0, -1});
        mask_ = capacity - 1;
    }

    /* Hashes every line first, so that the slot each will probe can be fetched from memory a few
       lines ahead: the table is far larger than the caches and a lookup is otherwise a wait. */
    void number_lines(std::string_view text, std::vector<gint32> *ids)
    {
        lines_.clear();
        const char *p = text.data();
        const char *end = p + text.size();
        while (p < end) {
            const void *nl = std::memchr(p, '\n', static_cast<gsize>(end - p));
            const char *next = nl ? static_cast<const char *>(nl) + 1 : end;
            const guint32 size = static_cast<guint32>(next - p);
            lines_.push_back(LineRef{p, size, hash_line(p, size)});
            p = next;
        }
        constexpr gsize ahead = 8;
        ids->reserve(lines_.size());
        for (gsize i = 0; i < lines_.size(); i++) {
            if (i + ahead < lines_.size())
                __builtin_prefetch(&slots_[lines_[i + ahead].hash & mask_]);
            ids->push_back(number(lines_[i]));
        }
    }

    gsize distinct() const { return distinct_; }

private:
    struct Slot {
        std::uint64_t hash;
        const char *text; // borrowed from the caller's texts
        guint32 size;
        gint32 id;
    };

    gint32 number(const LineRef &line)
    {
        for (gsize i = line.hash & mask_;; i = (i + 1) & mask_) {
            Slot &slot = slots_[i];
            if (slot.id < 0) {
                slot = Slot{line.hash, line.text, line.size, static_cast<gint32>(distinct_++)};
                return slot.id;
            }
            if (slot.hash == line.hash && slot.size == line.size &&
                std::memcmp(slot.text, line.text, line.size) == 0)
                return slot.id;
        }
    }

    std::vector<Slot> slots_;
    std::vector<LineRef> lines_;
    gsize mask_ = 0;
    gsize distinct_ = 0;
};

gsize count_lines_upper_bound(std::string_view text)
{
    return static_cast<gsize>(count_newlines(text.data(), text.size())) + 1;
}

class Search {
public:
    Search(const std::vector<gint32> &a, const std::vector<gint32> &b,
           std::vector<VeltoLineChange> *out)
        : a_(a), b_(b), out_(out)
    {
    }

    bool run(gsize distinct);

private:
    bool region(gint a0, gint a1, gint b0, gint b1);
    bool middle_snake(gint a0, gint n, gint b0, gint m, gint *split_x, gint *split_y);
    void emit(gint old_first, gint old_count, gint new_first, gint new_count);

    const std::vector<gint32> &a_;
    const std::vector<gint32> &b_;
    std::vector<VeltoLineChange> *out_;
    std::vector<gint> forward_;
    std::vector<gint> backward_;
    Work work_;
};

/* Appends a change, merged with the previous one when they touch, so that a deletion next to an
   insertion reads as one replaced block. */
void Search::emit(gint old_first, gint old_count, gint new_first, gint new_count)
{
    if (!out_->empty()) {
        VeltoLineChange &last = out_->back();
        if (last.old_first + last.old_count == old_first &&
            last.new_first + last.new_count == new_first) {
            last.old_count += old_count;
            last.new_count += new_count;
            return;
        }
    }
    out_->push_back(VeltoLineChange{old_first, old_count, new_first, new_count});
}

/* Anchors: pairs (position in a, position in b) of lines unique on both sides, in a's order; the
   longest subsequence of them increasing in b as well (patience sorting) is kept. */
std::vector<std::pair<gint, gint>> unique_anchors(const std::vector<gint32> &a,
                                                         const std::vector<gint32> &b,
                                                         gsize distinct)
{
    std::vector<guint8> count_a(distinct, 0), count_b(distinct, 0);
    std::vector<gint> where_b(distinct, 0);
    for (gint32 id : a)
        count_a[static_cast<gsize>(id)] = static_cast<guint8>(std::min(count_a[static_cast<gsize>(id)] + 1, 2));
    for (gsize j = 0; j < b.size(); j++) {
        const gsize id = static_cast<gsize>(b[j]);
        count_b[id] = static_cast<guint8>(std::min(count_b[id] + 1, 2));
        where_b[id] = static_cast<gint>(j);
    }
    std::vector<std::pair<gint, gint>> candidates;
    for (gsize i = 0; i < a.size(); i++) {
        const gsize id = static_cast<gsize>(a[i]);
        if (count_a[id] == 1 && count_b[id] == 1)
            candidates.emplace_back(static_cast<gint>(i), where_b[id]);
    }

    // tails[k]: the candidate ending the best increasing run of length k + 1 found so far.
    std::vector<gint> tails, previous(candidates.size(), -1);
    for (gsize c = 0; c < candidates.size(); c++) {
        const gint y = candidates[c].second;
        auto at = std::lower_bound(tails.begin(), tails.end(), y, [&](gint t, gint value) {
            return candidates[static_cast<gsize>(t)].second < value;
        });
        if (at != tails.begin())
            previous[c] = *(at - 1);
        if (at == tails.end())
            tails.push_back(static_cast<gint>(c));
        else
            *at = static_cast<gint>(c);
    }
    std::vector<std::pair<gint, gint>> run(tails.size());
    for (gint c = tails.empty() ? -1 : tails.back(), k = static_cast<gint>(tails.size()) - 1; c >= 0;
         c = previous[static_cast<gsize>(c)], k--)
        run[static_cast<gsize>(k)] = candidates[static_cast<gsize>(c)];
    return run;
}

bool Search::run(gsize distinct)
{
    const gint n = static_cast<gint>(a_.size());
    const gint m = static_cast<gint>(b_.size());
    gint a0 = 0, b0 = 0;
    for (const auto &[x, y] : unique_anchors(a_, b_, distinct)) {
        if (!region(a0, x, b0, y))
            return false;
        a0 = x + 1;
        b0 = y + 1;
    }
    return region(a0, n, b0, m);
}

/* The changes between a[a0, a1) and b[b0, b1), appended in order. */
bool Search::region(gint a0, gint a1, gint b0, gint b1)
{
    while (a0 < a1 && b0 < b1 && a_[static_cast<gsize>(a0)] == b_[static_cast<gsize>(b0)])
        a0++, b0++;
    while (a0 < a1 && b0 < b1 && a_[static_cast<gsize>(a1 - 1)] == b_[static_cast<gsize>(b1 - 1)])
        a1--, b1--;
    if (a0 == a1 || b0 == b1) {
        if (a0 < a1 || b0 < b1)
            emit(a0, a1 - a0, b0, b1 - b0);
        return true;
    }
    gint x, y;
    if (!middle_snake(a0, a1 - a0, b0, b1 - b0, &x, &y))
        return false;
    return region(a0, a0 + x, b0, b0 + y) && region(a0 + x, a1, b0 + y, b1);
}

/* Myers' search from both corners of the edit graph of a[a0, a0 + n) and b[b0, b0 + m) at once,
   until the two fronts meet; the meeting point lies on a shortest edit path, with half of the
   edits on either side of it. The caller has trimmed equal first and last lines, so n, m > 0 and
   the path has at least two edits, and the point is never a corner.
   forward_[k] is the furthest x reached on diagonal k = x - y from (0, 0); backward_[k] the
   furthest distance u = n - x reached on diagonal k = u - v from (n, m). */
bool Search::middle_snake(gint a0, gint n, gint b0, gint m, gint *split_x, gint *split_y)
{
    const gint32 *a = a_.data() + a0;
    const gint32 *b = b_.data() + b0;
    const gint delta = n - m;
    const bool odd = (delta & 1) != 0;
    const gint d_max = (n + m + 1) / 2;
    const gint offset = d_max + 1;
    const gsize size = static_cast<gsize>(2 * offset + 1);
    if (forward_.size() < size) {
        forward_.resize(size);
        backward_.resize(size);
    }
    gint *vf = forward_.data() + offset;
    gint *vb = backward_.data() + offset;
    vf[1] = 0;
    vb[1] = 0;
    for (gint d = 0; d <= d_max; d++) {
        for (gint k = -d; k <= d; k += 2) {
            gint x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
            gint y = x - k;
            const gint x_start = x;
            while (x < n && y < m && a[x] == b[y])
                x++, y++;
            work_.steps += 1 + (x - x_start);
            vf[k] = x;
            // The backward front's diagonal through this one, reached with d - 1 edits.
            const gint c = delta - k;
            if (odd && c >= -(d - 1) && c <= d - 1 && x + vb[c] >= n) {
                *split_x = x;
                *split_y = y;
                return true;
            }
        }
        for (gint k = -d; k <= d; k += 2) {
            gint u = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
            gint v = u - k;
            const gint u_start = u;
            while (u < n && v < m && a[n - 1 - u] == b[m - 1 - v])
                u++, v++;
            work_.steps += 1 + (u - u_start);
            vb[k] = u;
            const gint c = delta - k;
            if (!odd && c >= -d && c <= d && vf[c] + u >= n) {
                *split_x = n - u;
                *split_y = m - v;
                return true;
            }
        }
        if (work_.exhausted())
            return false;
    }
    /* Unreachable: the fronts meet by d_max. Reporting the whole region as replaced keeps the
       answer right should that ever be wrong. */
    *split_x = n;
    *split_y = 0;
    return true;
}

} // namespace

gboolean velto_diff_lines(std::string_view before, std::string_view after,
                          std::vector<VeltoLineChange> *changes)
{
    changes->clear();
    // Line numbers, and the search's diagonals, which span both texts, are gint.
    if (before.size() > static_cast<gsize>(G_MAXINT) - after.size())
        return FALSE;

    // The common head, cut back to the end of its last whole line.
    gsize head = common_head(before.data(), after.data(), std::min(before.size(), after.size()));
    while (head > 0 && before[head - 1] != '\n')
        head--;
    const gint head_lines = count_newlines(before.data(), head);
    before.remove_prefix(head);
    after.remove_prefix(head);

    /* The common tail, cut forward to the start of its first whole line: that is where it starts
       when it starts a line on both sides, or else just after its first '\n'. */
    gsize tail = common_tail(before.data() + before.size(), after.data() + after.size(),
                             std::min(before.size(), after.size()));
    const auto starts_line = [tail](std::string_view text) {
        return text.size() == tail || text[text.size() - tail - 1] == '\n';
    };
    if (tail > 0 && !(starts_line(before) && starts_line(after))) {
        const std::string_view common = before.substr(before.size() - tail);
        const gsize nl = common.find('\n');
        tail = nl == std::string_view::npos ? 0 : tail - (nl + 1);
    }
    before.remove_suffix(tail);
    after.remove_suffix(tail);
    if (before.empty() && after.empty())
        return TRUE;

    LineNumbering numbering(count_lines_upper_bound(before) + count_lines_upper_bound(after));
    std::vector<gint32> a, b;
    numbering.number_lines(before, &a);
    numbering.number_lines(after, &b);
    Search search(a, b, changes);
    if (!search.run(numbering.distinct())) {
        changes->clear();
        return FALSE;
    }
    for (VeltoLineChange &change : *changes) {
        change.old_first += head_lines;
        change.new_first += head_lines;
    }
    return TRUE;
}
