#!/usr/bin/python3
"""The viewer as a screen reader meets it: the AT-SPI tree of the running program.

Run under a private display and session bus (the test setup and dbus-run-session give both); the
session bus starts the accessibility bus and registry on first use.
"""

import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from viewer import Session, wait_for  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
