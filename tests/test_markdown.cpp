// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_dump.h"
#include "config.h"
#include "markdown-private.h"
#include "markdown.h"
#include "support.h"

namespace {

using orvane_test::dump_buffer;

// One input and the result expected for it. Both are C strings, so a case cannot hold a NUL
// character; the NUL test further down goes through a parser of its own for that.
struct StringCase {
    const char *in;
    const char *out;
};

/* For the string functions that also take NULL and give "" for it. */
void expect_mapping(gchar *(*map)(const gchar *), std::initializer_list<StringCase> cases)
{
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.in);
        // The mapping hands over a newly allocated string, which g_autofree releases at the end of
        // each round. The call with a null pointer below has to give an allocated empty string
        // too, not a literal, since it is freed the same way.
        g_autofree gchar *out = map(c.in);
        EXPECT_STREQ(out, c.out);
    }
    g_autofree gchar *from_null = map(nullptr);
    EXPECT_STREQ(from_null, "");
}

// Fixture whose tests render into one buffer that TaggedBuffer provides. A test may render many
// times in a row, so the helpers here also exercise how a render clears what the last one left:
// text, marks, anchors and link tags.
class Renderer : public orvane_test::TaggedBuffer {
protected:
    void SetUp() override
    {
        TaggedBuffer::SetUp();
        // Taken after the base class has set up the buffer and before anything is rendered. A test
        // can then read the tags a render added as tag_count(buffer) - base_tags; TagVocabulary
        // pins the starting figure at 21.
        base_tags = tag_count(buffer);
    }

    static gint tag_count(GtkTextBuffer *b)
    {
        return gtk_text_tag_table_get_size(gtk_text_buffer_get_tag_table(b));
    }

    // Returns the dump of the whole buffer, not just of what this call added, so anything that
    // survives from an earlier render makes the comparison fail.
    std::string render(const char *source)
    {
        markdown_apply_tags(buffer, source);
        return dump_buffer(buffer);
    }

    std::string text() { return orvane_test::buffer_text(buffer); }

    void expect_rendered_texts(std::initializer_list<StringCase> cases)
    {
        // The cases share the buffer without a reset in between, so the order matters when one
        // fails: text left over from the case before would show up in this one.
        for (const StringCase &c : cases) {
            SCOPED_TRACE(c.in);
            markdown_apply_tags(buffer, c.in);
            EXPECT_EQ(text(), c.out);
        }
    }

    // Gives null when the character at offset is no anchor. The pointer is borrowed from the
    // buffer; a test that needs it beyond the next render takes a reference of its own, as
    // TablesAreRebuiltOnEveryRender does.
    GtkTextChildAnchor *anchor_at(gint offset)
    {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        return gtk_text_iter_get_child_anchor(&at);
    }

    gint base_tags = 0;
};

// A document and the exact dump it must give. Offsets count characters and ranges exclude their
// end: in "Intro\n\nKept\n" the heading starts after 5 letters and 2 line breaks, hence [7,12)
// with its own line break, and a mark @7. An image or table takes one character, shown as ◆, so
// the hidden text of a table at 0 starts at 1. A list layout tag is named by list level, quote
// depth and marker width with its space: "10. " at the top level is list_layout_1_0_4.
struct Golden {
    const char *name;
    const char *source;
    const char *dump;
};

/* Whole-buffer pictures of small documents: text, every tag run, mark and anchor. */
const Golden kGoldens[] = {
    {"first-level heading", "# Title",
     R"d(text "Title\n"
tag h1 [0,6) "Title\n"
mark orvane-anchor-title @0
)d"},
    {"paragraph then heading", "Intro\n\n# Kept\n",
     R"d(text "Intro\n\nKept\n"
tag h1 [7,12) "Kept\n"
mark orvane-anchor-kept @7
)d"},
    {"level four is h3, hash without space is h1", "#### Four\n\n#Tight",
     R"d(text "Four\n\nTight\n"
tag h3 [0,5) "Four\n"
tag h1 [6,12) "Tight\n"
mark orvane-anchor-four @0
mark orvane-anchor-tight @6
)d"},
    {"setext heading over two lines", "Two\nlines\n===",
     R"d(text "Two\nlines\n"
tag h1 [0,10) "Two\nlines\n"
mark orvane-anchor-two-lines @0
)d"},
    {"references stay literal in code", "`&copy; &#169;`\n\n```\n&amp; &#x2014;\n```\n",
     R"d(text "&copy; &#169;\n\n&amp; &#x2014;\n"
tag code [0,13) "&copy; &#169;"
tag code_block [15,30) "&amp; &#x2014;\n"
)d"},
    {"indented code block", "    &copy; &#169;\n",
     R"d(text "&copy; &#169;\n"
tag code_block [0,14) "&copy; &#169;\n"
)d"},
    {"rule alone", "---",
     R"d(text "──────\n\n"
tag hrule [0,6) "──────"
)d"},
    {"paragraph, rule, paragraph", "p1\n\n---\n\np2",
     R"d(text "p1\n\n──────\n\np2"
tag hrule [4,10) "──────"
)d"},
    {"quote with two paragraphs", "> a\n>\n> b\n",
     R"d(text "a\n\nb"
tag quote [0,4) "a\n\nb"
)d"},
    {"html block is literal", "<div>\n<b>x</b>\n</div>\n",
     R"d(text "<div>\n<b>x</b>\n</div>\n"
)d"},
    {"dashes under text are a rule", "line\n---\n",
     R"d(text "line\n\n──────\n\n"
tag hrule [6,12) "──────"
)d"},
    {"two dashes under text make h2", "line\n--\n",
     R"d(text "line\n"
tag h2 [0,5) "line\n"
mark orvane-anchor-line @0
)d"},
    {"equals under text make h1", "line\n===\n",
     R"d(text "line\n"
tag h1 [0,5) "line\n"
mark orvane-anchor-line @0
)d"},
    {"fence of four backticks keeps dashes, shorter and other fences", "````\ntext\n---\n```\n~~~\n````\nafter\n---\n",
     R"d(text "text\n---\n```\n~~~\n\nafter\n\n──────\n\n"
tag code_block [0,17) "text\n---\n```\n~~~\n"
tag hrule [25,31) "──────"
)d"},
    {"task items", "- [x] Done\n- [ ] Open\n- [X] Also done\n- Plain\n",
     R"d(text "☑ Done\n☐ Open\n☑ Also done\n• Plain\n"
tag list_bullet [0,1) "☑"
tag list_layout_1_0_2 [0,34) "☑ Done\n☐ Open\n☑ Also done\n• Plain\n"
tag list_bullet [7,8) "☐"
tag list_bullet [14,15) "☑"
tag list_bullet [26,27) "•"
)d"},
    {"nested task items", "- [ ] Parent\n  - [x] Child\n  - Plain child\n- [x] Last\n",
     R"d(text "☐ Parent\n☑ Child\n• Plain child\n☑ Last\n"
tag list_bullet [0,1) "☐"
tag list_layout_1_0_2 [0,38) "☐ Parent\n☑ Child\n• Plain child\n☑ Last\n"
tag list_bullet [9,10) "☑"
tag list_layout_2_0_2 [9,31) "☑ Child\n• Plain child\n"
tag list_bullet [17,18) "•"
tag list_bullet [31,32) "☑"
)d"},
    {"ordered items with tasks skip numbers", "9. [ ] Open\n10. Plain\n11. [X] Done\n12. Last\n",
     R"d(text "☐ Open\n10. Plain\n☑ Done\n12. Last\n"
tag list_bullet [0,1) "☐"
tag list_layout_1_0_2 [0,7) "☐ Open\n"
tag list_bullet [7,10) "10."
tag list_layout_1_0_4 [7,17) "10. Plain\n"
tag list_bullet [17,18) "☑"
tag list_layout_1_0_2 [17,24) "☑ Done\n"
tag list_bullet [24,27) "12."
tag list_layout_1_0_4 [24,33) "12. Last\n"
)d"},
    {"continuation line of a task", "- [ ] Task\n  continuation\n",
     R"d(text "☐ Task\ncontinuation\n"
tag list_bullet [0,1) "☐"
tag list_layout_1_0_2 [0,20) "☐ Task\ncontinuation\n"
)d"},
    {"ordered list from zero counts from one", "0. a\n1. b\n",
     R"d(text "1. a\n2. b\n"
tag list_bullet [0,2) "1."
tag list_layout_1_0_3 [0,10) "1. a\n2. b\n"
tag list_bullet [5,7) "2."
)d"},
    {"ordered list from three", "3. a\n4. b\n",
     R"d(text "3. a\n4. b\n"
tag list_bullet [0,2) "3."
tag list_layout_1_0_3 [0,10) "3. a\n4. b\n"
tag list_bullet [5,7) "4."
)d"},
    {"ordered list from 999999999", "999999999. x\n",
     R"d(text "999999999. x\n"
tag list_bullet [0,10) "999999999."
tag list_layout_1_0_11 [0,13) "999999999. x\n"
)d"},
    {"loose item's second paragraph follows on the next line", "- a\n\n  second\n- b\n",
     R"d(text "• a\nsecond\n• b\n"
tag list_bullet [0,1) "•"
tag list_layout_1_0_2 [0,15) "• a\nsecond\n• b\n"
tag list_bullet [11,12) "•"
)d"},
    {"list inside a quote", "> - q\n",
     R"d(text "• q\n"
tag list_bullet [0,1) "•"
tag list_layout_1_1_2 [0,4) "• q\n"
tag quote [0,4) "• q\n"
)d"},
    {"nested emphasis, strike-through, code span", "**outer *inner* outer** ~~gone~~ `code`",
     R"d(text "outer inner outer gone code"
tag bold [0,17) "outer inner outer"
tag italic [6,11) "inner"
tag strike [18,22) "gone"
tag code [23,27) "code"
)d"},
    /* md4c leaves the strike-through open when the bare URL inside takes its closing "~~": it
     * ends with its block, which keeps its own tags. */
    {"strike-through whose URL takes its closing", "~~a http://x.y/~~b~~",
     R"d(text "a http://x.y/~~b~~"
tag strike [0,18) "a http://x.y/~~b~~"
link http://x.y/~~b [2,16) "http://x.y/~~b"
tag link [2,16) "http://x.y/~~b"
)d"},
    {"the same in a heading", "# ~~a http://x.y/~~b~~\n\nafter",
     R"d(text "a http://x.y/~~b~~\n\nafter"
tag h1 [0,19) "a http://x.y/~~b~~\n"
tag strike [0,18) "a http://x.y/~~b~~"
link http://x.y/~~b [2,16) "http://x.y/~~b"
tag link [2,16) "http://x.y/~~b"
mark orvane-anchor-a-httpxyb @0
)d"},
    {"the same in a quote", "> ~~a http://x.y/~~b~~\n\nafter",
     R"d(text "a http://x.y/~~b~~\n\nafter"
tag quote [0,18) "a http://x.y/~~b~~"
tag strike [0,18) "a http://x.y/~~b~~"
link http://x.y/~~b [2,16) "http://x.y/~~b"
tag link [2,16) "http://x.y/~~b"
)d"},
    {"the same in a list item", "- ~~a http://x.y/~~b~~\n- b",
     R"d(text "• a http://x.y/~~b~~\n• b\n"
tag list_bullet [0,1) "•"
tag list_layout_1_0_2 [0,25) "• a http://x.y/~~b~~\n• b\n"
tag strike [2,20) "a http://x.y/~~b~~"
link http://x.y/~~b [4,18) "http://x.y/~~b"
tag link [4,18) "http://x.y/~~b"
tag list_bullet [21,22) "•"
)d"},
    {"two links, each with its own tag", "Hello [x](http://a.b) and [y](#two)",
     R"d(text "Hello x and y"
link http://a.b [6,7) "x"
tag link [6,7) "x"
link #two [12,13) "y"
tag link [12,13) "y"
)d"},
    {"references in link text and destination", "[A &amp; B](http://x/?a=1&amp;b=2&#35;frag)",
     R"d(text "A & B"
link http://x/?a=1&b=2#frag [0,5) "A & B"
tag link [0,5) "A & B"
)d"},
    {"link inside a heading stays a heading", "# See [here](#x)",
     R"d(text "See here\n"
tag h1 [0,9) "See here\n"
link #x [4,8) "here"
tag link [4,8) "here"
mark orvane-anchor-see-here @0
)d"},
    {"escaped and referenced syntax is no syntax", "&amp;copy; &#38;copy; \\&copy; &#42;literal&#42;",
     R"d(text "&copy; &copy; &copy; *literal*"
)d"},
    {"soft break stays a line break", "a\nb",
     R"d(text "a\nb"
)d"},
    {"heading of symbols gets no mark and no number", "# !!! ***\n\n# A\n\n# A",
     R"d(text "!!! ***\n\nA\n\nA\n"
tag h1 [0,8) "!!! ***\n"
tag h1 [9,11) "A\n"
tag h1 [12,14) "A\n"
mark orvane-anchor-a @9
mark orvane-anchor-a-1 @12
)d"},
    {"numbered name taken again moves the mark", "# A\n\n# A\n\n# A 1",
     R"d(text "A\n\nA\n\nA 1\n"
tag h1 [0,2) "A\n"
tag h1 [3,5) "A\n"
tag h1 [6,10) "A 1\n"
mark orvane-anchor-a @0
mark orvane-anchor-a-1 @6
)d"},
    {"escapes that decode to no UTF-8 slug the raw text", "# Caf%C3 %FF",
     R"d(text "Caf%C3 %FF\n"
tag h1 [0,11) "Caf%C3 %FF\n"
mark orvane-anchor-cafc3-ff @0
)d"},
    {"image with references", "![A &amp; B](images/a&amp;b.png)",
     R"d(text "◆\n"
image @0 src="images/a&b.png" alt="A & B"
)d"},
    {"escaped ampersand in an image source", "![A](images/a\\&amp;b.png)",
     R"d(text "◆\n"
image @0 src="images/a&amp;b.png" alt="A"
)d"},
    {"image between text ends its line", "text ![](x.png) more",
     R"d(text "text ◆\n more"
image @5 src="x.png" alt=""
)d"},
    {"image without source leaves no trace", "before ![alt]() after",
     R"d(text "before  after"
)d"},
    {"image in a heading", "# Head ![img](h.png) tail",
     R"d(text "Head ◆\n tail\n"
tag h1 [0,5) "Head "
tag h1 [6,13) "\n tail\n"
mark orvane-anchor-head-tail @0
image @5 src="h.png" alt="img"
)d"},
    {"image in a link", "[link ![i](p.png) end](u)",
     R"d(text "link ◆\n end"
link u [0,5) "link "
tag link [0,5) "link "
link u [6,11) "\n end"
tag link [6,11) "\n end"
image @5 src="p.png" alt="i"
)d"},
    {"table cell with references", "# Tom &amp; Jerry\n\n| Header |\n| --- |\n| &copy; &amp; &lt;b&gt; &NotEqualTilde; |\n",
     R"d(text "Tom & Jerry\n\n◆Header © & <b> ≂̸\n\n"
tag h1 [0,12) "Tom & Jerry\n"
tag invisible [14,31) "Header © & <b> ≂̸"
mark orvane-anchor-tom-jerry @0
table @13 cols=1 align=D
  row 0 head: "Header"
  row 1: "© &amp; &lt;b&gt; ≂̸"
  index [14,31) (0,0)[14,20) (1,0)[21,31)
)d"},
    {"two by two table", "| a | b |\n|---|---|\n| c | d |\n",
     R"d(text "◆a b c d\n\n"
tag invisible [1,8) "a b c d"
table @0 cols=2 align=DD
  row 0 head: "a" | "b"
  row 1: "c" | "d"
  index [1,8) (0,0)[1,2) (0,1)[3,4) (1,0)[5,6) (1,1)[7,8)
)d"},
    {"alignments, empty cell, short and long rows", "| a | b | c |\n|:-:|--:|:--|\n| x |  | z |\n| short |\n| 1 | 2 | 3 | 4 |\n",
     R"d(text "◆a b c x  z short   1 2 3\n\n"
tag invisible [1,25) "a b c x  z short   1 2 3"
table @0 cols=3 align=CRL
  row 0 head: "a" | "b" | "c"
  row 1: "x" | "" | "z"
  row 2: "short" | "" | ""
  row 3: "1" | "2" | "3"
  index [1,25) (0,0)[1,2) (0,1)[3,4) (0,2)[5,6) (1,0)[7,8) (1,2)[10,11) (2,0)[12,17) (3,0)[20,21) (3,1)[22,23) (3,2)[24,25)
)d"},
    {"markup-like cells and an image in a cell", "| <b> | ]]> |\n|---|---|\n| &amp;lt; | ![alt](p.png) |",
     R"d(text "◆<b> ]]> &lt; alt\n\n"
tag invisible [1,17) "<b> ]]> &lt; alt"
table @0 cols=2 align=DD
  row 0 head: "&lt;b&gt;" | "]]&gt;"
  row 1: "&amp;lt;" | "alt"
  index [1,17) (0,0)[1,4) (0,1)[5,8) (1,0)[9,13) (1,1)[14,17)
)d"},
    {"spans in a cell become markup, the table skips the item's tag", "- item\n\n  | a |\n  |---|\n  | *b* [l](x) `c` ~~d~~ |\n\nafter",
     R"d(text "• item\n\n◆a b l c d\n\nafter"
tag list_bullet [0,1) "•"
tag list_layout_1_0_2 [0,8) "• item\n\n"
tag invisible [9,18) "a b l c d"
tag list_layout_1_0_2 [18,20) "\n\n"
table @8 cols=1 align=D
  row 0 head: "a"
  row 1: "<i>b</i> <u>l</u> <span font_family='monospace'>c</span> <s>d</s>"
  index [9,18) (0,0)[9,10) (1,0)[11,18)
)d"},
    {"a carriage return in a cell is searched as the line break its label shows", "| a |\n|---|\n| x&#13;y |\n| p&#13;&#10;q |\n",
     R"d(text "◆a x\ny p\nq\n\n"
tag invisible [1,10) "a x\ny p\nq"
table @0 cols=1 align=D
  row 0 head: "a"
  row 1: "x\ry"
  row 2: "p\r\nq"
  index [1,10) (0,0)[1,2) (1,0)[3,6) (2,0)[7,10)
)d"},
    {"table without any text has no search index", "| |\n|---|\n",
     R"d(text "◆\n\n"
table @0 cols=1 align=D
  row 0 head: ""
  no index
)d"},
    {"empty cells still take their space", "| |\n|---|\n| |\n",
     R"d(text "◆ \n\n"
tag invisible [1,2) " "
table @0 cols=1 align=D
  row 0 head: ""
  row 1: ""
  index [1,2)
)d"},
    {"unknown or missing language is not highlighted", "```\nint x;\n```\n\n```nolang\nint y;\n```",
     R"d(text "int x;\n\nint y;\n"
tag code_block [0,7) "int x;\n"
tag code_block [8,15) "int y;\n"
)d"},
    {"keyword after non-ASCII text and on the third line", "```c\n/* é */ int a;\nb;\nreturn c;\n```",
     R"d(text "/* é */ int a;\nb;\nreturn c;\n"
tag code_block [0,28) "/* é */ int a;\nb;\nreturn c;\n"
tag code_kw_c [8,11) "int"
tag code_kw_a [18,24) "return"
)d"},
    {"open block comment does not reach the next block", "```c\nint x; /* open\n```\n\n```c\nint y;\n```\n",
     R"d(text "int x; /* open\n\nint y;\n"
tag code_block [0,15) "int x; /* open\n"
tag code_kw_c [0,3) "int"
tag code_block [16,23) "int y;\n"
tag code_kw_c [16,19) "int"
)d"},
    {"open triple quote does not reach the next block, info word after the language", "```python extra\ns = \"\"\"open\n```\n\n```python\nreturn 2\n```",
     R"d(text "s = \"\"\"open\n\nreturn 2\n"
tag code_block [0,12) "s = \"\"\"open\n"
tag code_literal [4,11) "\"\"\"open"
tag code_block [13,22) "return 2\n"
tag code_kw_a [13,19) "return"
tag code_literal [20,21) "2"
)d"},
    {"alert: the marker line becomes the kind's title", "> [!NOTE]\n> Read *this*.\n",
     R"d(text "Note\nRead this."
tag alert_note [0,15) "Note\nRead this."
tag alert_note_title [0,4) "Note"
tag quote [0,15) "Note\nRead this."
tag italic [10,14) "this"
)d"},
    {"alert markers match in any case, the title alone", "> [!caution]  \n\n> [!Tip]\n",
     R"d(text "Caution\n\nTip\n"
tag alert_caution [0,8) "Caution\n"
tag alert_caution_title [0,7) "Caution"
tag quote [0,8) "Caution\n"
tag alert_tip [9,13) "Tip\n"
tag alert_tip_title [9,12) "Tip"
tag quote [9,13) "Tip\n"
)d"},
    {"not alerts: a marker with more on its line, unknown, in a span, later in the quote",
     "> [!NOTE] more\n\n> [!NOPE]\n> x\n\n> *[!TIP]*\n\n> a\n>\n> [!WARNING]\n",
     R"d(text "[!NOTE] more\n\n[!NOPE]\nx\n\n[!TIP]\n\na\n\n[!WARNING]"
tag quote [0,12) "[!NOTE] more"
tag quote [14,23) "[!NOPE]\nx"
tag italic [25,31) "[!TIP]"
tag quote [25,31) "[!TIP]"
tag quote [33,46) "a\n\n[!WARNING]"
)d"},
    {"an alert nested in a quote and in a list",
     "> > [!IMPORTANT]\n> > deep\n\n- > [!WARNING]\n  > item\n",
     R"d(text "Important\ndeep\n\n• \n\nWarning\nitem\n"
tag alert_important [0,14) "Important\ndeep"
tag alert_important_title [0,9) "Important"
tag quote [0,14) "Important\ndeep"
tag list_bullet [16,17) "•"
tag list_layout_1_0_2 [16,33) "• \n\nWarning\nitem\n"
tag alert_warning [20,32) "Warning\nitem"
tag alert_warning_title [20,27) "Warning"
tag quote [20,32) "Warning\nitem"
)d"},
    {"YAML front matter is a table of its keys; the rest renders as from its first line",
     "---\n# a comment\ntitle: \"Tour\"\ntags:\n  - one\n  - two\nempty:\n---\n# Body\n",
     R"d(text "◆title Tour tags - one\n- two empty \n\nBody\n"
tag invisible [1,35) "title Tour tags - one\n- two empty "
tag h1 [37,42) "Body\n"
mark orvane-anchor-body @37
table @0 cols=2 align=LL
  row 0: "<b>title</b>" | "Tour"
  row 1: "<b>tags</b>" | "- one\n- two"
  row 2: "<b>empty</b>" | ""
  index [1,35) (0,0)[1,6) (0,1)[7,11) (1,0)[12,16) (1,1)[17,28) (2,0)[29,34)
)d"},
    {"TOML front matter, its tables' keys named with them",
     "+++\nname = 'x'\n[server]\nport = 80\n+++\nText\n",
     R"d(text "◆name x server.port 80\n\nText"
tag invisible [1,22) "name x server.port 80"
table @0 cols=2 align=LL
  row 0: "<b>name</b>" | "x"
  row 1: "<b>server.port</b>" | "80"
  index [1,22) (0,0)[1,5) (0,1)[6,7) (1,0)[8,19) (1,1)[20,22)
)d"},
    {"a long value is cut, and a block closed by dots",
     "---\nk: vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"
     "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\n...\n",
     R"d(text "◆k vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv…\n\n"
tag invisible [1,83) "k vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv…"
table @0 cols=2 align=LL
  row 0: "<b>k</b>" | "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv…"
  index [1,83) (0,0)[1,2) (0,1)[3,83)
)d"},
    {"not front matter: text between rules, no closing line, not on the first line",
     "---\nFoo\n---\n\n---\nkey: value\n\nx\n---\ntitle: y\n---\n",
     R"d(text "──────\n\nFoo\n\n──────\n\n──────\n\nkey: value\n\nx\n\n──────\n\ntitle: y\n\n──────\n\n"
tag hrule [0,6) "──────"
tag hrule [13,19) "──────"
tag hrule [21,27) "──────"
tag hrule [44,50) "──────"
tag hrule [62,68) "──────"
)d"},
    {"footnotes: numbered by first reference, listed under a rule, each linking back",
     "A[^b] and B[^a], A again[^b].\n\n[^a]: Note *a*.\n[^b]: Note b,\n    continued.\n",
     R"d(text "A1 and B2, A again1.\n\n──────\n\n1. Note b,\ncontinued. ↩\n\n2. Note a. ↩\n"
link #fn-1 [1,2) "1"
tag footnote_ref [1,2) "1"
tag link [1,2) "1"
link #fn-2 [8,9) "2"
tag footnote_ref [8,9) "2"
tag link [8,9) "2"
link #fn-1 [18,19) "1"
tag footnote_ref [18,19) "1"
tag link [18,19) "1"
tag hrule [22,28) "──────"
tag list_bullet [30,32) "1."
tag list_layout_1_0_3 [30,54) "1. Note b,\ncontinued. ↩\n"
link #fnref-1 [52,53) "↩"
tag link [52,53) "↩"
tag list_bullet [55,57) "2."
tag list_layout_1_0_3 [55,68) "2. Note a. ↩\n"
tag italic [63,64) "a"
link #fnref-2 [66,67) "↩"
tag link [66,67) "↩"
mark orvane-note-fnref-1 @1
mark orvane-note-fnref-2 @8
mark orvane-note-fn-1 @30
mark orvane-note-fn-2 @55
)d"},
    {"footnotes: undefined stays literal, unreferenced is listed, code keeps its text",
     "x[^none] `[^a]` Wow![^a]\n\n```\n[^a]\n```\n\n[^a]: A.\n\n[^lone]: Alone.\n",
     R"d(text "x[^none] [^a] Wow!1\n\n[^a]\n\n──────\n\n1. A. ↩\n\n2. Alone.\n"
tag code [9,13) "[^a]"
link #fn-1 [18,19) "1"
tag footnote_ref [18,19) "1"
tag link [18,19) "1"
tag code_block [21,26) "[^a]\n"
tag hrule [27,33) "──────"
tag list_bullet [35,37) "1."
tag list_layout_1_0_3 [35,43) "1. A. ↩\n"
link #fnref-1 [41,42) "↩"
tag link [41,42) "↩"
tag list_bullet [44,46) "2."
tag list_layout_1_0_3 [44,54) "2. Alone.\n"
mark orvane-note-fnref-1 @18
mark orvane-note-fn-1 @35
mark orvane-note-fn-2 @44
)d"},
};

/* The view renders in steps, with its parse on a thread of its own: each step here has no time
 * at all, so every piece of every phase is a step of its own. */
std::string render_in_steps(const std::string &source)
{
    // A buffer of its own, with the named tags but no earlier render behind it, so the stepped
    // result owes nothing to leftovers.
    GtkTextBuffer *stepped = gtk_text_buffer_new(nullptr);
    markdown_init_tags(stepped);
    MarkdownRender *render = markdown_render_new(stepped, source.c_str());
    // Starts at 1 to include the last call: the loop body runs only for the calls that report
    // unfinished work.
    int steps = 1;
    // The time given is the present moment, already reached when the step looks at it, so a call
    // does as little as it can and returns. The loop ends once a call reports that the document is
    // complete.
    while (!markdown_render_step(render, g_get_monotonic_time()))
        steps++;
    markdown_render_free(render);
    // The dump has to be taken while the buffer still exists; as a string of its own it may
    // outlive it.
    std::string dump = dump_buffer(stepped);
    g_object_unref(stepped);
    // A document with text in it that finishes in its first call has not been split at all. The
    // words returned then match no expected dump, so the calling test fails instead of passing
    // without having tested the steps. An empty source has nothing to split and is let through.
    return steps > 1 || source.empty() ? dump : "one step only";
}

TEST_F(Renderer, GoldenDocuments)
{
    for (const Golden &golden : kGoldens) {
        SCOPED_TRACE(golden.name);
        // The two renderings differ in where they start: this one goes over whatever the previous
        // golden left in the shared buffer, the next one into a fresh buffer. Both must match the
        // same dump.
        EXPECT_EQ(render(golden.source), golden.dump);
        EXPECT_EQ(render_in_steps(golden.source), golden.dump);
    }
}

/* md4c hands a line whole however long it is, and a code block is coloured a line at a time:
 * cut into pieces, a long line of text or of code renders as it does in one call. */
TEST_F(Renderer, LongLinesRenderInStepsAsInOneCall)
{
    // About 203,000 characters on one line: word0 to word19999, with an emphasised word after one
    // in seven, so that spans open and close along the whole stretch that the steps cut up.
    std::string words;
    for (int i = 0; i < 20000; i++)
        words += "word" + std::to_string(i) + (i % 7 == 0 ? " *em* " : " ");
    // The same words as a paragraph, as C code and in a quote, the last followed by a table whose
    // one body cell holds their first 70,000 bytes. Plain text, code and cell text each have to
    // survive being cut.
    const std::string documents[] = {
        words + "\n",
        "```c\n" + words + "\n```\n",
        "> " + words + "\r\n\n| a |\n|---|\n| " + words.substr(0, 70000) + " |\n",
    };
    for (const std::string &document : documents) {
        SCOPED_TRACE(document.substr(0, 20));
        // Compares the two ways of rendering with each other, with no dump written out by hand;
        // what the right result looks like is the business of the goldens.
        EXPECT_EQ(render_in_steps(document), render(document.c_str()));
    }
}

// Relative luminance as WCAG defines it: 0 for black and 1 for white, since the three weights add
// up to 1. Green counts by far the most.
double relative_luminance(const GdkRGBA &c)
{
    // Undoes the sRGB encoding of a channel in the range 0 to 1: a straight line for the darkest
    // values and a power curve above them. A channel of 0.5 comes out near 0.21.
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

// The lighter colour goes on top, so the order of the arguments makes no difference. The result
// runs from 1 for equal colours to 21 for black and white, (1 + 0.05) / (0 + 0.05); the 0.05 also
// keeps a black colour from causing a division by zero.
double contrast(const GdkRGBA &a, const GdkRGBA &b)
{
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/* An alert's title sits on its quote's tint, which is painted over every theme's page. */
TEST_F(Renderer, AlertTitlesAreReadableOnTheirTintAndTheDarkPage)
{
    // The alert tags are not among the 21 the table starts with, so a document with the five kinds
    // has to be rendered before the lookups below can find them.
    render("> [!NOTE]\n\n> [!TIP]\n\n> [!IMPORTANT]\n\n> [!WARNING]\n\n> [!CAUTION]\n");
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    GdkRGBA dark_page;
    ASSERT_TRUE(gdk_rgba_parse(&dark_page, "#1e1e1e"));
    for (const char *kind : {"note", "tip", "important", "warning", "caution"}) {
        SCOPED_TRACE(kind);
        const std::string block = std::string("alert_") + kind;
        GtkTextTag *title = gtk_text_tag_table_lookup(table, (block + "_title").c_str());
        GtkTextTag *tint = gtk_text_tag_table_lookup(table, block.c_str());
        ASSERT_NE(title, nullptr);
        ASSERT_NE(tint, nullptr);
        // For a boxed property g_object_get hands out a copy that the caller owns, hence the two
        // gdk_rgba_free calls at the end of the round.
        GdkRGBA *foreground = nullptr, *background = nullptr;
        g_object_get(title, "foreground-rgba", &foreground, nullptr);
        g_object_get(tint, "paragraph-background-rgba", &background, nullptr);
        // 4.5 to 1 is the least contrast WCAG asks for normal-sized text at level AA. It is asked
        // here of the title on its tint, then of the title on the dark page by itself.
        EXPECT_GE(contrast(*foreground, *background), 4.5);
        EXPECT_GE(contrast(*foreground, dark_page), 4.5);
        gdk_rgba_free(foreground);
        gdk_rgba_free(background);
    }
}

TEST_F(Renderer, MissingArgumentsDoNothing)
{
    // These calls have no buffer to act on and must simply return; there is nothing to compare but
    // the fact that the test goes on.
    markdown_apply_tags(nullptr, "# x");
    markdown_init_tags(nullptr);
    markdown_update_accent_tags(nullptr);
    markdown_apply_tags(buffer, "# Kept");
    // Takes the global configuration away and keeps its pointer, so that the update runs with a
    // real buffer but no colours to read. It is put back before the check, because the global is
    // shared with whatever runs afterwards.
    VeltoConfig *saved = std::exchange(config, nullptr);
    markdown_update_accent_tags(buffer);
    config = saved;
    // The same dump a plain rendering of the heading gives: the update without a configuration
    // left text, tags and marks as they were.
    EXPECT_EQ(dump_buffer(buffer), "text \"Kept\\n\"\n"
                                   "tag h1 [0,5) \"Kept\\n\"\n"
                                   "mark orvane-anchor-kept @0\n");
}

TEST_F(Renderer, SeparatorsBetweenBlocks)
{
    // Top-level blocks come out with one blank line between them, whether or not the source has
    // one: "para\n# H" gains it. Headings, lists and code end with a line break of their own even
    // at the end of the text, a paragraph does not. An image or table is the character U+FFFC,
    // whose three bytes stand in a literal apart from the "a" behind them, as the last hexadecimal
    // escape would otherwise take in that letter.
    expect_rendered_texts({
        {"a\n\nb", "a\n\nb"},
        {"# H\npara", "H\n\npara"},
        {"para\n# H", "para\n\nH\n"},
        {"- a\n\npara", "• a\n\npara"},
        {"para\n\n- a", "para\n\n• a\n"},
        {"- a\n  - b", "• a\n• b\n"},
        {"1. a\n2. b", "1. a\n2. b\n"},
        {"> q\n\npara", "q\n\npara"},
        {"para\n\n> q", "para\n\nq"},
        {"para\n\n```\nc\n```\npara", "para\n\nc\n\npara"},
        {"para\n\n<div>x</div>\n\npara", "para\n\n<div>x</div>\n\npara"},
        {"| a |\n|---|\n\npara", "\xEF\xBF\xBC" "a\n\npara"},
        {"![i](p.png)", "\xEF\xBF\xBC\n"},
        {"***\n# H", "──────\n\nH\n"},
        {"", ""},
    });
}

TEST_F(Renderer, CharacterReferences)
{
    // There are three outcomes. A known name or number with its semicolon becomes its character. A
    // number of allowed length that names no character becomes U+FFFD: zero, a surrogate such as
    // D800, or a value above 10FFFF such as 1114112, which is 110000 in hexadecimal. What is no
    // reference stays as typed: an unknown name, a missing semicolon, no digits, or too many of
    // them, as with 8 decimal or 7 hexadecimal digits.
    expect_rendered_texts({
        {"&copy; &mdash; caf&eacute; A&nbsp;B &amp; &lt; &gt; &quot; &apos; &NotEqualTilde; &Afr; "
         "&CounterClockwiseContourIntegral;",
         "© — café A\u00A0B & < > \" ' \u2242\u0338 𝔄 ∳"},
        {"&#169; &#x2014; &#X1F600; &#0; &#xD800; &#xDFFF; &#1114112; &#xFFFFFF;",
         "© — 😀 \uFFFD \uFFFD \uFFFD \uFFFD \uFFFD"},
        {"&MadeUpEntity; &COPYwrong; &copy &#; &#x; &#xGG; &#12345678; &#x1234567;",
         "&MadeUpEntity; &COPYwrong; &copy &#; &#x; &#xGG; &#12345678; &#x1234567;"},
        {"&AMP; &amp; &Aacute; &zwnj;x", "& & Á \u200Cx"},
    });
}

/* md_parse stands in for the parser so the test can hand it text no C string can carry. */
const char kNulSource[] = "a\0b";

// Drops the text it is given and parses kNulSource in its place. The renderer's callbacks and data
// are passed on untouched, so the events reach it as they would from an ordinary document.
int parse_text_with_nul(const MD_CHAR *, MD_SIZE, const MD_PARSER *parser, void *user_data)
{
    // The array is 4 bytes long: a, NUL, b and the closing NUL. Less one that is 3, which keeps
    // the inner NUL and leaves out the terminator; strlen would give 1.
    return md_parse(kNulSource, sizeof kNulSource - 1, parser, user_data);
}

TEST_F(Renderer, NulCharacterBecomesReplacementCharacter)
{
    markdown_apply_tags_with_parser(buffer, "ignored", parse_text_with_nul);
    // The b behind the NUL has to arrive as well, so the text must be handled by its length and
    // not as a C string.
    EXPECT_EQ(text(), "a\uFFFDb");
}

// Copy of the callback table that parse_then_fail was last given, kept so that
// FailedParseShowsTheRawSource can look at it after the call.
MD_PARSER seen_parser;

/* Renders fully, then reports a failure as the parser does when it runs out of memory. */
int parse_then_fail(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser, void *user_data)
{
    // A copy and not the pointer, because the table need not outlive the call.
    seen_parser = *parser;
    // The result of the real parse is dropped. The callbacks have been through the whole document
    // by the time the failure is reported, so whatever the renderer noted down on the way has to
    // be thrown away again.
    md_parse(text, size, parser, user_data);
    return -1;
}

TEST_F(Renderer, FailedParseShowsTheRawSource)
{
    const char *source = "# Head\n\n[l](u)\n\ntext\n---\n\n```c\nint x;\n```\n";
    // Gives the failing render something to clear away: a heading's mark and a link's tag from a
    // render that succeeded.
    markdown_apply_tags(buffer, "# Old\n\n[old](o)");
    markdown_apply_tags_with_parser(buffer, source, parse_then_fail);

    // md4c asks for 0 in abi_version. The flags choose the syntax extensions, so pinning their
    // value makes a change of dialect show up here.
    EXPECT_EQ(seen_parser.abi_version, 0u);
    EXPECT_EQ(seen_parser.flags, 0x0F0Eu);
    EXPECT_EQ(seen_parser.debug_log, nullptr);
    EXPECT_EQ(seen_parser.syntax, nullptr);
    /* Verbatim: no blank line was put in front of the dashes, no tag or mark remains. */
    EXPECT_EQ(dump_buffer(buffer), std::string("text \"# Head\\n\\n[l](u)\\n\\ntext\\n---\\n\\n```c\\n"
                                               "int x;\\n```\\n\"\n"));
    // Back to the starting count, so the old link's tag is gone and the failed parse left none of
    // its own.
    EXPECT_EQ(tag_count(buffer), base_tags);
}

/* Every child anchor of the buffer with its offset, found by stepping over each character. */
std::vector<std::pair<GtkTextChildAnchor *, gint>> anchors_in_buffer(GtkTextBuffer *buffer)
{
    // The walk makes no use of the renderer's own list, so it can serve as the check on it. It
    // goes from front to back, so the pairs come out in the order of their offsets.
    std::vector<std::pair<GtkTextChildAnchor *, gint>> found;
    GtkTextIter iter;
    for (gtk_text_buffer_get_start_iter(buffer, &iter); !gtk_text_iter_is_end(&iter);
         gtk_text_iter_forward_char(&iter)) {
        if (GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&iter))
            found.emplace_back(anchor, gtk_text_iter_get_offset(&iter));
    }
    return found;
}

// The renderer's list in the same shape as anchors_in_buffer gives, so that the two can be
// compared whole, order included.
std::vector<std::pair<GtkTextChildAnchor *, gint>> listed_anchors(GtkTextBuffer *buffer)
{
    std::vector<std::pair<GtkTextChildAnchor *, gint>> listed;
    for (const OrvaneRenderedAnchor &rendered : markdown_rendered_anchors(buffer))
        listed.emplace_back(rendered.anchor, rendered.offset);
    return listed;
}

TEST_F(Renderer, ListsEveryAnchorItMadeAtItsOffset)
{
    using orvane_md::kMaxLineChars;
    // Ten characters past the bound at which the renderer breaks a line. The breaks it puts in
    // come before the picture and are not in the source, so the listed offset is right only if
    // they are counted.
    const std::string long_line(kMaxLineChars + 10, 'w');
    const struct {
        std::string source;
        // Pictures and tables count alike: the second case has one table and two pictures, the
        // third two tables and one picture.
        size_t anchors;
    } cases[] = {
        {"![a](a.png)", 1},
        {"| h | i |\n|---|---|\n| caf\u00e9 | *b* |\n\n![p](p.png) and ![q](q.png)", 3},
        {"| x |\n|---|\n| 1 |\n\n| y |\n|---|\n| 2 |\n\n- ![in list](l.png)\n", 3},
        {"# Head\n\n```c\nint x;\n```\n\n> ![quoted](q.png) \U0001F600\n", 1},
        {long_line + " " + long_line + " ![after long lines](x.png)", 1},
        {"no pictures, no tables", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.substr(0, 60));
        markdown_apply_tags(buffer, c.source.c_str());
        // Compared as whole lists, so a missing anchor, a wrong offset and a wrong order fail
        // alike. The count after it catches the case where both lists lack the same anchor.
        EXPECT_EQ(listed_anchors(buffer), anchors_in_buffer(buffer));
        EXPECT_EQ(listed_anchors(buffer).size(), c.anchors);
    }
}

TEST_F(Renderer, AnchorListHoldsOnlyTheLastRender)
{
    // A buffer that has seen neither markdown_init_tags nor a render, and after it no buffer at
    // all: both must give an empty list.
    GtkTextBuffer *never_rendered = gtk_text_buffer_new(nullptr);
    EXPECT_TRUE(markdown_rendered_anchors(never_rendered).empty());
    EXPECT_TRUE(markdown_rendered_anchors(nullptr).empty());
    g_object_unref(never_rendered);

    const char *source = "| h |\n|---|\n| c |\n\n![p](p.png)";
    markdown_apply_tags(buffer, source);
    ASSERT_EQ(listed_anchors(buffer).size(), 2u);
    /* The fallback shows the raw source, which has no anchors, though the failed pass made some. */
    markdown_apply_tags_with_parser(buffer, source, parse_then_fail);
    EXPECT_TRUE(markdown_rendered_anchors(buffer).empty());
    EXPECT_TRUE(anchors_in_buffer(buffer).empty());

    // Renders the table and the picture again after the failure, then text without either, so the
    // list has to be emptied by an ordinary render as well as by the fallback.
    markdown_apply_tags(buffer, source);
    ASSERT_EQ(listed_anchors(buffer).size(), 2u);
    markdown_apply_tags(buffer, "plain");
    EXPECT_TRUE(markdown_rendered_anchors(buffer).empty());
}

TEST_F(Renderer, NormalisationTouchesOnlyDashLinesUnderText)
{
    // A line of three dashes under text would make that text a second-level heading; a blank line
    // put in between makes the dashes a rule. Two dashes, equals signs, asterisks, and dashes
    // after an empty or white-space line are left as they are. Inside a code fence nothing
    // changes, and a shorter fence or one of the other character does not end it: three backticks
    // within a fence of four are just text.
    expect_mapping(markdown_normalize_source, {
        {"text\n---\n", "text\n\n---\n"},
        {"text\n  - - -  \r\n", "text\n\n  - - -  \r\n"},
        {"text\n--\n", "text\n--\n"},
        {"text\n===\n", "text\n===\n"},
        {"text\n***\n", "text\n***\n"},
        {"\n---\n", "\n---\n"},
        {"text\n \t\n---", "text\n \t\n---"},
        {"text\n---", "text\n\n---"},
        {"````\ntext\n---\n```\nmore\n---\n````\ntext\n---\n",
         "````\ntext\n---\n```\nmore\n---\n````\ntext\n\n---\n"},
        {"```\ntext\n~~~\n---\n```\n", "```\ntext\n~~~\n---\n```\n"},
        {"  ~~~ info\na\n---\n  ~~~~ trailing\nb\n---\n", "  ~~~ info\na\n---\n  ~~~~ trailing\nb\n\n---\n"},
        {"", ""},
    });
}

/* The link whose tag the character at `offset` carries: its destination, "" for none, and
 * whether the named "link" style is there too. */
std::pair<std::string, bool> link_at(GtkTextBuffer *buffer, gint offset)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
    std::string url;
    // The list is the caller's to free but the tags in it are not, hence g_slist_free and no
    // unref. GTK gives them in order of rising priority, so if two carried a destination, the one
    // with the higher priority would be returned.
    GSList *tags = gtk_text_iter_get_tags(&at);
    for (GSList *l = tags; l != nullptr; l = l->next)
        if (auto *data = static_cast<const gchar *>(g_object_get_data(G_OBJECT(l->data),
                                                                      ORVANE_LINK_URL_DATA)))
            url = data;
    g_slist_free(tags);
    // A link's own tag has no name and carries the destination as object data, while the look
    // comes from the one tag named "link". The buffer must have been through markdown_init_tags
    // for this lookup to find it.
    GtkTextTag *style = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "link");
    return {url, gtk_text_iter_has_tag(&at, style)};
}

TEST_F(Renderer, LinkTagsDoNotAccumulate)
{
    const char *source = "[one](https://example.org/one) and [two](#two)";
    // The two links need two tags in each round. Were those of the last render kept, the second
    // round would already count base_tags + 4 and the fiftieth base_tags + 100.
    for (int i = 0; i < 50; i++) {
        markdown_apply_tags(buffer, source);
        ASSERT_EQ(tag_count(buffer), base_tags + 2) << "render " << i;
        ASSERT_EQ(link_at(buffer, 0).first, "https://example.org/one") << "render " << i;
    }
    markdown_apply_tags(buffer, "No links");
    EXPECT_EQ(tag_count(buffer), base_tags);
}

/* The anonymous tags the table gains and loses, in order: "+2" when the second one seen is
 * added, "-2@0" when it is removed while the buffer holds no character. */
struct TagTableLog {
    GtkTextBuffer *buffer;
    // Tags in the order they were added; a tag's number is its place here, counted from 1. The
    // pointers are compared but not followed, since a removed tag may already be freed.
    std::vector<GtkTextTag *> seen;
    std::string events;
};

void on_logged_tag_added(GtkTextTagTable *, GtkTextTag *tag, gpointer data)
{
    auto *log = static_cast<TagTableLog *>(data);
    g_autofree gchar *name = nullptr;
    // Gives a copy of the name, which is null for an anonymous tag. Tags with a name, such as
    // styles and list layouts, are left out, so the log here is about link tags alone.
    g_object_get(tag, "name", &name, nullptr);
    if (name != nullptr)
        return;
    log->seen.push_back(tag);
    log->events += "+" + std::to_string(log->seen.size()) + " ";
}

void on_logged_tag_removed(GtkTextTagTable *, GtkTextTag *tag, gpointer data)
{
    auto *log = static_cast<TagTableLog *>(data);
    /* The newest entry: a freed tag's address comes back for a later one. */
    const auto at = std::find(log->seen.rbegin(), log->seen.rend(), tag);
    // The distance from the found entry to the reverse end gives the number back: with three
    // entries, a match on the newest is 3 steps from the end, so "-3". A tag that was not logged
    // as added would come out as "-0". The character count behind the @ shows whether the text was
    // gone by then.
    log->events += "-" + std::to_string(log->seen.rend() - at) + "@" +
                   std::to_string(gtk_text_buffer_get_char_count(log->buffer)) + " ";
}

/* Dropping a tag that still tags text makes GTK take it off every range first, and dropping any
 * but the newest renumbers every tag: the last render's link tags go once the buffer is empty,
 * newest first. A parse that fails is found out before anything of it is written, so it makes
 * no tag at all. */
TEST_F(Renderer, PreviousLinkTagsGoFromAnEmptyBufferNewestFirst)
{
    const char *source = "[a](x) [b](y)\n\n| t |\n|---|\n\n[c](z)\n";
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    // In the first case the second render drops 3, 2, 1 and adds 4 to 6, which the plain text then
    // drops as 6, 5, 4. In the second case the failing render drops the old three and adds none,
    // so the plain text has nothing left to drop.
    const struct {
        const char *name;
        MarkdownParseFunc parse;
        const char *events;
    } cases[] = {
        {"render", md_parse, "+1 +2 +3 -3@0 -2@0 -1@0 +4 +5 +6 -6@0 -5@0 -4@0 "},
        {"failed parse", parse_then_fail, "+1 +2 +3 -3@0 -2@0 -1@0 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the numbers begin at 1 again. The last render of a case has no
        // links, so no tag is carried over into the next log.
        TagTableLog log{buffer, {}, {}};
        const gulong added =
            g_signal_connect(table, "tag-added", G_CALLBACK(on_logged_tag_added), &log);
        const gulong removed =
            g_signal_connect(table, "tag-removed", G_CALLBACK(on_logged_tag_removed), &log);
        markdown_apply_tags(buffer, source);
        markdown_apply_tags_with_parser(buffer, source, c.parse);
        markdown_apply_tags(buffer, "plain");
        // The handlers hold a pointer to log, which goes out of scope at the end of this round, so
        // they have to be off the table before that.
        g_signal_handler_disconnect(table, added);
        g_signal_handler_disconnect(table, removed);
        EXPECT_EQ(log.events, c.events);
        EXPECT_EQ(tag_count(buffer), base_tags);
    }
}

TEST_F(Renderer, LayoutTagsAreCreatedOnce)
{
    // Four layouts are needed: a bullet at level one, a bullet at level two, a number at level
    // one, and a bullet inside a quote. Unlike link tags they stay in the table, so the second
    // render has to use them again instead of adding four more.
    const char *source = "- a\n  - b\n\n1. c\n\n> - d\n";
    markdown_apply_tags(buffer, source);
    const gint after_first = tag_count(buffer);
    EXPECT_EQ(after_first, base_tags + 4);
    markdown_apply_tags(buffer, source);
    EXPECT_EQ(tag_count(buffer), after_first);
}

TEST_F(Renderer, LayoutTagValues)
{
    // The rows follow one sum. The marker takes 9 pixels a character, at most 64; that is the
    // indent with a minus sign, which makes a hanging indent. The left margin is 20, plus 22 for
    // each level past the first, plus 24 for each quote, plus the marker: "10. a" gives 20 + 36 =
    // 56, the twelfth level 20 + 242 + 18 = 280, twelve quotes 20 + 288 + 18 = 326. Eight
    // characters would come to 72 and get 64.
    const struct {
        const char *source;
        const char *tag;
        gint left_margin;
        gint indent;
    } cases[] = {
        {"- a", "list_layout_1_0_2", 38, -18},
        {"- [ ] a", "list_layout_1_0_2", 38, -18},
        {"1. a", "list_layout_1_0_3", 47, -27},
        {"10. a", "list_layout_1_0_4", 56, -36},
        {"- a\n  - b", "list_layout_2_0_2", 60, -18},
        {"> - a", "list_layout_1_1_2", 62, -18},
        {"100000. a", "list_layout_1_0_8", 84, -64},
        {"999999999. a", "list_layout_1_0_11", 84, -64},
        {"- - - - - - - - - - - - a", "list_layout_12_0_2", 280, -18},
        {"> > > > > > > > > > > > - a", "list_layout_1_12_2", 326, -18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        markdown_apply_tags(buffer, c.source);
        GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), c.tag);
        ASSERT_NE(tag, nullptr);
        gint left_margin = 0, indent = 0;
        g_object_get(tag, "left-margin", &left_margin, "indent", &indent, nullptr);
        EXPECT_EQ(left_margin, c.left_margin);
        EXPECT_EQ(indent, c.indent);
    }
}

// Gives count copies of piece in a row, and an empty string for a count of zero or less.
std::string repeated(const std::string &piece, int count)
{
    std::string text;
    while (count-- > 0)
        text += piece;
    return text;
}

/* Deeper levels look like the twelfth and share its tag, so nesting makes at most twelve. */
TEST_F(Renderer, NestingPastTwelveLevelsIsLaidOutAsTheTwelfth)
{
    // Forty levels made of bullets, of numbers, and of bullets within quotes. In the last case the
    // quote depth stops at twelve as well, as the tag's name shows.
    const struct {
        std::string source;
        const char *deepest;
    } cases[] = {
        {repeated("- ", 40) + "x", "list_layout_12_0_2"},
        {repeated("1. ", 40) + "x", "list_layout_12_0_3"},
        {repeated("> - ", 40) + "x", "list_layout_12_12_2"},
    };
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // Layout tags stay in the table from one case to the next, so the count is taken anew each
        // time. The cases share no tag, as their names differ in quote depth or marker width, so
        // each has to add twelve of its own.
        const gint before = tag_count(buffer);
        markdown_apply_tags(buffer, c.source.c_str());
        EXPECT_EQ(tag_count(buffer), before + 12);
        GtkTextTag *deepest = gtk_text_tag_table_lookup(table, c.deepest);
        ASSERT_NE(deepest, nullptr);
        GtkTextIter x;
        gtk_text_buffer_get_end_iter(buffer, &x);
        // The text ends with x and a line break, and the end iterator stands behind both, so two
        // steps back land on x.
        gtk_text_iter_backward_chars(&x, 2);
        ASSERT_EQ(gtk_text_iter_get_char(&x), gunichar{'x'});
        EXPECT_TRUE(gtk_text_iter_has_tag(&x, deepest));
    }
}

/* A line too long for GTK to lay out in good time breaks after its first space or tab past the
 * bound, and a word longer than its bound is cut where no grapheme cluster is split. Text under
 * tags keeps them across a break; hidden text keeps its line. */
TEST_F(Renderer, OverLongLinesBreak)
{
    using orvane_md::kMaxLineChars;
    using orvane_md::kMaxWordChars;
    const std::string x(kMaxLineChars, 'x');
    const std::string word(kMaxWordChars, 'w');
    // Each e is followed by a combining accent: two characters, and three bytes in UTF-8, that
    // make up one grapheme cluster.
    const std::string accented = repeated("e\u0301", kMaxWordChars);
    // With n for the line bound, n - 1 letters and a space make n characters, and the line goes
    // on; n letters and the space make one more, and the break comes after that space. The
    // accented case assumes an even word bound: a cut exactly at the bound would part an e from
    // its accent, so it falls one character later, behind the a and half as many pairs as the
    // bound has characters.
    const struct {
        const char *name;
        std::string source;
        std::string text;
    } cases[] = {
        {"at the bound the line goes on", x.substr(1) + " y", x.substr(1) + " y"},
        {"past it, after the next space", x + " y z", x + " \ny z"},
        {"after the next tab", "x" + std::string(kMaxLineChars, '\t') + "\ty",
         "x" + std::string(kMaxLineChars, '\t') + "\n\ty"},
        {"a word as long as its bound stays whole", word + " and", word + " \nand"},
        {"a longer one is cut", word + word + "w", word + "\n" + word + "\nw"},
        {"not before a combining mark", "a" + accented,
         "a" + accented.substr(0, 3 * (kMaxWordChars / 2)) + "\n" +
             accented.substr(3 * (kMaxWordChars / 2))},
        {"in emphasis and a code block", "*" + word + "w*\n\n```\n" + word + "w\n```",
         word + "\nw\n\n" + word + "\nw\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        markdown_apply_tags(buffer, c.source.c_str());
        // Compared inside EXPECT_TRUE, so a failure names the case without printing two very long
        // strings.
        EXPECT_TRUE(text() == c.text);
    }
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    GtkTextIter at;
    // The buffer still holds the last case. With n for the word bound, the break in the emphasis
    // is character n. After it come one letter, two line breaks and the first n letters of the
    // code, so the break in the code is character 2n + 4. Both characters were put in by the
    // renderer, and both must carry the tag of the text around them.
    gtk_text_buffer_get_iter_at_offset(buffer, &at, kMaxWordChars);
    EXPECT_TRUE(gtk_text_iter_has_tag(&at, gtk_text_tag_table_lookup(table, "italic")));
    gtk_text_buffer_get_iter_at_offset(buffer, &at, 2 * kMaxWordChars + 4);
    EXPECT_TRUE(gtk_text_iter_has_tag(&at, gtk_text_tag_table_lookup(table, "code_block")));

    // The cell's text is about twice the line bound, yet it is hidden behind the table and keeps
    // its one line. The source cell ends in a space that is not part of its content, hence the
    // size less one below.
    const std::string cell = repeated("a ", kMaxLineChars);
    markdown_apply_tags(buffer, ("| h |\n|---|\n| " + cell + "|\n").c_str());
    EXPECT_TRUE(text() == "\xEF\xBF\xBCh " + cell.substr(0, cell.size() - 1) + "\n\n");
}

/* A line as the document writes it keeps the tags of its first links up to the bound, also
 * where the renderer has broken it; the links after them are plain text, yet each still has
 * its tag in the table. The next line, a soft break or a paragraph away, counts afresh. */
TEST_F(Renderer, LinksPastTheBoundOfTheirLineAreText)
{
    using orvane_md::kMaxLinksPerLine;
    // Three links more than one line may keep, so the last three must come out as plain text.
    const guint links = kMaxLinksPerLine + 3;
    const std::size_t link_chars = std::string("link text ").size(); /* each shows, with a space */
    std::string line;
    for (guint i = 0; i < links; i++)
        line += "[link text](#" + std::to_string(i) + ") ";
    const struct {
        const char *name;
        std::string after; /* what follows the long line */
        std::string url;   /* of the link in it */
    } cases[] = {
        {"soft break", "\n[next](#soft)", "#soft"},
        {"new paragraph", "\n\n[next](#paragraph)", "#paragraph"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        markdown_apply_tags(buffer, (line + c.after).c_str());
        // The extra one is the link that follows the long line.
        EXPECT_EQ(tag_count(buffer), base_tags + static_cast<gint>(links) + 1);
        /* The renderer broke the line once, before a link's text: from there on each link sits
         * one character later. ASCII throughout, so bytes count characters. */
        const std::string shown = text();
        const std::size_t broken = shown.find('\n');
        // There has to be a break, and it has to lie among the links, or the sum in start_of would
        // not hold.
        ASSERT_LT(broken, links * link_chars);
        // A link shows as "link text " with its space, 10 characters, so link i starts at 10 * i,
        // or one later from the break on. Were the break at character 1000, link 99 would start at
        // 990 and link 100 at 1001.
        const auto start_of = [&](guint i) {
            const std::size_t at = i * link_chars;
            return static_cast<gint>(at >= broken ? at + 1 : at);
        };
        EXPECT_EQ(link_at(buffer, 0), std::make_pair(std::string("#0"), true));
        EXPECT_EQ(link_at(buffer, start_of(links / 2)),
                  std::make_pair("#" + std::to_string(links / 2), true));
        // The last link within the bound, and in the loop below the ones past it: the change from
        // link to plain text has to fall exactly between the two.
        EXPECT_EQ(link_at(buffer, start_of(kMaxLinksPerLine - 1)),
                  std::make_pair("#" + std::to_string(kMaxLinksPerLine - 1), true));
        for (guint i = kMaxLinksPerLine; i < links; i++)
            EXPECT_EQ(link_at(buffer, start_of(i)), std::make_pair(std::string(), false)) << i;
        // The long line has no "next" in it, so this finds the link of the new line.
        const std::size_t next = shown.rfind("next");
        ASSERT_NE(next, std::string::npos);
        EXPECT_EQ(link_at(buffer, static_cast<gint>(next)), std::make_pair(c.url, true));
    }
}

TEST_F(Renderer, OtherOwnersTagsAndMarksSurvive)
{
    GtkTextTag *custom = gtk_text_buffer_create_tag(buffer, "custom", "weight", 800, nullptr);
    // Otherwise the tag table would hold the only reference. With one more, the pointer stays
    // valid even if a render were to drop the tag, so the checks below could fail in an orderly
    // way. An anonymous tag is the harder case, as the renderer's own link tags have no name
    // either.
    GtkTextTag *anonymous = GTK_TEXT_TAG(g_object_ref(gtk_text_buffer_create_tag(buffer, nullptr,
                                                                                  nullptr)));
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    GtkTextMark *bookmark = gtk_text_buffer_create_mark(buffer, "bookmark", &start, TRUE);

    markdown_apply_tags(buffer, "# One\n\n[a](b)");
    // It takes a second render to test this, as that is the one that clears away the tag and mark
    // of the first.
    markdown_apply_tags(buffer, "# Two\n\n[c](d)");

    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    EXPECT_EQ(gtk_text_tag_table_lookup(table, "custom"), custom);
    EXPECT_EQ(gtk_text_buffer_get_mark(buffer, "bookmark"), bookmark);
    EXPECT_FALSE(gtk_text_mark_get_deleted(bookmark));
    EXPECT_EQ(tag_count(buffer), base_tags + 3); /* custom, anonymous, this render's link */
    GtkTextIter end;
    // Changing the text has made the iterator from before the renders invalid, so both ends are
    // fetched again. GTK applies a tag only if it is in the buffer's own table, so the check that
    // follows shows that the anonymous tag still is.
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_apply_tag(buffer, anonymous, &start, &end);
    EXPECT_TRUE(gtk_text_iter_has_tag(&start, anonymous));
    g_object_unref(anonymous);
}

TEST_F(Renderer, BuffersAreIndependent)
{
    GtkTextBuffer *second = gtk_text_buffer_new(nullptr);
    markdown_init_tags(second);
    markdown_apply_tags(buffer, "# First\n\n[link](#first)");
    markdown_apply_tags(second, "# Second\n\n[link](#second)");
    // Counted before the first buffer is rendered empty and then let go; neither step may reach
    // the mark or the tags of the second buffer.
    const gint second_tags = tag_count(second);

    markdown_apply_tags(buffer, "");
    // Drops the fixture's reference and sets its pointer to null, so the rest of the test may use
    // only the second buffer.
    g_clear_object(&buffer);

    EXPECT_NE(gtk_text_buffer_get_mark(second, "orvane-anchor-second"), nullptr);
    EXPECT_EQ(tag_count(second), second_tags);
    g_object_unref(second);
}

TEST_F(Renderer, AnchorMarksBelongToTheLatestRender)
{
    markdown_apply_tags(buffer, "# Removed\n\n# Kept\n\n# Kept\n");
    // The second Kept gets a number, because a mark's name has to be unique in its buffer.
    for (const char *name : {"orvane-anchor-removed", "orvane-anchor-kept", "orvane-anchor-kept-1"})
        EXPECT_NE(gtk_text_buffer_get_mark(buffer, name), nullptr) << name;

    // Now the name without a number belongs to the single heading at character 7, and the other
    // two marks are gone. Repeating it shows that rendering the same text over itself neither
    // numbers the heading nor adds a mark.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(render("Intro\n\n# Kept\n"), "text \"Intro\\n\\nKept\\n\"\n"
                                               "tag h1 [7,12) \"Kept\\n\"\n"
                                               "mark orvane-anchor-kept @7\n");
    }
    /* A mark that appears twice in the last render's list is deleted once. */
    markdown_apply_tags(buffer, "# A\n\n# A\n\n# A 1");
    // A null source clears the buffer as an empty one does. The name in question is
    // orvane-anchor-a-1: the second heading gets it by numbering, the third has it as its own
    // slug.
    markdown_apply_tags(buffer, nullptr);
    EXPECT_EQ(dump_buffer(buffer), "text \"\"\n");
}

TEST_F(Renderer, AnchorSlugs)
{
    // Escapes are decoded first. Then letters go to lower case, a run of spaces, hyphens and
    // underscores becomes one hyphen, other signs drop out, and hyphens at the ends go too. In
    // "Tom & Jerry" the & vanishes and the two spaces around it make a single hyphen. A tab and a
    // no-break space are dropped and leave no hyphen. An escaped NUL is not decoded, so its digits
    // stay. Text that is a slug already comes out unchanged, so a link's fragment and its heading
    // meet at the same name.
    expect_mapping(markdown_normalize_anchor_slug, {
        {"Tom & Jerry", "tom-jerry"},
        {"Snake_case and  spaces", "snake-case-and-spaces"},
        {"snake-case-and-spaces", "snake-case-and-spaces"},
        {"Snake_Case_And_Spaces", "snake-case-and-spaces"},
        {"snake%20case%20and%20spaces", "snake-case-and-spaces"},
        {"Version 2.0", "version-20"},
        {"Done 100%", "done-100"},
        {"Über", "über"},
        {"  --Lead, trail--  ", "lead-trail"},
        {"a\tb\u00A0c 🎉 d", "abc-d"},
        {"!!! ***", ""},
        {"caf%C3%A9", "café"},
        {"a%00b", "a00b"},
        /* Escapes whose bytes are no UTF-8: the text is slugged as written. */
        {"%FF", "ff"},
        {"caf%C3", "cafc3"},
        {"x%F0", "xf0"},
        {"", ""},
    });
    // The mark's name is the slug behind a fixed prefix, so a fragment written with a capital
    // finds the same mark as one without.
    g_autofree gchar *numbered = markdown_anchor_mark_name("Intro-1");
    EXPECT_STREQ(numbered, "orvane-anchor-intro-1");
    // These are the first two bytes of a four-byte character and so no valid UTF-8. The text is
    // slugged as typed: the percent signs drop out and f09f is left.
    g_autofree gchar *broken = markdown_anchor_mark_name("%F0%9F");
    EXPECT_STREQ(broken, "orvane-anchor-f09f");
}

/* Notes and their references have marks of their own, which no heading's mark can be. */
TEST_F(Renderer, NoteMarkNames)
{
    // A note's name is fn- or fnref- in lower case, then a number with no leading zero and nothing
    // behind it. The other fragments here give null.
    const std::pair<const char *, const char *> cases[] = {
        {"fn-1", "orvane-note-fn-1"}, {"fnref-12", "orvane-note-fnref-12"}, {"fn-", nullptr},
        {"fn-01", nullptr},           {"fn-1a", nullptr},                   {"Fn-1", nullptr},
        {"intro", nullptr},           {"", nullptr},
    };
    for (const auto &[fragment, name] : cases) {
        g_autofree gchar *made = markdown_note_mark_name(fragment);
        // EXPECT_STREQ accepts null pointers: two of them are equal, and null differs from a
        // string, the empty one included.
        EXPECT_STREQ(made, name) << fragment;
    }
    EXPECT_EQ(markdown_note_mark_name(nullptr), nullptr);
    /* A heading named like a note keeps its own mark beside the note's. */
    render("# fn 1\n\nx[^a]\n\n[^a]: y\n");
    // The heading "fn 1" has the slug fn-1, the very text of the note's fragment; it is the
    // different prefixes that keep the two marks apart.
    EXPECT_NE(gtk_text_buffer_get_mark(buffer, "orvane-anchor-fn-1"), nullptr);
    EXPECT_NE(gtk_text_buffer_get_mark(buffer, "orvane-note-fn-1"), nullptr);
}

TEST_F(Renderer, TagVocabulary)
{
    // The names stand in order of priority, which GTK hands out from 0 up as tags are added. Where
    // two tags on the same text set the same property, the higher one wins, so link beats h1 on
    // colour in a linked heading. Moving a name in this list changes how documents look.
    const char *names[] = {"invisible",  "h1",           "h2",        "h3",           "bold",
                           "italic",     "strike",       "code",      "code_block",   "code_kw_a",
                           "code_kw_b",  "code_kw_c",    "code_literal", "quote",     "list",
                           "list_bullet", "link",        "hrule",     "table",        "table_header",
                           "table_separator"};
    // Tags made by a render, for links, list layouts, alerts and footnote references, come on top
    // of these 21 and so start with a higher priority.
    ASSERT_EQ(base_tags, 21);
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    for (gint i = 0; i < 21; i++) {
        GtkTextTag *tag = gtk_text_tag_table_lookup(table, names[i]);
        ASSERT_NE(tag, nullptr) << names[i];
        EXPECT_EQ(gtk_text_tag_get_priority(tag), i) << names[i];
    }

    auto tag = [table](const char *name) { return gtk_text_tag_table_lookup(table, name); };
    gdouble scale = 0;
    gint weight = 0, below = 0, left = 0, right = 0;
    g_object_get(tag("h1"), "scale", &scale, "weight", &weight, "pixels-below-lines", &below,
                 nullptr);
    EXPECT_DOUBLE_EQ(scale, 2.0);
    EXPECT_EQ(weight, PANGO_WEIGHT_BOLD);
    EXPECT_EQ(below, 12);
    g_object_get(tag("code_block"), "left-margin", &left, "right-margin", &right, nullptr);
    EXPECT_EQ(left, 24);
    EXPECT_EQ(right, 16);
    // The variables start with a value the tag must not have, so a property that was not read
    // fails its check instead of passing by chance. The same goes for the underline and the three
    // booleans below.
    GtkJustification justification = GTK_JUSTIFY_LEFT;
    g_object_get(tag("hrule"), "justification", &justification, nullptr);
    EXPECT_EQ(justification, GTK_JUSTIFY_CENTER);
    PangoUnderline underline = PANGO_UNDERLINE_NONE;
    g_object_get(tag("link"), "underline", &underline, nullptr);
    EXPECT_EQ(underline, PANGO_UNDERLINE_SINGLE);
    gboolean invisible = FALSE, foreground_set = TRUE, bold_weight_set = FALSE;
    g_object_get(tag("invisible"), "invisible", &invisible, nullptr);
    EXPECT_TRUE(invisible);
    // Bold sets the weight and no colour, so bold words in a heading or a link keep the colour
    // around them.
    g_object_get(tag("bold"), "foreground-set", &foreground_set, "weight-set", &bold_weight_set,
                 nullptr);
    EXPECT_FALSE(foreground_set);
    EXPECT_TRUE(bold_weight_set);
}

// The tag must exist and have a foreground colour. For an opaque colour the result has the form
// rgb(r,g,b), with channels from 0 to 255.
std::string foreground_of(GtkTextBuffer *buffer, const char *name)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
    GdkRGBA *rgba = nullptr;
    g_object_get(tag, "foreground-rgba", &rgba, nullptr);
    g_autofree gchar *text = gdk_rgba_to_string(rgba);
    gdk_rgba_free(rgba);
    // The returned string is built from text before g_autofree releases it.
    return text;
}

TEST_F(Renderer, AccentColoursFollowTheSettings)
{
    const char *names[] = {"h1",        "h2",        "h3",           "list_bullet", "code",
                           "code_kw_a", "code_kw_b", "code_kw_c",    "code_literal", "table_header",
                           "link",      "quote"};
    std::vector<std::string> before;
    // Keeps the colours as they are before the change, to tell afterwards which tags it reached.
    for (const char *name : names)
        before.push_back(foreground_of(buffer, name));
    EXPECT_EQ(foreground_of(buffer, "h2"), "rgb(198,120,221)"); /* the default #C678DD */

    // The configuration owns its strings, so the old one is freed and the new one is allocated
    // with GLib.
    g_free(config->h2_color);
    config->h2_color = g_strdup("#102030");
    markdown_update_accent_tags(buffer);
    for (size_t i = 0; i < G_N_ELEMENTS(names); i++) {
        // One setting is behind two tags, h2 and code_kw_b; #102030 is 16, 32, 48 in decimal. The
        // other ten must keep the colour they had.
        const bool recoloured = g_str_equal(names[i], "h2") || g_str_equal(names[i], "code_kw_b");
        EXPECT_EQ(foreground_of(buffer, names[i]), recoloured ? "rgb(16,32,48)" : before[i])
            << names[i];
    }
    EXPECT_EQ(foreground_of(buffer, "code"), "rgb(224,108,117)");

    GtkTextBuffer *bare = gtk_text_buffer_new(nullptr);
    // The update recolours the tags it finds and creates none, so a table without them stays
    // empty.
    markdown_update_accent_tags(bare);
    EXPECT_EQ(tag_count(bare), 0);
    g_object_unref(bare);
}

TEST_F(Renderer, NewTagsStartInTheirAccentColours)
{
    // Goes over pointers to members to set four colours that differ in their red channel alone, 1
    // to 4, so a tag made from the wrong setting shows which one it took.
    for (auto [field, colour] : {std::pair{&VeltoConfig::h1_color, "#010000"},
                                 std::pair{&VeltoConfig::h2_color, "#020000"},
                                 std::pair{&VeltoConfig::h3_color, "#030000"},
                                 std::pair{&VeltoConfig::list_bullet_color, "#040000"}}) {
        g_free(config->*field);
        config->*field = g_strdup(colour);
    }
    // The fixture's own tags were made before the change, so showing what new tags start with
    // takes a new buffer.
    GtkTextBuffer *fresh = gtk_text_buffer_new(nullptr);
    markdown_init_tags(fresh);
    const std::pair<const char *, const char *> expected[] = {
        {"h1", "rgb(1,0,0)"},        {"code_kw_a", "rgb(1,0,0)"},    {"table_header", "rgb(1,0,0)"},
        {"h2", "rgb(2,0,0)"},        {"code_kw_b", "rgb(2,0,0)"},    {"h3", "rgb(3,0,0)"},
        {"code_kw_c", "rgb(3,0,0)"}, {"code_literal", "rgb(3,0,0)"}, {"list_bullet", "rgb(4,0,0)"},
        {"link", "rgb(97,175,239)"}, /* a fixed colour, whatever h1's setting */
    };
    for (const auto &[tag, colour] : expected)
        EXPECT_EQ(foreground_of(fresh, tag), colour) << tag;
    g_object_unref(fresh);
}

TEST_F(Renderer, TablesAreRebuiltOnEveryRender)
{
    const char *source = "| a |\n|---|\n| b |\n";
    markdown_apply_tags(buffer, source);
    // The reference keeps the first anchor alive after the second render has deleted it. It also
    // keeps its address taken, so the new anchor cannot get the same one and upset the comparison
    // below.
    GtkTextChildAnchor *first = GTK_TEXT_CHILD_ANCHOR(g_object_ref(anchor_at(0)));
    markdown_apply_tags(buffer, source);
    GtkTextChildAnchor *second = anchor_at(0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(gtk_text_child_anchor_get_deleted(first));
    EXPECT_NE(g_object_get_data(G_OBJECT(second), ORVANE_TABLE_MODEL_DATA), nullptr);
    // The first anchor still has its data attached, so the two models can be compared: the second
    // render must have built its own.
    EXPECT_NE(g_object_get_data(G_OBJECT(second), ORVANE_TABLE_MODEL_DATA),
              g_object_get_data(G_OBJECT(first), ORVANE_TABLE_MODEL_DATA));
    EXPECT_NE(g_object_get_data(G_OBJECT(second), ORVANE_TABLE_SEARCH_INDEX_DATA), nullptr);
    g_object_unref(first);
}

// Goes down from the box to its first child, an event box, and to the grid inside it. Column comes
// before row here, as in gtk_grid_get_child_at, while markdown_table_cell takes the row first. A
// place without a cell gives null.
GtkWidget *grid_cell(GtkWidget *box, gint col, gint row)
{
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget *grid = gtk_bin_get_child(GTK_BIN(children->data));
    return gtk_grid_get_child_at(GTK_GRID(grid), col, row);
}

bool has_class(GtkWidget *widget, const char *name)
{
    return gtk_style_context_has_class(gtk_widget_get_style_context(widget), name);
}

TEST_F(Renderer, TableWidget)
{
    // The body row has three cells for four columns, so the last place must be filled with an
    // empty cell.
    markdown_apply_tags(buffer, "| Left | Mid | Right | Plain |\n|:--|:-:|--:|---|\n"
                                "| &lt;b&gt; | [l](x) | **s** |\n");
    GtkWidget *box = markdown_create_table_widget(anchor_at(0));
    ASSERT_NE(box, nullptr);
    // A new widget has a floating reference. This test puts it in no container, so it takes that
    // reference itself and gives it back once the cells are checked.
    g_object_ref_sink(box);

    EXPECT_TRUE(GTK_IS_BOX(box));
    EXPECT_TRUE(has_class(box, "orvane-table"));
    EXPECT_EQ(gtk_widget_get_halign(box), GTK_ALIGN_START);
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(box));
    ASSERT_EQ(g_list_length(children), 1u);
    /* The grid in a window of its own, so that moving the table does not re-allocate cells. */
    ASSERT_TRUE(GTK_IS_EVENT_BOX(children->data));
    EXPECT_TRUE(gtk_event_box_get_visible_window(GTK_EVENT_BOX(children->data)));
    GtkWidget *grid = gtk_bin_get_child(GTK_BIN(children->data));
    ASSERT_TRUE(GTK_IS_GRID(grid));
    EXPECT_TRUE(has_class(grid, "orvane-table-grid"));
    /* The box the text view holds has no margins of its own; the grid keeps the spacing. */
    EXPECT_EQ(gtk_widget_get_margin_top(box), 0);
    EXPECT_EQ(gtk_widget_get_margin_start(box), 0);
    EXPECT_EQ(gtk_widget_get_margin_top(grid), 6);
    EXPECT_EQ(gtk_widget_get_margin_bottom(grid), 6);
    EXPECT_EQ(gtk_widget_get_margin_start(grid), 8);
    EXPECT_EQ(gtk_widget_get_margin_end(grid), 8);

    // The field markup is what the label was given, shown is what is left once Pango has read it.
    // Header cells are wrapped in bold, a link is underlined, and an escaped tag stays visible
    // text. A column without an alignment lies to the left, like one marked so.
    const struct {
        gint row, col;
        bool header;
        gfloat xalign;
        const char *markup;
        const char *shown;
    } cells[] = {
        {0, 0, true, 0.0f, "<b>Left</b>", "Left"},
        {0, 1, true, 0.5f, "<b>Mid</b>", "Mid"},
        {0, 2, true, 1.0f, "<b>Right</b>", "Right"},
        {0, 3, true, 0.0f, "<b>Plain</b>", "Plain"},
        {1, 0, false, 0.0f, "&lt;b&gt;", "<b>"},
        {1, 1, false, 0.5f, "<u>l</u>", "l"},
        {1, 2, false, 1.0f, "<b>s</b>", "s"},
        {1, 3, false, 0.0f, "", ""},
    };
    for (const auto &c : cells) {
        SCOPED_TRACE(c.markup);
        GtkWidget *cell = grid_cell(box, c.col, c.row);
        ASSERT_TRUE(GTK_IS_EVENT_BOX(cell));
        EXPECT_TRUE(has_class(cell, "orvane-table-cell"));
        EXPECT_EQ(has_class(cell, "orvane-table-header-cell"), c.header);
        // Row and column are stored in the pointer value itself. Missing data would read as 0, so
        // it is the cells beyond the first row and column that prove the numbers were set.
        EXPECT_EQ(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(cell), ORVANE_TABLE_CELL_ROW_DATA)),
                  c.row);
        EXPECT_EQ(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(cell), ORVANE_TABLE_CELL_COL_DATA)),
                  c.col);
        EXPECT_FALSE(gtk_widget_get_hexpand(cell));
        GtkWidget *label = gtk_bin_get_child(GTK_BIN(cell));
        ASSERT_TRUE(GTK_IS_LABEL(label));
        EXPECT_TRUE(has_class(label, "orvane-table-label"));
        EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), c.xalign);
        EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(label)), c.markup);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), c.shown);
        EXPECT_EQ(gtk_widget_get_margin_top(label), c.header ? 6 : 5);
        EXPECT_FALSE(gtk_label_get_selectable(GTK_LABEL(label)));
        EXPECT_EQ(markdown_table_cell(box, c.row, c.col), cell);
    }
    /* The cells in reading order, none past the table's edges, and the table as text. */
    const std::vector<GtkWidget *> all = markdown_table_cells(box);
    ASSERT_EQ(all.size(), 8u);
    // Row by row with 4 columns, index 5 is 1 * 4 + 1: row 1, column 1.
    EXPECT_EQ(all[5], grid_cell(box, 1, 1));
    // One place before the first row, one past the last of the 4 columns, and one past the last of
    // the 2 rows.
    for (const auto &[row, col] : {std::pair{-1, 0}, std::pair{0, 4}, std::pair{2, 0}})
        EXPECT_EQ(markdown_table_cell(box, row, col), nullptr) << row << "," << col;
    EXPECT_EQ(markdown_table_cell(nullptr, 0, 0), nullptr);
    // Tabs stand between cells and a line break between rows, with none after the last row. The
    // empty last cell still has its tab in front. The text is what a reader sees, so the tag
    // appears unescaped and no styling is left.
    EXPECT_EQ(markdown_table_text(anchor_at(0)), "Left\tMid\tRight\tPlain\n<b>\tl\ts\t");
    g_object_unref(box);

    EXPECT_EQ(markdown_create_table_widget(nullptr), nullptr);
    // An anchor that no render made has no table model, so there is nothing to build a widget
    // from.
    GtkTextChildAnchor *plain = gtk_text_child_anchor_new();
    EXPECT_EQ(markdown_create_table_widget(plain), nullptr);
    g_object_unref(plain);
}

/* Cells paint the stylesheet's background and frame although they have no window of their own. */
TEST_F(Renderer, TableCellsPaintTheirStyle)
{
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    ".orvane-table-cell { background-color: #ff0000; "
                                    "border: 3px solid #00ff00; }",
                                    -1, nullptr);
    GdkScreen *screen = gdk_screen_get_default();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    markdown_apply_tags(buffer, "| wide cell text |\n|---|\n");
    // An offscreen window draws into memory, so the result can be read back as a pixbuf.
    GtkWidget *window = gtk_offscreen_window_new();
    GtkWidget *table = markdown_create_table_widget(anchor_at(0));
    ASSERT_NE(table, nullptr);
    gtk_container_add(GTK_CONTAINER(window), table);
    gtk_widget_show_all(window);
    // A widget reports a width of 1 until its first real layout, so being mapped is not enough by
    // itself. The extra run after this leaves time for drawing before the picture is taken.
    ASSERT_TRUE(orvane_test::run_until([&] {
        return gtk_widget_get_mapped(table) && gtk_widget_get_allocated_width(table) > 1;
    }));
    orvane_test::run_for(100);

    GtkWidget *cell = grid_cell(table, 0, 0);
    GtkAllocation at;
    gtk_widget_get_allocation(cell, &at);
    g_autoptr(GdkPixbuf) shot = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window));
    ASSERT_NE(shot, nullptr);
    // Rows are rowstride bytes apart, which can be more than width times channels because of
    // padding. Red, green and blue are the first three bytes of a pixel; an alpha byte behind them
    // is left out.
    auto pixel = [&](gint x, gint y) {
        const guchar *p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                          x * gdk_pixbuf_get_n_channels(shot);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // The border is 3 pixels wide, so 1 pixel in from the corner is its green, and 4 pixels in
    // from the left edge is the red background behind it.
    EXPECT_EQ(pixel(at.x + 1, at.y + 1), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(pixel(at.x + 4, at.y + at.height / 2), (std::vector<int>{255, 0, 0}));
    // Destroying the window takes the table with it. The provider was added for the whole screen,
    // so it has to be removed as well, or it would go on colouring the tables of later tests.
    gtk_widget_destroy(window);
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
}

/* Hostile documents render completely, and a second render cleans up after them. */
/* Many notes, and the longest front matter there is and one line past it. */
TEST_F(Renderer, ManyNotesAndLongFrontMatter)
{
    std::string notes, definitions;
    // Each line refers to one note that is defined and one that is not. The defined ones are first
    // used in rising order, so note i also gets the number i.
    for (int i = 1; i <= 5000; i++) {
        notes += "r[^" + std::to_string(i) + "] [^u" + std::to_string(i) + "]\n";
        definitions += "[^" + std::to_string(i) + "]: n\n";
    }
    markdown_apply_tags(buffer, (notes + "\n" + definitions).c_str());
    for (const char *name : {"orvane-note-fn-5000", "orvane-note-fnref-5000"})
        EXPECT_NE(gtk_text_buffer_get_mark(buffer, name), nullptr) << name;
    // The shown number 5000 stands right behind the r, and the undefined note stays as typed.
    EXPECT_NE(text().find("r5000 [^u5000]\n"), std::string::npos);

    // With the two lines of dashes this makes 200 lines, which is still front matter, and 201,
    // which is not.
    for (const int lines : {198, 199}) {
        std::string front = "---\n";
        for (int i = 0; i < lines; i++)
            front += "key" + std::to_string(i) + ": " + std::string(200, 'v') + "\n";
        markdown_apply_tags(buffer, (front + "---\n").c_str());
        GtkTextChildAnchor *anchor = anchor_at(0);
        // Offset 0 holds no table when the block is not taken as front matter, so data is looked
        // up only if there is an anchor, and null stands for both kinds of absence.
        const auto *table = anchor != nullptr ? static_cast<const OrvaneTable *>(g_object_get_data(
                                                    G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA))
                                              : nullptr;
        if (lines == 198) {
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(table->rows->len, 198u);
        } else {
            EXPECT_EQ(table, nullptr);
        }
    }
}

/* GTK walks every tag the buffer has had applied the first time it applies another, so the
 * tags of this many links, one each, take it half a minute whatever the renderer does; the case
 * runs apart from the others, with the hostile documents. */
TEST_F(Renderer, AHundredThousandLinesOfLinksTagEachLinkAndTheNextRenderLetsGo)
{
    std::string links;
    // There is one link to a line, so the bound on links per line does not come into play.
    for (int i = 0; i < 100000; i++)
        links += "[l](#" + std::to_string(i) + ")\n";
    markdown_apply_tags(buffer, links.c_str());
    EXPECT_EQ(tag_count(buffer), base_tags + 100000);
    markdown_apply_tags(buffer, "text");
    EXPECT_EQ(tag_count(buffer), base_tags);
}

TEST_F(Renderer, HostileDocuments)
{
    // Every second character is turned into a quote sign, which gives 10,000 quotes one inside the
    // other; the word at the bottom has to come through.
    std::string quotes(20000, ' ');
    for (size_t i = 0; i < quotes.size(); i += 2)
        quotes[i] = '>';
    markdown_apply_tags(buffer, (quotes + "deep").c_str());
    EXPECT_NE(text().find("deep"), std::string::npos);

    std::string lists;
    // A thousand lists, each two spaces deeper than the one before. A line shows as a bullet, a
    // space, "item" and a line break, 7 characters, hence 7000, with none of the indentation left
    // in the text.
    for (int depth = 0; depth < 1000; depth++)
        lists += std::string(depth * 2, ' ') + "- item\n";
    markdown_apply_tags(buffer, lists.c_str());
    EXPECT_EQ(gtk_text_buffer_get_char_count(buffer), 7000);
    EXPECT_NE(gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "list_layout_12_0_2"),
              nullptr);

    // 5 MiB without a space is a single word, which the renderer cuts again and again at the word
    // bound. The expected text is put together with a line break before each piece but the first.
    const std::string line(5 * 1024 * 1024, 'x');
    markdown_apply_tags(buffer, line.c_str());
    std::string cut;
    for (std::size_t at = 0; at < line.size(); at += orvane_md::kMaxWordChars)
        cut += (at > 0 ? "\n" : "") + line.substr(at, orvane_md::kMaxWordChars);
    EXPECT_TRUE(text() == cut);

    std::string headings;
    for (int i = 0; i < 10000; i++)
        headings += "# Same\n\n";
    markdown_apply_tags(buffer, headings.c_str());
    // Headings need no tags beyond the named ones. The twelve are the layouts of the thousand
    // nested lists above, which stay in the table.
    EXPECT_EQ(tag_count(buffer), base_tags + 12);
    GtkTextMark *last = gtk_text_buffer_get_mark(buffer, "orvane-anchor-same-9999");
    ASSERT_NE(last, nullptr);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(buffer, &at, last);
    // A heading shows as "Same" and its line break, and a blank line parts it from the next: 6
    // characters in all. The first heading has no number, so 9999 is on the ten-thousandth, with
    // 9999 headings before it.
    EXPECT_EQ(gtk_text_iter_get_offset(&at), 9999 * 6);

    const std::string huge_source(1 << 20, 'p');
    // A source of 1 MiB has to reach the anchor whole. The second picture has no source and leaves
    // nothing behind but the space in front of it.
    markdown_apply_tags(buffer, ("![big](" + huge_source + ") ![empty]()").c_str());
    // The marks of the render before must be gone; this is the name the first of the ten thousand
    // headings had.
    EXPECT_EQ(gtk_text_buffer_get_mark(buffer, "orvane-anchor-same"), nullptr);
    EXPECT_EQ(text(), "\xEF\xBF\xBC\n ");
    EXPECT_EQ(std::string(static_cast<const gchar *>(
                  g_object_get_data(G_OBJECT(anchor_at(0)), ORVANE_IMAGE_SRC_DATA))),
              huge_source);

    std::string table = "|";
    for (int c = 0; c < 128; c++)
        table += " h |";
    table += "\n|";
    for (int c = 0; c < 128; c++)
        table += "---|";
    table += "\n";
    for (int r = 0; r < 10000; r++) {
        table += "|";
        for (int c = 0; c < 128; c++)
            table += " c |";
        table += "\n";
    }
    markdown_apply_tags(buffer, table.c_str());
    const auto *index = static_cast<const OrvaneTableSearchIndex *>(
        g_object_get_data(G_OBJECT(anchor_at(0)), ORVANE_TABLE_SEARCH_INDEX_DATA));
    ASSERT_NE(index, nullptr);
    // There are 10,000 rows and the header. In the hidden text a cell takes its letter and one
    // character that parts it from the next, so 2 each. The text starts at 1, after the anchor,
    // and the last cell has nothing behind it, hence the - 1 in the end offset.
    EXPECT_EQ(index->cells->len, 128u * 10001u);
    EXPECT_EQ(index->start_offset, 1);
    EXPECT_EQ(index->end_offset, 1 + 2 * 128 * 10001 - 1);
}

} // namespace

/* Join Wrapped Lines: a soft break shows as a space, in paragraphs and list items alike; hard
 * breaks (two spaces, a backslash) stay breaks and code keeps its lines. Off, as always. */
TEST_F(Renderer, JoinedWrappedLinesFlowAndKeepHardBreaksAndCode)
{
    // The paragraph has two hard breaks, made by the two spaces after "two" and the backslash
    // after "three"; its other line ends are soft. Joined, it must read "one two", "three", "four
    // five" on three lines.
    const char *source = "one\ntwo  \nthree\\\nfour\nfive\n\n- an item\n  that goes on\n\n"
                         "```\nx\ny\n```\n";
    const struct {
        gboolean join;
        std::vector<std::string> pieces;
    } cases[] = {
        {TRUE, {"one two\nthree\nfour five", "an item that goes on", "x\ny"}},
        {FALSE, {"one\ntwo\nthree\nfour\nfive", "an item\nthat goes on", "x\ny"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.join);
        // The setting is kept for the buffer and has to be in place before the render it is meant
        // for.
        markdown_set_join_wrapped_lines(buffer, c.join);
        EXPECT_EQ(markdown_get_join_wrapped_lines(buffer), c.join);
        markdown_apply_tags(buffer, source);
        const std::string text = orvane_test::buffer_text(buffer);
        // The pieces are looked for one by one, as the list marker and the blank lines between
        // blocks are not at issue here.
        for (const std::string &piece : c.pieces)
            EXPECT_NE(text.find(piece), std::string::npos) << piece << " in\n" << text;
    }
    markdown_set_join_wrapped_lines(buffer, FALSE);
}
