# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the built viewer the way a user does and watches it from outside: its window on the X
display, screenshots, keys and clicks through xdotool, its standard error and settings file.

Each session has a home and XDG directories of its own, so cases never see each other's settings.
Every wait polls a condition against a generous deadline; nothing relies on a fixed sleep.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

BINARY = os.environ["ORVANE_BINARY"]
DEADLINE = 20.0


def wait_for(probe, accept, what, timeout=DEADLINE):
    """Calls probe() until accept() takes its value, which is returned; fails after timeout,
    quoting the last value seen."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if accept(value):
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}; last saw {value!r}")
        time.sleep(0.05)


def run_tool(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)


class Image:
    """A window screenshot as 8-bit RGB rows."""

    def __init__(self, ppm):
        # Exactly one whitespace byte ends the header; pixel bytes may look like whitespace.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
        if header is None:
            raise ValueError("expected an 8-bit binary PPM")
        self.width, self.height = int(header[1]), int(header[2])
        self.data = ppm[header.end():]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def colours_in(self, left, top, width, height):
        return {self.pixel(x, y) for y in range(top, top + height) for x in range(left, left + width)}

    def points_of(self, colour):
        needle, points = bytes(colour), []
        i = self.data.find(needle)
        while i >= 0:
            if i % 3 == 0:
                y, x = divmod(i // 3, self.width)
                points.append((x, y))
            i = self.data.find(needle, i + 1)
        return points


class Session:
    """One run of the viewer; use as a context manager so that a failing case still ends it."""

    def __init__(self, settings=None, accessible=False):
        self.root = Path(tempfile.mkdtemp(prefix="orvane-e2e-"))
        self.docs = self.root / "docs"
        self.config_home = self.root / "config"
        self.data_home = self.root / "data"
        for d in (self.docs, self.config_home, self.data_home, self.root / "home",
                  self.root / "state", self.root / "cache"):
            d.mkdir()
        if settings is not None:
            self.settings_path.parent.mkdir()
            self.settings_path.write_text(settings)
        self.env = dict(os.environ, HOME=str(self.root / "home"),
                        XDG_CONFIG_HOME=str(self.config_home),
                        XDG_DATA_HOME=str(self.data_home), XDG_STATE_HOME=str(self.root / "state"),
                        XDG_CACHE_HOME=str(self.root / "cache"))
        # The test environment keeps the accessibility bridge off; a screen reader needs it on.
        if accessible:
            self.env.pop("NO_AT_BRIDGE", None)
        else:
            self.env["NO_AT_BRIDGE"] = "1"
        self.stderr_path = self.root / "stderr"
        self.process = None
        self.window_id = None

    @property
    def settings_path(self):
        return self.config_home / "orvane" / "config.ini"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, name, text):
        path = self.docs / name
        path.write_text(text)
        return path

    def start(self, *args):
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([BINARY, *args], cwd=self.docs, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=stderr)
        self.window_id = wait_for(self._find_window, bool, "the viewer's window")
        return self

    def _find_window(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the viewer ended with status {self.process.returncode}; "
                                 f"stderr: {self.stderr_text()!r}")
        found = run_tool("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid))
        ids = found.stdout.split()
        return ids[0].decode() if ids else None

    def title(self):
        out = run_tool("xprop", "-id", self.window_id, "-notype", "_NET_WM_NAME").stdout.decode()
        # _NET_WM_NAME = "Orvane - doc.md"
        _, sep, value = out.strip().partition(" = ")
        return value[1:-1] if sep and value.startswith('"') else None

    def wait_title(self, expected):
        return wait_for(self.title, lambda t: t == expected, f"the title {expected!r}")

    def screenshot(self):
        shot = subprocess.run(["import", "-window", self.window_id, "-depth", "8", "ppm:-"],
                              capture_output=True, check=False)
        if shot.returncode != 0:
            raise AssertionError(f"no screenshot of the window: {shot.stderr.decode()}")
        return Image(shot.stdout)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", self.window_id, str(x), str(y),
                        "click", "1"], check=True)

    def quit(self):
        """Ctrl+Q as a user types it; returns the exit status once the process has ended."""
        # The window can close before the key release reaches it, and xdotool then dies with an
        # X error; the release below keeps Control and Q from staying held for the next case.
        run_tool("xdotool", "key", "--window", self.window_id, "ctrl+q")
        run_tool("xdotool", "keyup", "ctrl+q")
        return wait_for(self.process.poll, lambda status: status is not None,
                        "the viewer to exit after Ctrl+Q")

    def stderr_text(self):
        return self.stderr_path.read_text()

    def stderr_lines(self):
        return self.stderr_text().splitlines()
