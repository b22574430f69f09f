// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <glib.h>

G_BEGIN_DECLS

struct VeltoLanguageHighlight;

struct VeltoKeywordGroup {
    const gchar *tag_name;
    const gchar *const *keywords;
    gsize keyword_count;
};

/* Carried from line to line within one code block. */
struct VeltoCodeScanState {
    /* Zero means no block comment or multi-line string is open. */
    guint32 flags;
};

/* Offsets are characters within the scanned line, end exclusive. */
typedef void (*VeltoCodeTokenCallback)(gint start, gint end, const gchar *tag_name,
                                       gpointer user_data);

typedef void (*VeltoCodeScanLineFunc)(const VeltoLanguageHighlight *language, const gchar *line,
                                      VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                                      gpointer user_data);

struct VeltoLanguageHighlight {
    const gchar *language;
    const VeltoKeywordGroup *groups;
    gsize group_count;
    VeltoCodeScanLineFunc scan_line;
};

const VeltoLanguageHighlight *velto_code_lookup_language(const gchar *language);
/* The languages beyond C, Java and Python, by any of their names, matched without case after
   trimming ASCII white space; NULL for a name that is not one of them. */
const VeltoLanguageHighlight *velto_code_lookup_extra_language(const gchar *language);
void velto_code_scan_state_reset(VeltoCodeScanState *state);
void velto_code_scan_line(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                          gpointer user_data);

G_END_DECLS
