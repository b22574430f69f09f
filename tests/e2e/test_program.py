#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The built viewer as a user runs it: command line, title, settings file, theme, links.

Run under a private display and session bus (the test setup and dbus-run-session give both).
"""

import configparser
import os
import shutil
import subprocess
import unittest
from pathlib import Path

from viewer import BINARY, Session, run_tool, wait_for

SOURCE_ROOT = Path(os.environ["ORVANE_SOURCE_ROOT"])
APP_ID = "io.orvane.Viewer"

# The fourteen keys in the order the file is written, with the values of a fresh record; the
# window's geometry is whatever the display made of it, so only its keys are compared.
SETTINGS_LAYOUT = [
    ("Window", "x", None), ("Window", "y", None), ("Window", "width", None),
    ("Window", "height", None), ("Window", "maximized", None),
    ("Appearance", "font_family", "Cantarell"), ("Appearance", "font_size", "16"),
    ("Appearance", "theme", "dark"),
    ("Markdown", "h1_color", "#61AFEF"), ("Markdown", "h2_color", "#C678DD"),
    ("Markdown", "h3_color", "#E5C07B"), ("Markdown", "list_bullet_color", "#61AFEF"),
    ("Editor", "word_wrap", "true"), ("Editor", "auto_reload", "true"),
]

LINK_COLOUR = (0x61, 0xAF, 0xEF)


def load_failure(path):
    return f"Failed to load markdown file '{path}': Failed to open file “{path}”: No such file or directory"


def patch_below_text(shot):
    """The colours of a patch in the lower middle of the window, where a one-line document
    leaves nothing but the view's background."""
    return shot.colours_in(shot.width // 2 - 20, shot.height * 3 // 4, 40, 40)


def key_file_entries(text):
    """(group, key, value) for every key line, in file order."""
    group, entries = None, []
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            group = line[1:-1]
        elif line and not line.startswith("#"):
            key, _, value = line.partition("=")
            entries.append((group, key, value))
    return entries


class CommandLine(unittest.TestCase):
    def test_title_and_messages_follow_the_arguments(self):
        cases = [
            ("no arguments", [], "Orvane", []),
            ("the first readable file wins", ["first.md", "second.md"], "Orvane - first.md", []),
            ("a missing file before a readable one", ["missing.md", "first.md"],
             "Orvane - first.md", ["missing.md"]),
            ("only missing files", ["missing.md", "gone.md"], "Orvane",
             ["missing.md", "gone.md", "Orvane: unable to open provided file(s)"]),
        ]
        for label, args, title, messages in cases:
            with self.subTest(label), Session() as s:
                s.write("first.md", "# First\n")
                s.write("second.md", "# Second\n")
                s.start(*args)
                s.wait_title(title)
                self.assertEqual(s.quit(), 0)
                expected = [load_failure(s.docs / m) if m.endswith(".md") else m for m in messages]
                self.assertEqual(s.stderr_lines(), expected)


class SettingsFile(unittest.TestCase):
    def test_ctrl_q_writes_the_fourteen_keys(self):
        cases = [
            ("no settings file", None, {}),
            # What the user typed in survives as values; comments and unknown groups do not.
            ("an edited settings file",
             "# chosen by hand\n[Appearance]\ntheme=light\nfont_size=20\n\n[Plugins]\nspell=true\n",
             {"theme": "light", "font_size": "20"}),
        ]
        for label, seed, changed in cases:
            with self.subTest(label), Session(settings=seed) as s:
                s.start()
                s.wait_title("Orvane")
                self.assertEqual(s.quit(), 0)
                text = s.settings_path.read_text()
                entries = key_file_entries(text)
                self.assertEqual([(g, k) for g, k, _ in entries],
                                 [(g, k) for g, k, _ in SETTINGS_LAYOUT])
                for (_, key, value), (_, _, default) in zip(entries, SETTINGS_LAYOUT):
                    if default is None:
                        self.assertRegex(value, r"^(-?\d+|true|false)$", key)
                    else:
                        self.assertEqual(value, changed.get(key, default), key)
                self.assertEqual([line for line in text.splitlines() if line.startswith("#")], [])
                self.assertEqual(s.stderr_lines(), [])


class Theme(unittest.TestCase):
    def test_theme_sets_the_document_background(self):
        for theme, colour in [("light", (0xFF, 0xFF, 0xFF)), ("dark", (0x1E, 0x1E, 0x1E))]:
            with self.subTest(theme), Session(settings=f"[Appearance]\ntheme={theme}\n") as s:
                s.write("short.md", "One line.\n")
                s.start("short.md")
                wait_for(lambda: patch_below_text(s.screenshot()), lambda seen: seen == {colour},
                         f"a {theme} document area")
                self.assertEqual(s.quit(), 0)


class Links(unittest.TestCase):
    def test_click_hands_the_link_to_the_desktop_handler(self):
        with Session() as s:
            record = s.root / "opened-uris"
            handler = s.root / "record-uri"
            handler.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
            handler.chmod(0o755)
            apps = s.data_home / "applications"
            apps.mkdir()
            (apps / "orvane-test-uri-recorder.desktop").write_text(
                "[Desktop Entry]\nType=Application\nName=URI recorder\nNoDisplay=true\n"
                f"Exec={handler} %u\nMimeType=x-scheme-handler/https;\n")
            (s.config_home / "mimeapps.list").write_text(
                "[Default Applications]\n"
                "x-scheme-handler/https=orvane-test-uri-recorder.desktop\n")
            # A target without a scheme goes out as https, so this also checks that rewrite.
            s.write("links.md", "[the guide](example.org/guide)\n\nPlain text below.\n")
            s.start("links.md")
            points = wait_for(lambda: s.screenshot().points_of(LINK_COLOUR), bool,
                              "the rendered link")
            xs, ys = [x for x, _ in points], [y for _, y in points]
            s.click((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
            opened = wait_for(lambda: record.read_text() if record.exists() else "",
                              lambda text: text.endswith("\n"), "the handler to record the link")
            self.assertEqual(opened, "https://example.org/guide\n")
            self.assertEqual(s.quit(), 0)
            self.assertEqual(s.stderr_lines(), [])


def x_property(window_id, name):
    """The value xprop shows for a property of the window, or None when it has none."""
    out = run_tool("xprop", "-id", window_id, "-notype", name).stdout.decode().strip()
    _, sep, value = out.partition(" = ")
    return value if sep else None


class Desktop(unittest.TestCase):
    def test_version_and_help(self):
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True,
                                 check=False)
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, f"orvane {os.environ['ORVANE_VERSION']}\n", ""))
        shown = subprocess.run([BINARY, "--help"], capture_output=True, text=True, check=False)
        self.assertEqual(shown.returncode, 0)
        lines = shown.stdout.splitlines()
        self.assertEqual(lines[:4], ["Usage:", "  orvane [OPTION…] [FILE…]", "",
                                     "Show Markdown documents as styled, read-only text."])
        self.assertIn("--version", shown.stdout)

    def test_window_has_the_icon_and_the_class_the_desktop_entry_names(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(SOURCE_ROOT / "data" / f"{APP_ID}.desktop.in", encoding="utf-8")
        with Session() as s:
            # The icon where an installation in the home would put it.
            apps = s.data_home / "icons" / "hicolor" / "scalable" / "apps"
            apps.mkdir(parents=True)
            shutil.copy(SOURCE_ROOT / "data" / "icons" / "hicolor" / "scalable" / "apps" /
                        f"{APP_ID}.svg", apps)
            s.write("doc.md", "# Doc\n")
            s.start("doc.md")
            s.wait_title("Orvane - doc.md")
            # WM_CLASS = "orvane", "Orvane": the instance, then the class.
            wm_class = [part.strip().strip('"') for part in
                        (x_property(s.window_id, "WM_CLASS") or "").split(",")]
            self.assertEqual(wm_class[1:], [entry["Desktop Entry"]["StartupWMClass"]])
            icon = x_property(s.window_id, "_NET_WM_ICON")
            self.assertIsNotNone(icon, "the window has no icon")
            self.assertEqual(s.quit(), 0)
            self.assertEqual(s.stderr_lines(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
