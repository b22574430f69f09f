// SPDX-License-Identifier: GPL-3.0-or-later
/* Scripts: JavaScript and TypeScript, the shell, and console sessions of shell commands. */

#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

/* ---- JavaScript and TypeScript ------------------------------------------------------------ */

/* The family field: bit 0 inside a block comment, bits 1-2 how many template strings are open,
   then a 4-bit slot for each of them: 0 while in its text, n inside one of its ${} with n - 1
   braces open. */
constexpr guint32 JS_COMMENT = 1u << 0;
constexpr int JS_DEPTH_SHIFT = 1;
constexpr guint32 JS_DEPTH_MAX = 3;
constexpr int JS_SLOT_SHIFT = 3;
constexpr guint32 JS_SLOT_MAX = 15;

struct JsState {
    gboolean in_comment;
    guint32 depth;
    guint32 slots[JS_DEPTH_MAX];
    /* Whether a "/" here would start a regular expression rather than divide. */
    gboolean regex_allowed;
};

static JsState load_js_state(guint32 field)
{
    JsState js{};
    js.in_comment = (field & JS_COMMENT) != 0;
    js.depth = (field >> JS_DEPTH_SHIFT) & JS_DEPTH_MAX;
    for (guint32 i = 0; i < JS_DEPTH_MAX; i++)
        js.slots[i] = (field >> (JS_SLOT_SHIFT + 4 * i)) & JS_SLOT_MAX;
    js.regex_allowed = TRUE;
    return js;
}

static guint32 js_field(const JsState &js)
{
    guint32 field = (js.in_comment ? JS_COMMENT : 0) | js.depth << JS_DEPTH_SHIFT;
    for (guint32 i = 0; i < js.depth; i++)
        field |= js.slots[i] << (JS_SLOT_SHIFT + 4 * i);
    return field;
}

/* Words after which a "/" begins a regular expression, as after an operator. */
static const gchar *const js_regex_after[] = {
    "await", "case", "delete", "do", "else", "in", "instanceof", "new", "of",
    "return", "throw", "typeof", "void", "yield", nullptr,
};

/* The text of the innermost template string, up to its closing backquote or its next "${". */
static void scan_template_text(LineScan *scan, JsState *js, gint start)
{
    while (*scan->pos != '\0') {
        const gchar c = *scan->pos;
        if (c == '$' && scan->pos[1] == '{') {
            report(scan, start, literal_tag);
            skip_ascii(scan, 2);
            js->slots[js->depth - 1] = 1;
            js->regex_allowed = TRUE;
            return;
        }
        advance(scan);
        if (c == '\\' && *scan->pos != '\0') {
            advance(scan);
        } else if (c == '`') {
            js->depth--;
            js->regex_allowed = FALSE;
            break;
        }
    }
    report(scan, start, literal_tag);
}

/* A regular expression from the "/" at the position to its closing "/" and flags; FALSE, with
   nothing skipped, when the line ends first. */
static gboolean scan_regex(LineScan *scan)
{
    const gchar *p = scan->pos + 1;
    gboolean in_class = FALSE;
    for (; *p != '\0'; p++) {
        if (*p == '\\' && p[1] != '\0')
            p++;
        else if (*p == '[')
            in_class = TRUE;
        else if (*p == ']')
            in_class = FALSE;
        else if (*p == '/' && !in_class)
            break;
    }
    if (*p != '/')
        return FALSE;
    p++;
    while (g_ascii_isalpha(*p))
        p++;
    const gint start = scan->index;
    advance_to(scan, p);
    report(scan, start, literal_tag);
    return TRUE;
}

/* Braces inside a template's ${}: the one that closes it goes back to the template's text. */
static void js_brace(JsState *js, gchar brace)
{
    if (js->depth == 0)
        return;
    guint32 &slot = js->slots[js->depth - 1];
    if (brace == '{')
        slot = MIN(slot + 1, JS_SLOT_MAX);
    else
        slot--;
}

static void scan_js_code(LineScan *scan, JsState *js)
{
    const gchar *p = scan->pos;
    const gint start = scan->index;
    if (*p == '`') {
        skip_ascii(scan, 1);
        if (js->depth < JS_DEPTH_MAX) {
            js->slots[js->depth++] = 0;
            scan_template_text(scan, js, start);
        } else {
            /* Nested deeper than the state can carry: the line's end closes it. */
            skip_quoted_literal(scan, '`', TRUE);
            report(scan, start, literal_tag);
        }
    } else if (*p == '"' || *p == '\'') {
        skip_ascii(scan, 1);
        skip_quoted_literal(scan, *p, TRUE);
        report(scan, start, literal_tag);
        js->regex_allowed = FALSE;
    } else if (*p == '/' && js->regex_allowed && scan_regex(scan)) {
        js->regex_allowed = FALSE;
    } else if (is_identifier_start(static_cast<guchar>(*p)) || *p == '$') {
        const gsize len = word_length(p, "$");
        const gchar *tag = lookup_keyword_tag(scan->language, p, len);
        skip_ascii(scan, len);
        if (tag)
            report(scan, start, tag);
        js->regex_allowed = word_in(p, len, js_regex_after);
    } else if (starts_number(scan->line, p)) {
        scan_number_or_advance(scan, scan_number_loose);
        js->regex_allowed = FALSE;
    } else {
        if (*p == '{' || *p == '}')
            js_brace(js, *p);
        if (!is_blank(*p))
            js->regex_allowed = std::strchr(")]}", *p) == nullptr;
        advance(scan);
    }
}

static void scan_line_js(const VeltoLanguageHighlight *language, const gchar *line,
                         VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                         gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    JsState js = load_js_state(family_field(state));
    LineScan scan = line_scan(language, line, on_token, user_data);
    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        if (js.in_comment) {
            js.in_comment = skip_in_block_comment(&scan);
        } else if (js.depth > 0 && js.slots[js.depth - 1] == 0) {
            scan_template_text(&scan, &js, scan.index);
        } else if (p[0] == '/' && p[1] == '/') {
            break;
        } else if (p[0] == '/' && p[1] == '*') {
            skip_ascii(&scan, 2);
            js.in_comment = TRUE;
        } else if (*p == '}' && js.depth > 0 && js.slots[js.depth - 1] == 1) {
            skip_ascii(&scan, 1);
            js.slots[js.depth - 1] = 0;
        } else {
            scan_js_code(&scan, &js);
        }
    }
    store_family_field(state, js_field(js));
}

/* Control flow and the operators spelt as words; declarations; constants. */
static const gchar *const js_keywords_a[] = {
    "await", "break", "case", "catch", "continue", "debugger", "default", "delete", "do",
    "else", "finally", "for", "if", "in", "instanceof", "new", "of", "return", "switch",
    "throw", "try", "typeof", "void", "while", "with", "yield",
};
static const gchar *const js_keywords_b[] = {
    "as", "async", "class", "const", "export", "extends", "from", "function", "import", "let",
    "static", "super", "this", "var",
};
static const gchar *const js_keywords_c[] = {
    "false", "Infinity", "NaN", "null", "true", "undefined",
};
static const gchar *const ts_keywords_b[] = {
    "abstract", "declare", "enum", "implements", "interface", "keyof", "namespace", "private",
    "protected", "public", "readonly", "satisfies", "type",
};
static const gchar *const ts_keywords_c[] = {
    "any", "bigint", "boolean", "never", "number", "object", "string", "symbol", "unknown",
};
static const VeltoKeywordGroup js_groups[] = {
    {kw_a_tag, js_keywords_a, G_N_ELEMENTS(js_keywords_a)},
    {kw_b_tag, js_keywords_b, G_N_ELEMENTS(js_keywords_b)},
    {kw_c_tag, js_keywords_c, G_N_ELEMENTS(js_keywords_c)},
    {kw_b_tag, ts_keywords_b, G_N_ELEMENTS(ts_keywords_b)},
    {kw_c_tag, ts_keywords_c, G_N_ELEMENTS(ts_keywords_c)},
};
/* TypeScript is JavaScript with the last two groups. */
const VeltoLanguageHighlight javascript_language = {"javascript", js_groups, 3, scan_line_js};
const VeltoLanguageHighlight typescript_language = {"typescript", js_groups,
                                                    G_N_ELEMENTS(js_groups), scan_line_js};

/* ---- Shell --------------------------------------------------------------------------------- */

/* Reserved words take the first colour and built-in commands the second, both only where a
   command stands; expansions ($HOME, ${x%.md}, $1) take the third, in double quotes and
   here-documents too; strings and here-document bodies the literal's. */

/* The family field: bits 0-1 what is open at the line's end (none, a single-quoted string, a
   double-quoted string, a here-document), bit 2 the here-document's word was quoted (its body
   does not expand), bit 3 it was opened with "<<-" (its end may be indented by tabs), bits 4-8
   the length of its word and bits 9-20 a hash of it. */
constexpr guint32 SH_OPEN_MASK = 3;
constexpr guint32 SH_SINGLE = 1;
constexpr guint32 SH_DOUBLE = 2;
constexpr guint32 SH_HEREDOC = 3;
constexpr guint32 SH_HEREDOC_QUOTED = 1u << 2;
constexpr guint32 SH_HEREDOC_TABS = 1u << 3;
constexpr int SH_LENGTH_SHIFT = 4;
constexpr guint32 SH_LENGTH_MAX = 31;
constexpr int SH_HASH_SHIFT = 9;
constexpr guint32 SH_HASH_BITS = 12;
constexpr guint32 SH_FIELD_BITS = 21;

static const gchar *const sh_reserved[] = {
    "case", "do", "done", "elif", "else", "esac", "fi", "for", "function", "if", "in",
    "select", "then", "time", "until", "while",
};
static const gchar *const sh_builtins[] = {
    "alias", "bg", "break", "builtin", "cd", "command", "continue", "declare", "echo", "eval",
    "exec", "exit", "export", "false", "fg", "getopts", "hash", "jobs", "kill", "let", "local",
    "printf", "pwd", "read", "readonly", "return", "set", "shift", "source", "test", "trap",
    "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "wait",
};
static const VeltoKeywordGroup sh_groups[] = {
    {kw_a_tag, sh_reserved, G_N_ELEMENTS(sh_reserved)},
    {kw_b_tag, sh_builtins, G_N_ELEMENTS(sh_builtins)},
};

/* Reserved words after which the next word is a command again. */
static const gchar *const sh_command_follows[] = {
    "do", "elif", "else", "if", "then", "time", "until", "while", nullptr,
};
/* Reserved words whose next word is a name that "in" may follow. */
static const gchar *const sh_in_follows[] = {"case", "for", "select", nullptr};

static gboolean is_sh_word_char(gchar c)
{
    return c != '\0' && !is_blank(c) && std::strchr(";&|()<>'\"$`\\{}", c) == nullptr;
}

/* The length of the parameter expansion at p ("$name", "$1", "$?", "${...}"), or 0. */
static gsize sh_variable_length(const gchar *p)
{
    if (p[0] != '$')
        return 0;
    if (p[1] == '{') {
        const gchar *close = std::strchr(p + 2, '}');
        return close != nullptr ? static_cast<gsize>(close + 1 - p) : std::strlen(p);
    }
    if (is_identifier_start(static_cast<guchar>(p[1])))
        return 1 + word_length(p + 1, "");
    if (is_dec_digit_char(p[1]) || (p[1] != '\0' && std::strchr("@*#?$!-", p[1]) != nullptr))
        return 2;
    return 0;
}

/* Text in which "$" expands: literal around each expansion, which is reported as a variable.
   Stops after `close` when it is not NUL, else at the end of the line; whether it closed. */
static gboolean scan_expanding_text(LineScan *scan, gint start, gchar close)
{
    while (*scan->pos != '\0') {
        const gchar c = *scan->pos;
        const gsize variable = sh_variable_length(scan->pos);
        if (variable > 0) {
            report(scan, start, literal_tag);
            const gint at = scan->index;
            advance_to(scan, scan->pos + variable);
            report(scan, at, kw_c_tag);
            start = scan->index;
            continue;
        }
        advance(scan);
        if (c == '\\' && *scan->pos != '\0') {
            advance(scan);
        } else if (close != '\0' && c == close) {
            report(scan, start, literal_tag);
            return TRUE;
        }
    }
    report(scan, start, literal_tag);
    return FALSE;
}

/* Skips to just after the next single quote; whether there was one. */
static gboolean scan_single_quoted(LineScan *scan, gint start)
{
    const gchar *close = std::strchr(scan->pos, '\'');
    advance_to(scan, close != nullptr ? close + 1 : scan->pos + std::strlen(scan->pos));
    report(scan, start, literal_tag);
    return close != nullptr;
}

/* A here-document's body line: the end when it holds just the word. */
static guint32 scan_heredoc_line(LineScan *scan, guint32 field)
{
    const gchar *word = scan->pos;
    if (field & SH_HEREDOC_TABS)
        while (*word == '\t')
            word++;
    const gsize len = std::strlen(word);
    const guint32 want = (field >> SH_LENGTH_SHIFT) & SH_LENGTH_MAX;
    if (len == want && delimiter_hash(word, len, SH_HASH_BITS) == field >> SH_HASH_SHIFT) {
        advance_to(scan, word);
        const gint start = scan->index;
        skip_to_end(scan);
        report(scan, start, literal_tag);
        return 0;
    }
    if (field & SH_HEREDOC_QUOTED) {
        const gint start = scan->index;
        skip_to_end(scan);
        report(scan, start, literal_tag);
    } else {
        scan_expanding_text(scan, scan->index, '\0');
    }
    return field;
}

/* "<<WORD", "<<-WORD", "<<'WORD'" at the position: skips it and gives the field that its body
   lines will need, or 0 when this is no here-document ("<<<" is a here-string). */
static guint32 scan_heredoc_start(LineScan *scan)
{
    const gchar *p = scan->pos + 2;
    guint32 field = SH_HEREDOC;
    if (*p == '<')
        return 0;
    if (*p == '-') {
        field |= SH_HEREDOC_TABS;
        p++;
    }
    while (is_blank(*p))
        p++;
    const gchar *word = p;
    gchar quote = '\0';
    if (*p == '\'' || *p == '"' || *p == '\\') {
        quote = *p == '\\' ? '\0' : *p;
        field |= SH_HEREDOC_QUOTED;
        p++;
    }
    const gsize len = word_length(p, "-.");
    if (len == 0 || len > SH_LENGTH_MAX)
        return 0;
    field |= static_cast<guint32>(len) << SH_LENGTH_SHIFT |
             delimiter_hash(p, len, SH_HASH_BITS) << SH_HASH_SHIFT;
    const gchar *end = p + len + (quote != '\0' && p[len] == quote ? 1 : 0);
    skip_ascii(scan, static_cast<gsize>(word - scan->pos));
    const gint start = scan->index;
    skip_ascii(scan, static_cast<gsize>(end - word));
    report(scan, start, literal_tag);
    return field;
}

struct ShellLine {
    LineScan scan;
    guint32 field;        /* what is open at the current position */
    guint32 heredoc;      /* the first here-document the line opens, for the lines after it */
    gboolean command;     /* the next word is a command */
    gint in_countdown;    /* words until the one that may be "in" */
};

static void scan_sh_word(ShellLine *sh)
{
    LineScan *scan = &sh->scan;
    const gchar *p = scan->pos;
    const gint start = scan->index;
    gsize len = 0;
    while (is_sh_word_char(p[len]))
        len++;
    advance_to(scan, scan->pos + len);
    const gboolean plain = word_length(p, "") == len;
    const gchar *tag = plain && sh->command ? lookup_keyword_tag(scan->language, p, len) : nullptr;
    if (plain && sh->in_countdown == 1 && len == 2 && std::strncmp(p, "in", 2) == 0)
        tag = kw_a_tag;
    if (tag)
        report(scan, start, tag);
    sh->in_countdown = MAX(sh->in_countdown - 1, 0);
    if (tag == kw_a_tag && word_in(p, len, sh_in_follows))
        sh->in_countdown = 2;
    /* An assignment before a command leaves the command to come. */
    sh->command = (tag == kw_a_tag && word_in(p, len, sh_command_follows)) ||
                  (sh->command && std::memchr(p, '=', len) != nullptr);
}

/* A string or an expansion stands for a word, which no keyword follows as a command. */
static void took_word(ShellLine *sh)
{
    sh->command = FALSE;
    sh->in_countdown = MAX(sh->in_countdown - 1, 0);
}

static void scan_sh_code(ShellLine *sh)
{
    LineScan *scan = &sh->scan;
    const gchar *p = scan->pos;
    const gint start = scan->index;
    if (*p == '\'') {
        skip_ascii(scan, 1);
        sh->field = scan_single_quoted(scan, start) ? 0 : SH_SINGLE;
        took_word(sh);
    } else if (*p == '"') {
        skip_ascii(scan, 1);
        sh->field = scan_expanding_text(scan, start, '"') ? 0 : SH_DOUBLE;
        took_word(sh);
    } else if (sh_variable_length(p) > 0) {
        advance_to(scan, scan->pos + sh_variable_length(p));
        report(scan, start, kw_c_tag);
        took_word(sh);
    } else if (p[0] == '<' && p[1] == '<') {
        const guint32 heredoc = scan_heredoc_start(scan);
        if (heredoc == 0)
            skip_ascii(scan, 2);
        else if (sh->heredoc == 0)
            sh->heredoc = heredoc;
    } else if (*p == '\\') {
        advance(scan);
        if (*scan->pos != '\0')
            advance(scan);
    } else if (is_sh_word_char(*p)) {
        scan_sh_word(sh);
    } else {
        if (std::strchr(";&|(){}`", *p) != nullptr)
            sh->command = TRUE;
        advance(scan);
    }
}

/* What is open at the line's start goes on first; then the line is commands. */
static void scan_sh_line(ShellLine *sh)
{
    LineScan *scan = &sh->scan;
    const guint32 open = sh->field & SH_OPEN_MASK;
    if (open == SH_HEREDOC) {
        sh->field = scan_heredoc_line(scan, sh->field);
        return;
    }
    if (open == SH_SINGLE && !scan_single_quoted(scan, 0))
        return;
    if (open == SH_DOUBLE && !scan_expanding_text(scan, 0, '"'))
        return;
    sh->field = 0;
    while (*scan->pos != '\0') {
        const gchar *p = scan->pos;
        if (*p == '#' && (p == scan->line || !is_sh_word_char(p[-1])))
            break;
        if (is_blank(*p))
            skip_ascii(scan, 1);
        else
            scan_sh_code(sh);
    }
    if (sh->heredoc != 0)
        sh->field = sh->heredoc;
}

static guint32 scan_shell_field(const VeltoLanguageHighlight *language, const gchar *line,
                                guint32 field, VeltoCodeTokenCallback on_token,
                                gpointer user_data)
{
    ShellLine sh{line_scan(language, line, on_token, user_data), field, 0, TRUE, 0};
    scan_sh_line(&sh);
    return sh.field;
}

static void scan_line_shell(const VeltoLanguageHighlight *language, const gchar *line,
                            VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                            gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    store_family_field(state,
                       scan_shell_field(language, line, family_field(state), on_token, user_data));
}

const VeltoLanguageHighlight shell_language = {"shell", sh_groups, G_N_ELEMENTS(sh_groups),
                                               scan_line_shell};

/* ---- Console sessions ---------------------------------------------------------------------- */

/* A line that begins with a prompt is a command, coloured as the shell colours it, with the
   prompt in the first colour; every other line is the command's output and stays plain. */

/* The shell's field, and above it one bit: the command of the line before goes on here (its
   line ended in a backslash, or left a string or a here-document open). */
constexpr guint32 CONSOLE_GOES_ON = 1u << SH_FIELD_BITS;

/* The length of the prompt that begins the line: "$ ", "# " or a word ending in one of them
   that names a user, host or directory ("me@box:~/src$ "); 0 for an output line. */
static gsize prompt_length(const gchar *line)
{
    const gchar *p = line;
    gboolean named = FALSE;
    while (*p != '\0' && !is_blank(*p) && !((*p == '$' || *p == '#') &&
                                            (p[1] == '\0' || p[1] == ' '))) {
        named = named || std::strchr("@:~", *p) != nullptr;
        p++;
    }
    if ((*p != '$' && *p != '#') || (p != line && !named))
        return 0;
    return static_cast<gsize>(p - line) + (p[1] == ' ' ? 2 : 1);
}

static void scan_line_console(const VeltoLanguageHighlight *language, const gchar *line,
                              VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                              gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    guint32 field = family_field(state);
    gsize prompt;
    if (field & CONSOLE_GOES_ON) {
        field &= ~CONSOLE_GOES_ON;
        /* Continuation lines often carry the shell's secondary prompt. */
        prompt = (line[0] == '>' && line[1] == ' ') ? 2 : 0;
    } else {
        prompt = prompt_length(line);
        field = 0;
        if (prompt == 0) {
            store_family_field(state, 0);
            return;
        }
    }
    const gint prompt_chars = static_cast<gint>(g_utf8_strlen(line, prompt));
    /* The prompt itself, without the space after it, marks the lines that were typed. */
    if (prompt > 0)
        on_token(0, prompt_chars - (line[prompt - 1] == ' ' ? 1 : 0), kw_a_tag, user_data);
    ShiftedTokens shifted{on_token, user_data, prompt_chars};
    field = scan_shell_field(&shell_language, line + prompt, field, on_shifted_token, &shifted);
    const gsize len = std::strlen(line);
    if (field != 0 || (len > prompt && line[len - 1] == '\\'))
        field |= CONSOLE_GOES_ON;
    store_family_field(state, field);
}

const VeltoLanguageHighlight console_language = {"console", nullptr, 0, scan_line_console};

} // namespace orvane_code
