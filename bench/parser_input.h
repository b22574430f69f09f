// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// md4c run over a document exactly as the renderer runs it, with callbacks of one's own: the
// normalised text and the renderer's parser settings are taken from a render pass itself, so
// neither can drift from what the renderer does.
#include <string>

#include <md4c.h>

namespace bench {

struct ParserInput {
    std::string text;  // the normalised source the renderer hands to md4c
    MD_PARSER parser;  // the renderer's parser record, callbacks included
};

ParserInput renderer_parser_input(const std::string &doc);

struct ParserCallbacks {
    int (*enter_block)(MD_BLOCKTYPE type, void *detail, void *user_data);
    int (*leave_block)(MD_BLOCKTYPE type, void *detail, void *user_data);
    int (*enter_span)(MD_SPANTYPE type, void *detail, void *user_data);
    int (*leave_span)(MD_SPANTYPE type, void *detail, void *user_data);
    int (*text)(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *user_data);
};

// md_parse over `input.text` with the renderer's flags and these callbacks.
int parse(const ParserInput &input, const ParserCallbacks &callbacks, void *user_data);

} // namespace bench
