// SPDX-License-Identifier: GPL-3.0-or-later
// gen_document SIZE_BYTES [SEED] [VARIANT] > file.md
// gen_document --links COUNT [SEED] > file.md
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "docgen.h"

static bool parse_number(const char *text, unsigned long long *out)
{
    // strtoull by itself skips leading spaces and takes a sign, turning "-1" into ULLONG_MAX, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    // Overflow is reported through errno, which strtoull does not reset on success, so a stale
    // value would reject a good number.
    errno = 0;
    *out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

int main(int argc, char **argv)
{
    unsigned long long size = 0, seed = 1;
    docgen::Options options;
    const bool links = argc >= 2 && std::strcmp(argv[1], "--links") == 0;
    const int first = links ? 2 : 1;
    // Without --links argc may be 2 to 4; with it first is 2 and argc must be 3 or 4, since no
    // variant is taken.
    bool ok = argc >= first + 1 && argc <= first + (links ? 2 : 3) && parse_number(argv[first], &size);
    if (ok && argc >= first + 2)
        ok = parse_number(argv[first + 1], &seed);
    if (ok && argc >= first + 3)
        ok = docgen::parse_variant(argv[first + 2], &options.variant);
    // The count is cast to unsigned below, so a larger one is refused here instead of wrapping.
    if (!ok || (links && size > UINT_MAX)) {
        std::fprintf(stderr, "usage: %s SIZE_BYTES [SEED] [mixed|table-heavy|image-heavy|"
                             "deeply-nested|code-heavy|prose]\n"
                             "       %s --links COUNT [SEED]\n", argv[0], argv[0]);
        return 2;
    }
    options.size_bytes = size;
    options.seed = seed;
    std::string text = links ? docgen::link_list(static_cast<unsigned>(size), seed)
                             : docgen::generate(options);
    // The flush brings out write errors that buffering would hide until exit.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("gen_document");
        return 1;
    }
    return 0;
}
