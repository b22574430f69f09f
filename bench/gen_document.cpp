// SPDX-License-Identifier: GPL-3.0-or-later
// gen_document SIZE_BYTES [SEED] [VARIANT] > file.md
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "docgen.h"

static bool parse_number(const char *text, unsigned long long *out)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

int main(int argc, char **argv)
{
    unsigned long long size = 0, seed = 1;
    docgen::Options options;
    bool ok = argc >= 2 && argc <= 4 && parse_number(argv[1], &size);
    if (ok && argc >= 3)
        ok = parse_number(argv[2], &seed);
    if (ok && argc >= 4)
        ok = docgen::parse_variant(argv[3], &options.variant);
    if (!ok) {
        std::fprintf(stderr, "usage: %s SIZE_BYTES [SEED] [mixed|table-heavy|image-heavy|"
                             "deeply-nested|code-heavy]\n", argv[0]);
        return 2;
    }
    options.size_bytes = size;
    options.seed = seed;
    std::string text = docgen::generate(options);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("gen_document");
        return 1;
    }
    return 0;
}
