#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How long the built program takes to quit, as a user meets it.

Runs under a display (bench/run-quit starts a private Xvfb). For every case the program opens
the document, the render and GTK's layout finish (the CPU goes quiet), then Ctrl+Q is pressed
and three moments are taken:
  gone     the window no longer shows (unmapped or destroyed on the X server);
  saved    config.ini has been written;
  exit     the process has ended.
Cases: a 5 MB document, one after a reload that marked 65,536 changes, 5,000 tables all selected
and copied, and one of 64 MiB (the largest the program opens). Targets: gone and saved within 0.5 s, exit within 1 s.
  quit.py BUILD_DIR RESULTS_DIR [RUNS]
"""
import json
import os
import statistics
import subprocess
import sys
import time

MB = 1024 * 1024
QUIET_S = 1.0
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
TARGETS = {"gone": 500.0, "saved": 500.0, "exit": 1000.0}


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_quiet(pid, timeout_s=600):
    """Until the process used no CPU for QUIET_S."""
    deadline = time.monotonic() + timeout_s
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= QUIET_S:
            return True
    return False


def window_of(pid, timeout_s=60):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid),
                                "--name", "Orvane"], capture_output=True, text=True).stdout.split()
        if found:
            return found[-1]
        time.sleep(0.05)
    raise RuntimeError("no window")


def window_shown(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True)
    return info.returncode == 0 and "IsViewable" in info.stdout


def config_path():
    base = os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config"))
    return os.path.join(base, "orvane", "config.ini")


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def prose(size):
    out, i = [], 0
    total = 0
    while True:
        piece = f"Paragraph {i} walks through the quick brown fox, jumps over the lazy dog.\n\n"
        if total + len(piece) > size:
            break
        out.append(piece)
        total += len(piece)
        i += 1
    return "".join(out)


def changes_document(count, edited):
    """`count` changes once edited: a paragraph kept, one that differs, and so on. The kept ones
    occur once on each side, which lets the diff find every change within its bound."""
    word = "Edited" if edited else "Line"
    return "".join(f"Kept {i}.\n\n{word} {i}.\n\n" for i in range(count))


def run_case(build, results, name, setup):
    """One launch: opens the document, lets `setup(pid, window, path)` act, quits."""
    path = os.path.join(results, f"{name}.md")
    proc = subprocess.Popen([os.path.join(build, "orvane"), path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        window = window_of(proc.pid)
        if not wait_quiet(proc.pid):
            raise RuntimeError("never quiet")
        setup(proc.pid, window, path)
        before = mtime(config_path())
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        start = time.monotonic()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
        gone = saved = None
        while proc.poll() is None or gone is None or saved is None:
            now = time.monotonic()
            if gone is None and not window_shown(window):
                gone = now
            if saved is None and mtime(config_path()) != before:
                saved = now
            if now - start > 120:
                raise RuntimeError("did not quit in 120 s")
            if proc.poll() is not None:
                gone = gone or now
                saved = saved or (now if mtime(config_path()) != before else None)
                if saved is None:
                    raise RuntimeError("exited without saving the settings")
            time.sleep(0.002)
        exited = time.monotonic()
        return {"gone": (gone - start) * 1e3, "saved": (saved - start) * 1e3,
                "exit": (exited - start) * 1e3}
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def nothing(pid, window, path):
    pass


def reload_with(text):
    def act(pid, window, path):
        with open(path, "w") as f:
            f.write(text)
        # The watch reloads and marks the changes; the marks are done once it is quiet again.
        time.sleep(0.5)
        wait_quiet(pid)
    return act


def copy_all(pid, window, path):
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers",
                    "ctrl+a", "ctrl+c"], check=True)
    wait_quiet(pid)


def main():
    build, results = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(results, exist_ok=True)
    gen = os.path.join(build, "bench", "gen_document")
    with open(os.path.join(results, "5MB.md"), "wb") as f:
        subprocess.run([gen, str(5 * MB), "1", "mixed"], stdout=f, check=True)
    write(results, "tables5000copied",
          "".join(f"| a | b |\n|---|---|\n| c{i} | d |\n\n" for i in range(5000)))
    with open(os.path.join(results, "64MiB.md"), "w") as f:
        f.write(prose(64 * MB))
    cases = [("5MB", lambda: None, nothing),
             ("changes65536", lambda: write(results, "changes65536", changes_document(65536, False)),
              reload_with(changes_document(65536, True))),
             ("tables5000copied", lambda: None, copy_all),
             ("64MiB", lambda: None, nothing)]
    only = os.environ.get("ORVANE_QUIT_CASES")
    figures = {}
    for name, prepare, setup in cases:
        if only and name not in only.split(","):
            continue
        samples = []
        for _ in range(runs):
            prepare()
            samples.append(run_case(build, results, name, setup))
        figures[name] = samples
        medians = {k: statistics.median(s[k] for s in samples) for k in TARGETS}
        verdict = all(medians[k] <= TARGETS[k] for k in TARGETS)
        print(f"{name:<14} gone {medians['gone']:8.1f} ms  saved {medians['saved']:8.1f} ms  "
              f"exit {medians['exit']:8.1f} ms  {'PASS' if verdict else 'MISS'}", flush=True)
    with open(os.path.join(results, "quit.json"), "w") as f:
        json.dump(figures, f, indent=1)


def write(results, name, text):
    with open(os.path.join(results, f"{name}.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
