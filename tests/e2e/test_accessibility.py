#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The viewer as a screen reader meets it: the AT-SPI tree of the running program.

Run under a private display and session bus (the test setup and dbus-run-session give both); the
session bus starts the accessibility bus and registry on first use.
"""

import subprocess
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from viewer import Session, run_tool, wait_for  # noqa: E402

BUTTON_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON}


def descendants(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from descendants(child)


def tree_text(node, depth=0):
    """The tree as indented "[role] 'name'" lines, for failure messages."""
    lines = [f"{'  ' * depth}[{node.get_role_name()}] {node.get_name()!r}"]
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            lines.append(tree_text(child, depth + 1))
    return "\n".join(lines)


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        candidate = desktop.get_child_at_index(i)
        if candidate is not None and candidate.get_process_id() == pid:
            return candidate
    return None


def frame_of(session):
    """The viewer's main window as the accessibility registry shows it."""
    def probe():
        found = application_of(session.process.pid)
        frames = [] if found is None else [n for n in descendants(found)
                                           if n.get_role() == Atspi.Role.FRAME]
        return frames[0] if frames else None
    return wait_for(probe, bool, "the viewer on the accessibility bus")


def text_of(node):
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def document_lines(frame):
    """The document view's text, line by line, blank lines dropped; None while a walk of the tree
    does not find exactly one view (a reload adds its change notice while we walk)."""
    views = [n for n in descendants(frame) if n.get_role() == Atspi.Role.TEXT
             and n.get_parent().get_role() == Atspi.Role.SCROLL_PANE]
    if len(views) != 1:
        return None
    return [line for line in text_of(views[0]).splitlines() if line.strip()]


def wait_for_lines(frame, expected, what):
    try:
        return wait_for(lambda: document_lines(frame), lambda lines: lines == expected, what)
    except AssertionError as error:
        raise AssertionError(f"{error}\n{tree_text(frame)}") from None


def accessible_session():
    return Session(accessible=True)


class Buttons(unittest.TestCase):
    def test_every_button_has_a_name(self):
        with accessible_session() as s:
            s.start()
            frame = frame_of(s)
            names = [n.get_name() for n in descendants(frame) if n.get_role() in BUTTON_ROLES]
            tree = tree_text(frame)
            self.assertNotIn("", names, tree)
            # The header bar's commands are icons only: their names are all a reader can say.
            commands = ["Open", "Reload", "Find", "Settings"]
            starts = [i for i in range(len(names)) if names[i:i + len(commands)] == commands]
            self.assertTrue(starts, f"no {commands} in {names}:\n{tree}")
            # The find bar's arrows would otherwise be read out as "Up" and "Down".
            for name in ("Previous Match", "Next Match"):
                self.assertIn(name, names, tree)
            views = [n.get_name() for n in descendants(frame) if n.get_role() == Atspi.Role.TEXT
                     and n.get_parent().get_role() == Atspi.Role.SCROLL_PANE]
            self.assertEqual(views, ["Document"], tree)
            self.assertEqual(s.quit(), 0)


class DocumentText(unittest.TestCase):
    def test_rendered_text_is_readable(self):
        cases = [
            ("the welcome document", None,
             ["Orvane", "Use the Open button to load a markdown document."]),
            ("a document", "# Reading aloud\n\nText with *emphasis*, `code` and a [link](x.md).\n",
             ["Reading aloud", "Text with emphasis, code and a link."]),
        ]
        for label, source, expected in cases:
            with self.subTest(label), accessible_session() as s:
                args = [] if source is None else [str(s.write("doc.md", source))]
                s.start(*args)
                frame = frame_of(s)
                wait_for_lines(frame, expected, f"the text of {label}")
                self.assertEqual(s.quit(), 0)

    def test_edit_on_disk_reaches_the_reader(self):
        with accessible_session() as s:
            path = s.write("notes.md", "First version of the notes.\n")
            s.start(str(path))
            frame = frame_of(s)
            wait_for_lines(frame, ["First version of the notes."], "the first text")
            # Nothing is sent to the window: the change on disk alone must bring the new text.
            path.write_text("Second version, rewritten in place.\n")
            wait_for_lines(frame, ["Second version, rewritten in place."], "the edited text")
            self.assertEqual(s.quit(), 0)
            self.assertEqual(s.stderr_lines(), [])


def document_view(frame):
    views = [n for n in descendants(frame) if n.get_role() == Atspi.Role.TEXT
             and n.get_parent().get_role() == Atspi.Role.SCROLL_PANE]
    return views[0] if len(views) == 1 else None


def write_picture(path):
    # The smallest PNG there is: one red pixel, written by hand so that the test needs no
    # image library of its own.
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00")
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels)
                     + chunk(b"IEND", b""))


STRUCTURE = """# Title

| Name | Size |
| --- | ---: |
| apple | 1 |
| pear | 2 |

![A red square](red.png)

![](plain.png)

![](missing.png)

Read [the site](https://example.org/a) or [the part](#second-part).

## Second part

End.
"""


class DocumentStructure(unittest.TestCase):
    def start(self, s):
        write_picture(s.docs / "red.png")
        write_picture(s.docs / "plain.png")
        s.start(str(s.write("doc.md", STRUCTURE)))
        frame = frame_of(s)
        wait_for_lines(frame, ["Title", "Read the site or the part.", "Second part", "End."],
                       "the document")
        return frame

    def test_tables_are_read_row_by_row_under_their_headers(self):
        with accessible_session() as s:
            frame = self.start(s)
            tables = wait_for(lambda: [n for n in descendants(document_view(frame))
                                       if n.get_role() == Atspi.Role.TABLE],
                              lambda found: len(found) == 1, "one table")
            table = tables[0]
            self.assertEqual((Atspi.Table.get_n_rows(table), Atspi.Table.get_n_columns(table)),
                             (3, 2))
            cells = [(c.get_role(), c.get_name()) for c in
                     (table.get_child_at_index(i) for i in range(table.get_child_count()))]
            header, cell = Atspi.Role.COLUMN_HEADER, Atspi.Role.TABLE_CELL
            self.assertEqual(cells, [(header, "Name"), (header, "Size"), (cell, "apple"),
                                     (cell, "1"), (cell, "pear"), (cell, "2")], tree_text(table))
            self.assertEqual(Atspi.Table.get_column_header(table, 1).get_name(), "Size")
            self.assertEqual(Atspi.Table.get_accessible_at(table, 2, 0).get_name(), "pear")
            self.assertEqual(s.quit(), 0)

    def test_pictures_are_named_by_their_description_or_file(self):
        with accessible_session() as s:
            frame = self.start(s)
            names = wait_for(lambda: sorted(n.get_name() for n in descendants(document_view(frame))
                                            if n.get_role() == Atspi.Role.IMAGE),
                             lambda found: len(found) == 3, "three pictures")
            self.assertEqual(names, ["A red square", "picture missing.png", "picture plain.png"])
            self.assertEqual(s.quit(), 0)

    def test_links_reached_by_tab_are_announced_with_their_target(self):
        with accessible_session() as s:
            frame = self.start(s)
            view = document_view(frame)
            Atspi.Component.grab_focus(view)

            def announced():
                return [n.get_name() for n in descendants(view)
                        if n.get_role() == Atspi.Role.NOTIFICATION
                        and n.get_state_set().contains(Atspi.StateType.SHOWING)]
            for link, expected in (("the site", "Link the site: https://example.org/a"),
                                   ("the part", "Link the part: Heading: Second part")):
                run_tool("xdotool", "key", "--window", s.window_id, "Tab")
                wait_for(announced, lambda names, e=expected: names == [e], expected)
                # The caret goes with the focus: a reader's review of the text starts there.
                caret = Atspi.Text.get_caret_offset(view)
                self.assertEqual(Atspi.Text.get_text(view, caret, caret + len(link)), link)
            self.assertEqual(s.quit(), 0)

    def test_links_and_heading_levels_are_read_with_the_text(self):
        with accessible_session() as s:
            frame = self.start(s)
            view = document_view(frame)
            links = []
            for i in range(Atspi.Hypertext.get_n_links(view)):
                link = Atspi.Hypertext.get_link(view, i)
                start, end = link.get_start_index(), link.get_end_index()
                links.append((link.get_uri(0), Atspi.Text.get_text(view, start, end)))
                self.assertEqual(Atspi.Hypertext.get_link_index(view, start), i)
            self.assertEqual(links, [("https://example.org/a", "the site"),
                                     ("#second-part", "the part")])
            # Line by line, as a reader goes through the text; the style of each line's start.
            styles, offset = [], 0
            while offset < Atspi.Text.get_character_count(view):
                line = Atspi.Text.get_string_at_offset(view, offset, Atspi.TextGranularity.LINE)
                if line.content.strip():
                    attributes = Atspi.Text.get_attribute_run(view, line.start_offset, False)[0]
                    styles.append((line.content.strip(), attributes.get("paragraph-style")))
                offset = max(line.end_offset, offset + 1)
            self.assertIn(("Title", "Heading 1"), styles)
            self.assertIn(("Second part", "Heading 2"), styles)
            self.assertIn(("End.", None), styles)
            self.assertEqual(s.quit(), 0)


class SettingsDialog(unittest.TestCase):
    def test_every_control_is_named_by_its_caption(self):
        with accessible_session() as s:
            s.start()
            frame = frame_of(s)
            settings = [n for n in descendants(frame) if n.get_role() in BUTTON_ROLES
                        and n.get_name() == "Settings"][0]
            # Clicked, not activated through AT-SPI: the dialog runs a loop of its own, and the
            # bridge would answer nothing else until the activation had returned.
            box = Atspi.Component.get_extents(settings, Atspi.CoordType.WINDOW)
            s.click(box.x + box.width // 2, box.y + box.height // 2)
            app = application_of(s.process.pid)
            dialog = wait_for(lambda: next((n for n in descendants(app)
                                            if n.get_role() == Atspi.Role.DIALOG), None),
                              bool, "the settings dialog")
            controls = {Atspi.Role.PUSH_BUTTON, Atspi.Role.SPIN_BUTTON, Atspi.Role.COMBO_BOX}
            named = {n.get_name(): n for n in descendants(dialog) if n.get_role() in controls}
            tree = tree_text(dialog)
            for name in ("Theme", "Font", "Font Size", "Heading 1", "Heading 2", "Heading 3",
                         "List bullet"):
                self.assertIn(name, named, tree)
                labels = [target.get_name() for relation in named[name].get_relation_set()
                          if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY
                          for target in (relation.get_target(i)
                                         for i in range(relation.get_n_targets()))]
                self.assertEqual(labels, [name + ":"], tree)
            self.assertEqual(named["Font Size"].get_role(), Atspi.Role.SPIN_BUTTON)
            cancel = [n for n in descendants(dialog) if n.get_role() == Atspi.Role.PUSH_BUTTON
                      and n.get_name() == "Cancel"][0]
            box = Atspi.Component.get_extents(cancel, Atspi.CoordType.SCREEN)
            subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                            str(box.y + box.height // 2), "click", "1"], check=True)
            wait_for(lambda: any(n.get_role() == Atspi.Role.DIALOG for n in descendants(app)),
                     lambda shown: not shown, "the dialog to close")
            self.assertEqual(s.quit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
