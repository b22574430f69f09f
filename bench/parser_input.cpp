// SPDX-License-Identifier: GPL-3.0-or-later
#include "parser_input.h"

#include <gtk/gtk.h>

#include "markdown-private.h"

namespace bench {
namespace {

// The renderer hands its own context to the parse function, so the capture has to live here.
ParserInput *capturing;

// Takes the place of md_parse in the render pass: it copies its input and returns 0, md_parse's
// success value, without running any callback.
int capture(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser, void *)
{
    capturing->text.assign(text, size);
    capturing->parser = *parser;
    return 0;
}

} // namespace

// Not reentrant, as the shared pointer is set only around the render call. If capture is not
// called, the result keeps its empty text.
ParserInput renderer_parser_input(const std::string &doc)
{
    ParserInput input{};
    GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
    capturing = &input;
    markdown_apply_tags_with_parser(buffer, doc.c_str(), capture);
    capturing = nullptr;
    g_object_unref(buffer);
    return input;
}

int parse(const ParserInput &input, const ParserCallbacks &callbacks, void *user_data)
{
    // Changing a copy leaves input reusable and keeps the renderer's flags, while user_data
    // reaches only the caller's callbacks.
    MD_PARSER parser = input.parser;
    parser.enter_block = callbacks.enter_block;
    parser.leave_block = callbacks.leave_block;
    parser.enter_span = callbacks.enter_span;
    parser.leave_span = callbacks.leave_span;
    parser.text = callbacks.text;
    return md_parse(input.text.data(), static_cast<MD_SIZE>(input.text.size()), &parser,
                    user_data);
}

} // namespace bench
