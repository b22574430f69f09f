// SPDX-License-Identifier: GPL-3.0-or-later
/* Throughput of the line scanners over large generated code samples.
   Run with --benchmark_repetitions=N and read the median of bytes_per_second. */

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "code_highlight.h"

namespace {

// Builds synthetic source text in many languages and measures how fast the line scanner gets
// through it. A seeded Generator drives build_sample, whose callbacks append lines until a sample
// holds 4 MiB of text, which is 4 shifted left by 20, or 4194304 bytes. scan_sample then looks the
// language up by name and passes the lines in order to the scanner, one full pass per iteration,
// with one scan state carried from line to line. C, Java and Python use templates written in code,
// while the other languages draw whole lines from a table. All of them are registered during
// static initialization, before main starts.
constexpr std::size_t sample_bytes = 4u << 20;

/* A fixed linear congruential generator: the same sample on every machine and library. */
struct Generator {
    // Advances with every draw, so adding, removing or reordering a draw changes all the text
    // generated after it.
    std::uint64_t seed;
    std::size_t next(std::size_t bound)
    {
        // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus, so the overflow
        // is intended.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so only the top 31 bits are
        // used. The result lies in 0 to bound - 1, and bound must not be zero.
        return static_cast<std::size_t>(seed >> 33) % bound;
    }
    template <std::size_t N> const char *pick(const char *const (&items)[N]) { return items[next(N)]; }
};

// Several names start with a keyword, such as integer, returned and in_place, so matching a prefix
// is not enough to recognize one. Others hold multi-byte UTF-8 letters.
const char *const identifiers[] = {
    "count", "buffer", "index", "value", "result", "node", "length", "x", "y2", "item_list",
    "in_place", "integer", "returned", "caf\u00e9", "\u00fcber", "tmp", "self_check", "is_ok",
};
// Filler for comments and strings. It includes keywords and a number, which are plain text there,
// and a backslash followed by n, which reads as an escape inside a string.
const char *const words[] = {
    "the", "scanner", "reads", "one", "line", "int", "return", "while", "class", "and",
    "\u00e9t\u00e9", "na\u00efve", "\u65e5\u672c", "quote", "\\n", "if", "value", "42",
};

std::string words_run(Generator &g, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        if (i)
            s += ' ';
        s += g.pick(words);
    }
    return s;
}

/* Builds lines until the sample holds `sample_bytes`; `emit` appends one or more lines. */
template <typename Emit> std::vector<std::string> build_sample(Emit emit)
{
    // Each sample starts from the same seed, so its content does not depend on which samples were
    // built before it.
    Generator g{0x5eed};
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    // The last call may overshoot the target, since its lines are kept whole. Blank lines add no
    // bytes, so emit must keep producing some non-empty lines or the loop would not end.
    while (bytes < sample_bytes) {
        const std::size_t before = lines.size();
        emit(g, lines);
        for (std::size_t i = before; i < lines.size(); i++)
            bytes += lines[i].size();
    }
    return lines;
}

std::vector<std::string> c_like_sample(bool java)
{
    static const char *const numbers[] = {"0", "42", "0x1fUL", "1.5e3f", ".5", "10ULL", "0b101u", "0777", "1e-5F"};
    static const char *const types[] = {"int", "unsigned long", "double", "char", "float", "short"};
    return build_sample([java](Generator &g, std::vector<std::string> &out) {
        // Both are drawn before the case is chosen, even for cases that use neither, and the same
        // name is repeated within one construct.
        const std::string id = g.pick(identifiers);
        const std::string num = g.pick(numbers);
        switch (g.next(10)) {
        case 0:
            out.push_back(std::string("    ") + g.pick(types) + " " + id + " = " + num + ";");
            break;
        case 1:
            out.push_back("    if (" + id + " > " + num + ") return " + id + ";");
            break;
        case 2:
            // The comment closes in the middle of the third line with code after it, so the
            // scanner has to carry its state over two line ends and then return to code.
            out.push_back("    /* " + words_run(g, 6));
            out.push_back("       " + words_run(g, 8));
            out.push_back("       " + words_run(g, 4) + " */ " + id + "++;");
            break;
        case 3:
            // Escaped quotes inside the string, and in half of the draws inside the character
            // literal, must not end the literal early.
            out.push_back("    log(\"" + words_run(g, 5) + " \\\"%d\\\"\\n\", " + id + ", '" +
                          (g.next(2) ? "\\''" : "x'") + ");");
            break;
        case 4:
            out.push_back("    " + id + " = " + id + " * " + num + "; // " + words_run(g, 5));
            break;
        case 5:
            out.push_back("    for (" + std::string(g.pick(types)) + " i = 0; i < " + num +
                          "; i++) {");
            out.push_back("        " + id + "[i] = (" + g.pick(types) + ") i;");
            out.push_back("    }");
            break;
        case 6:
            if (java) {
                out.push_back("    String " + id + " = \"\"\"");
                // The single quotes around q lie inside the text block and do not close it; only
                // three in a row do.
                out.push_back("        " + words_run(g, 7) + " \"q\"");
                out.push_back("        \"\"\";");
            } else {
                out.push_back("static const char *" + id + " = \"" + words_run(g, 6) + "\";");
            }
            break;
        case 7:
            out.push_back(java ? "public final class " + id + " extends Base {"
                               : "struct " + id + " { volatile int " + id + "; };");
            break;
        case 8:
            out.push_back("");
            break;
        default:
            out.push_back("    while (" + id + " != " + num + ") { " + id + " = next(" + id + "); }");
            break;
        }
    });
}

std::vector<std::string> python_sample()
{
    static const char *const numbers[] = {"0", "1_000", "0xff", "1.5e3", ".5j", "0o17", "0b101", "1e-3j", "007"};
    static const char *const prefixes[] = {"", "b", "r", "f", "rb", "u"};
    return build_sample([](Generator &g, std::vector<std::string> &out) {
        const std::string id = g.pick(identifiers);
        const std::string num = g.pick(numbers);
        switch (g.next(9)) {
        case 0:
            out.push_back("def " + id + "(self, " + g.pick(identifiers) + "=None):");
            break;
        case 1:
            out.push_back("    return " + id + " if " + id + " is not None else " + num);
            break;
        case 2:
            out.push_back("    \"\"\"" + words_run(g, 6));
            // The hash sits inside the open triple-quoted string, so it starts no comment.
            out.push_back("    " + words_run(g, 8) + " # not a comment");
            out.push_back("    " + words_run(g, 3) + "\"\"\"");
            break;
        case 3:
            out.push_back("    " + id + " = " + g.pick(prefixes) + "'" + words_run(g, 5) + " \\'q\\''");
            break;
        case 4:
            out.push_back("    " + id + " += " + num + "  # " + words_run(g, 5));
            break;
        case 5:
            out.push_back("    for " + id + " in range(" + num + "):");
            out.push_back("        yield " + id + " and True or False");
            break;
        case 6:
            out.push_back("    match " + id + ":");
            out.push_back("        case _: pass");
            break;
        case 7:
            out.push_back("");
            break;
        default:
            out.push_back("    with open(" + id + ") as f: " + id + " = lambda x: x * " + num);
            break;
        }
    });
}

// Adds up the token lengths, which gives the scan a result that depends on every token reported.
void on_token(gint start, gint end, const gchar *, gpointer user_data)
{
    *static_cast<gint64 *>(user_data) += end - start;
}

void scan_sample(benchmark::State &state, const char *language_name,
                 const std::vector<std::string> &lines)
{
    const VeltoLanguageHighlight *language = velto_code_lookup_language(language_name);
    if (language == nullptr)
        language = velto_code_lookup_extra_language(language_name);
    std::size_t bytes = 0;
    // The extra byte stands for the newline, which the stored lines leave out.
    for (const std::string &line : lines)
        bytes += line.size() + 1;
    gint64 covered = 0;
    for (auto _ : state) {
        // A fresh state for each pass keeps a string or comment left open at the end of the sample
        // from leaking into the next iteration.
        VeltoCodeScanState scan_state{};
        velto_code_scan_state_reset(&scan_state);
        for (const std::string &line : lines)
            velto_code_scan_line(language, line.c_str(), &scan_state, on_token, &covered);
        benchmark::DoNotOptimize(covered);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ScanC(benchmark::State &state)
{
    // The library may call this function several times while it settles the iteration count and
    // for repetitions; the static builds the sample once, outside the timed loop.
    static const std::vector<std::string> lines = c_like_sample(false);
    scan_sample(state, "c", lines);
}

void BM_ScanJava(benchmark::State &state)
{
    static const std::vector<std::string> lines = c_like_sample(true);
    scan_sample(state, "java", lines);
}

void BM_ScanPython(benchmark::State &state)
{
    static const std::vector<std::string> lines = python_sample();
    scan_sample(state, "python", lines);
}

BENCHMARK(BM_ScanC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanJava)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPython)->Unit(benchmark::kMillisecond);

/* The languages of the second table, each from a handful of typical lines (constructs over
   lines included) drawn at random until the sample is full. */
struct LineMix {
    const char *language;
    // Must not be empty, because its size is the bound of the draw. An empty string stands for a
    // blank line.
    std::vector<const char *> lines;
};

// Lines are drawn independently, so an opener such as the heredoc start may be followed by
// unrelated lines, which are then scanned in the open state until a closing line turns up.
const LineMix line_mixes[] = {
    {"cpp", {"template <typename T> class Box final { public: T get() const noexcept; };",
             "    for (auto &item : items) if (item.ready()) return item; // if",
             "    auto sql = R\"q(select * from t where a = 'x')q\"; /* int */",
             "    constexpr std::size_t n = 0x1fULL + sizeof(int);", ""}},
    {"js", {"import { readFile } from 'node:fs'; // if",
            "const re = /ab+c\\/[/]/gi, ratio = total / count / 2;",
            "const msg = `Hello ${user.name ?? \"guest\"}, you have ${count} new",
            "messages` + (await fetch(url)).status; /* return */",
            "export async function load(path) { return JSON.parse(await readFile(path)); }", ""}},
    {"sh", {"for f in *.md; do echo \"file $f ${f%.md}\" 'if $x'; done",
            "if [ -n \"$HOME\" ]; then export PATH=$HOME/bin:$PATH; fi # comment",
            "cat <<EOF", "  body with $USER and if then", "EOF", ""}},
    {"console", {"$ npm install --save-dev orvane", "added 12 packages in 3s",
                 "me@box:~/src$ echo \"$HOME\" && cd build", "output line if then", ""}},
    {"json", {"  \"name\": \"orvane\", \"version\": -1.5e3, \"private\": true,",
              "  \"files\": [\"true\", 2, null], // comment", ""}},
    {"yaml", {"name: CI  # comment", "on: [push, pull_request]", "    runs-on: \"ubuntu-latest\"",
              "      - run: |", "          make test", "        env: {CI: true, RETRIES: 3}", ""}},
    {"toml", {"[package]", "name = \"orvane\" # comment", "dob = 1979-05-27T07:32:00Z",
              "point = { x = 1, y.z = false }", ""}},
    {"rust", {"fn longest<'a>(x: &'a str) -> &'a str { if x.is_empty() { x } else { x } }",
              "let raw = r#\"a \"quoted\" if\"#; let v: Vec<u32> = vec![1_000u32, 0xffu8];",
              "/* outer /* inner */ still */ let c = 'x';", ""}},
    {"go", {"func main() { for i := range 10 { fmt.Println(i, nil) } } // if",
            "    msg := `raw", "still` + \"s\"", ""}},
    {"css", {"@media (max-width: 600px) {",
             "  .nav > a:hover, #main { color: #fff; margin: 0 auto; }",
             "}", "/* comment */ body { font-family: \"Helvetica\", sans-serif; }", ""}},
    {"html", {"<p class=\"main\">text &amp; more <a href=\"/x?a=1\">link</a></p>",
              "<!-- comment -->", "<img src=\"a.png\"", "     alt=\"A\">", ""}},
    {"diff", {"@@ -1,3 +1,4 @@ int main()", " context line", "-removed line", "+added line"}},
};

std::vector<std::string> mixed_sample(const LineMix &mix)
{
    return build_sample([&mix](Generator &g, std::vector<std::string> &out) {
        out.push_back(mix.lines[g.next(mix.lines.size())]);
    });
}

/* Registered before main runs, as the macros above do. */
[[maybe_unused]] const bool extra_registered = [] {
    // The lambdas keep references to the table's elements, which is sound because the table has
    // static storage and is initialized earlier in this same file.
    for (const LineMix &mix : line_mixes)
        benchmark::RegisterBenchmark((std::string("BM_Scan/") + mix.language).c_str(),
                                     [&mix](benchmark::State &state) {
                                         // Built on each call, before timing starts. A static here
                                         // would be shared by all the mixes, since they use one
                                         // lambda, and would hold only the first one's sample.
                                         scan_sample(state, mix.language, mixed_sample(mix));
                                     })
            ->Unit(benchmark::kMillisecond);
    // The value carries no information; the variable exists so that its initializer runs the
    // registrations.
    return true;
}();

} // namespace

BENCHMARK_MAIN();
