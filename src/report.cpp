// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include <cstdarg>

namespace {

// One sink serves the whole process: setting another replaces it, and while it is null news is
// dropped.
VeltoReportSink report_sink = nullptr;
gpointer report_data = nullptr;

} // namespace

void velto_report_set_sink(VeltoReportSink sink, gpointer data)
{
    report_sink = sink;
    report_data = data;
}

void velto_report(const gchar *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *line = g_strdup_vprintf(format, args);
    va_end(args);
    g_printerr("%s", line);
    if (report_sink == nullptr)
        return;
    // Trimmed only after printing, which needs the newline; the line is freed on return, so a sink
    // that keeps it must copy it.
    g_strchomp(line);
    report_sink(line, report_data);
}

void velto_report_news(const gchar *text)
{
    if (report_sink != nullptr)
        report_sink(text, report_data);
}

gchar *velto_report_excerpt(const gchar *text)
{
    constexpr glong kQuotedChars = 200;
    // Counts characters, not bytes, so the cut never splits a UTF-8 sequence: 200 come back whole,
    // 201 as 200 plus the ellipsis. The caller frees either result.
    if (g_utf8_strlen(text, -1) <= kQuotedChars)
        return g_strdup(text);
    g_autofree gchar *start = g_utf8_substring(text, 0, kQuotedChars);
    return g_strconcat(start, "…", nullptr);
}
