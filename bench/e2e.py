#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end figures of the built program, as a user meets them.

Runs under a display (bench/run-e2e starts a private Xvfb). For every document it measures
  launch   exec of `orvane FILE` until the first frame drawn after the first render
           (ORVANE_TIMING=1 makes the program print the monotonic times of both), and until the
           process's CPU goes quiet (GTK has laid the whole document out by then);
  memory   peak resident memory (VmHWM) once the CPU is quiet;
  render   the renderer alone on a fresh buffer (bench/e2e_view render);
  reload   write of the file to the new text in the buffer, and to the first frame that shows
           the reader's place again, scrolled to the middle; frames drawn in between and until
           the restore that showed another place (bench/e2e_view reload);
  scroll   top to bottom of a laid-out document in page steps, each step drawn (e2e_view scroll);
  stall    the longest the window went unanswered, from its mapping until quiet at a launch and
           from the write until quiet at a reload: the longest round trip of the _NET_WM_PING
           messages bench/ping_window keeps sending it, as a window manager would;
  corpus   launches of the real-world documents bench/make-corpus gathers, beside the same
           launches of bench/minimal_view, the least a viewer on md4c and GtkTextView does.
Prints medians and target verdicts; writes everything to RESULTS_DIR/e2e.json.
  e2e.py BUILD_DIR RESULTS_DIR [--quick]
"""
import json
import os
import statistics
import subprocess
import sys
import time

KB = 1024
MB = 1024 * KB
SIZES = [("100KB", 100 * KB), ("1MB", MB), ("5MB", 5 * MB)]
MIX_VARIANTS = ["mixed", "table-heavy", "code-heavy", "deeply-nested", "image-heavy"]
# The quiet test: hardly any CPU time used for this long means GTK has finished laying out;
# answering the pings alone takes far less than the share allowed.
QUIET_S = 1.0
QUIET_CPU_SHARE = 0.03
# What a reader meets: documents at the sizes and shapes that once held the window, each opened
# and then reloaded. (label, gen_document arguments)
READER_DOCS = [
    ("prose 5MB", [str(5 * MB), "1", "prose"]),
    ("prose 50MB", [str(50 * MB), "1", "prose"]),
    ("code 5MB", [str(5 * MB), "1", "code-heavy"]),
    ("links 64000", ["--links", "64000", "1"]),
    ("mixed 5MB", [str(5 * MB), "1", "mixed"]),
    # As big as a document opened from a link may be.
    ("prose 60MB", [str(60 * MB), "2", "prose"]),
]
CORPUS_MB = [1, 2, 5, 10, 20]
READER_RUNS = 3


def generate(build, results):
    """The generator's documents, and a real-world-like 1 MB mix of all its variants."""
    docs = {}
    gen = os.path.join(build, "bench", "gen_document")
    for label, size in SIZES:
        path = os.path.join(results, f"mixed-{label}.md")
        with open(path, "wb") as f:
            subprocess.run([gen, str(size), "1", "mixed"], stdout=f, check=True)
        docs[label] = (path, size)
    path = os.path.join(results, "mix-1MB.md")
    with open(path, "wb") as f:
        for i, variant in enumerate(MIX_VARIANTS):
            part = subprocess.run([gen, str(MB // len(MIX_VARIANTS)), str(i + 1), variant],
                                  stdout=subprocess.PIPE, check=True).stdout
            f.write(part + b"\n\n")
    docs["mix1MB"] = (path, os.path.getsize(path))
    return docs


def reader_documents(build, results):
    gen = os.path.join(build, "bench", "gen_document")
    docs = {}
    for label, args in READER_DOCS:
        path = os.path.join(results, "reader-" + label.replace(" ", "-") + ".md")
        with open(path, "wb") as f:
            subprocess.run([gen] + args, stdout=f, check=True)
        docs[label] = path
    return docs


def corpus_documents(results):
    out = os.path.join(results, "corpus")
    subprocess.run([os.path.join(os.path.dirname(__file__), "make-corpus"), out]
                   + [str(n) for n in CORPUS_MB], check=True)
    return {f"{n}MB": os.path.join(out, f"corpus-{n}MB.md") for n in CORPUS_MB}


def cpu_ns(pid):
    """CPU time of every thread of the process so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def wait_quiet(pid, started, timeout_s):
    """Waits until the process has used less than QUIET_CPU_SHARE of a CPU over QUIET_S; returns
    the monotonic time that quiet second began."""
    samples = [(time.monotonic(), cpu_ns(pid))]
    while True:
        time.sleep(0.05)
        now = time.monotonic()
        if now - started > timeout_s:
            raise RuntimeError(f"process {pid} never went quiet")
        samples.append((now, cpu_ns(pid)))
        while len(samples) > 1 and now - samples[1][0] >= QUIET_S:
            samples.pop(0)
        then, cpu_then = samples[0]
        if now - then >= QUIET_S and samples[-1][1] - cpu_then < QUIET_CPU_SHARE * (now - then) * 1e9:
            return then


class Pinger:
    """bench/ping_window beside a process, pinging its window from the moment it is mapped."""

    def __init__(self, build, pid):
        self.proc = subprocess.Popen([os.path.join(build, "bench", "ping_window"), str(pid)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def finish(self):
        """Stops the pings: the monotonic µs of the mapping, and every (sent, answered) pair."""
        out, _ = self.proc.communicate()
        lines = out.splitlines()
        if not lines or not lines[0].startswith("mapped "):
            raise RuntimeError("the window was never mapped")
        pings = [tuple(int(x) for x in line.split()) for line in lines[1:]]
        return int(lines[0].split()[1]), pings


def longest_stall_ms(pings, start_us, end_us):
    """The longest the window left a ping unanswered within [start_us, end_us]."""
    longest = 0
    for sent, answered in pings:
        answered = end_us if answered < 0 else answered
        longest = max(longest, min(answered, end_us) - max(sent, start_us))
    return longest / 1000.0


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def launch_once(build, path, program="orvane", timeout_s=600):
    """One start of a program: times in ms from exec, peak memory once quiet, and the longest the
    window went unanswered from its mapping until then."""
    env = dict(os.environ, ORVANE_TIMING="1")
    args = [os.path.join(build, program)] + ([path] if path else [])
    started = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    pinger = Pinger(build, proc.pid)
    try:
        line = proc.stdout.readline()
        if not line.startswith("orvane-timing:"):
            raise RuntimeError(f"no timing line from {args}: {line!r}")
        times = {k: int(v) / 1000.0 for k, v in (f.split("=") for f in line.split()[1:])}
        quiet = wait_quiet(proc.pid, started, timeout_s)
        peak = peak_rss_kb(proc.pid) / 1024.0
        mapped_us, pings = pinger.finish()
        base = started * 1000.0
        return {
            "first_frame_ms": times["first-draw-us"] - base,
            "render_idle_ms": times["render-end-us"] - times["render-start-us"],
            "to_render_start_ms": times["render-start-us"] - base,
            "quiet_ms": (quiet - started) * 1000.0,
            "peak_rss_mb": peak,
            "mapped_ms": mapped_us / 1000.0 - base,
            "longest_stall_ms": longest_stall_ms(pings, mapped_us, int(quiet * 1e6)),
        }
    finally:
        proc.kill()
        proc.wait()
        if pinger.proc.poll() is None:
            pinger.proc.kill()
            pinger.proc.wait()


def e2e_view(build, mode, path, runs):
    """Runs of bench/e2e_view; each reload also gets the longest its window left a ping
    unanswered from the write until quiet."""
    proc = subprocess.Popen([os.path.join(build, "bench", "e2e_view"), mode, path, str(runs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pinger = Pinger(build, proc.pid) if mode == "reload" else None
    stdout, stderr = proc.communicate()
    pings = pinger.finish()[1] if pinger else []
    if proc.returncode != 0:
        raise RuntimeError(f"e2e_view {mode} {path} failed: {stderr[-2000:]}")
    warnings = sum(1 for line in stderr.splitlines() if "Gtk-WARNING" in line)
    rows = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    for row in rows:
        row["gtk_warnings_in_process"] = warnings
        if pinger:
            row["longest_stall_ms"] = longest_stall_ms(pings, row.pop("written_at_us"),
                                                       row.pop("quiet_at_us"))
    return rows


def copy_of(path, results, label):
    """A copy of the document to reload: the benchmark appends to the one it watches."""
    copy = os.path.join(results, f"reload-{label.replace(' ', '-')}.md")
    with open(path, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    return copy


def medians(rows):
    keys = [k for k in rows[0] if isinstance(rows[0][k], (int, float)) and k != "run"]
    return {k: statistics.median(r[k] for r in rows) for k in keys}


def main():
    build, results = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    runs = 2 if quick else 5
    os.makedirs(results, exist_ok=True)
    docs = generate(build, results)
    report = {"runs": runs, "documents": {k: v[1] for k, v in docs.items()}}

    print("launch (median of %d)" % runs, file=sys.stderr)
    launch = {"welcome": medians([launch_once(build, None) for _ in range(runs)])}
    for label, (path, _) in docs.items():
        launch[label] = medians([launch_once(build, path) for _ in range(runs)])
        print(f"  {label}: {launch[label]}", file=sys.stderr)
    report["launch"] = launch

    report["render"] = {label: medians(e2e_view(build, "render", path, runs))
                        for label, (path, _) in docs.items()}

    reload_runs = 2 if quick else 3
    report["reload"] = {}
    for label in ("100KB", "1MB", "5MB"):
        copy = copy_of(docs[label][0], results, label)
        report["reload"][label] = medians(e2e_view(build, "reload", copy, reload_runs))
        print(f"  reload {label}: {report['reload'][label]}", file=sys.stderr)

    reader_runs = 1 if quick else READER_RUNS
    report["reader"] = {}
    for label, path in reader_documents(build, results).items():
        row = {"bytes": os.path.getsize(path),
               "launch": medians([launch_once(build, path) for _ in range(reader_runs)]),
               "reload": medians(e2e_view(build, "reload", copy_of(path, results, label),
                                          reader_runs))}
        report["reader"][label] = row
        print(f"  {label}: {row}", file=sys.stderr)

    report["corpus"] = {}
    for size, path in corpus_documents(results).items():
        row = {"bytes": os.path.getsize(path)}
        for program in ("orvane", "bench/minimal_view"):
            row[program] = medians([launch_once(build, path, program) for _ in range(reader_runs)])
        report["corpus"][size] = row
        print(f"  corpus {size}: {row}", file=sys.stderr)

    report["scroll"] = {"5MB": medians(e2e_view(build, "scroll", docs["5MB"][0],
                                                1 if quick else 3))}

    with open(os.path.join(results, "e2e.json"), "w") as f:
        json.dump(report, f, indent=2)
    print_report(report)


def print_report(r):
    docs = r["documents"]
    print(f"\n{'document':<9} {'size KB':>8} {'render':>8} {'first frame':>12} "
          f"{'quiet':>9} {'peak RSS MB':>12} {'MB per MB':>10}")
    base_rss = r["launch"]["welcome"]["peak_rss_mb"]
    w = r["launch"]["welcome"]
    print(f"{'welcome':<9} {'-':>8} {'-':>8} {w['first_frame_ms']:>10.0f}ms "
          f"{w['quiet_ms']:>7.0f}ms {base_rss:>12.1f} {'-':>10}")
    for label, size in docs.items():
        l = r["launch"][label]
        per_mb = (l["peak_rss_mb"] - base_rss) / (size / MB)
        print(f"{label:<9} {size / KB:>8.0f} {r['render'][label]['render_ms']:>6.0f}ms "
              f"{l['first_frame_ms']:>10.0f}ms {l['quiet_ms']:>7.0f}ms "
              f"{l['peak_rss_mb']:>12.1f} {per_mb:>10.1f}")

    print(f"\n{'reload':<7} {'render':>8} {'to buffer':>10} {'to restore':>11} {'to shown':>10} "
          f"{'frames elsewhere':>17}")
    for label, x in r["reload"].items():
        print(f"{label:<7} {x['render_ms']:>6.0f}ms {x['write_to_buffer_ms']:>8.0f}ms "
              f"{x['write_to_restore_ms']:>9.0f}ms {x['write_to_shown_ms']:>8.0f}ms "
              f"{x['frames_elsewhere']:>17.0f}")
    print(f"\n{'scroll':<7} {'steps':>6} {'total':>9} {'per step':>9} {'slowest':>8} "
          f"{'GTK warnings':>13}")
    for label, x in r["scroll"].items():
        print(f"{label:<7} {x['steps']:>6.0f} {x['total_ms']:>7.0f}ms {x['per_step_ms']:>7.1f}ms "
              f"{x['slowest_step_ms']:>6.0f}ms {x['gtk_warnings_in_process']:>13.0f}")

    print(f"\n{'reader':<12} {'size MB':>8} {'first frame':>12} {'quiet':>9} {'peak RSS':>9} "
          f"{'stall':>8} | {'reload: shown':>14} {'quiet':>9} {'stall':>8} {'elsewhere':>10}")
    for label, x in r.get("reader", {}).items():
        l, rl = x["launch"], x["reload"]
        print(f"{label:<12} {x['bytes'] / MB:>8.1f} {l['first_frame_ms']:>10.0f}ms "
              f"{l['quiet_ms']:>7.0f}ms {l['peak_rss_mb']:>7.0f}MB {l['longest_stall_ms']:>6.0f}ms | "
              f"{rl['write_to_shown_ms']:>12.0f}ms {rl['write_to_quiet_ms']:>7.0f}ms "
              f"{rl['longest_stall_ms']:>6.0f}ms {rl['frames_elsewhere']:>10.0f}")

    print(f"\n{'corpus':<7} {'first frame':>12} {'minimal':>9} {'ratio':>6} | {'stall':>8} "
          f"{'minimal':>8} | {'quiet':>9} {'minimal':>9} | {'peak RSS':>9} {'minimal':>8}")
    for size, x in r.get("corpus", {}).items():
        o, m = x["orvane"], x["bench/minimal_view"]
        print(f"{size:<7} {o['first_frame_ms']:>10.0f}ms {m['first_frame_ms']:>7.0f}ms "
              f"{o['first_frame_ms'] / m['first_frame_ms']:>6.1f} | {o['longest_stall_ms']:>6.0f}ms "
              f"{m['longest_stall_ms']:>6.0f}ms | {o['quiet_ms']:>7.0f}ms {m['quiet_ms']:>7.0f}ms | "
              f"{o['peak_rss_mb']:>7.0f}MB {m['peak_rss_mb']:>6.0f}MB")

    print(f"\n{'target':<46} {'measured':>10} {'limit':>10}  result")
    targets = []
    empty = w["first_frame_ms"]
    for label in ("1MB", "mix1MB"):
        limit = 2 * (r["render"][label]["render_ms"] + empty)
        targets.append((f"launch {label}: first frame <= 2x (render + empty)",
                        r["launch"][label]["first_frame_ms"], limit, "ms"))
    for label, x in r["reload"].items():
        targets.append((f"reload {label}: to buffer <= 150 + render + 30",
                        x["write_to_buffer_ms"], 180 + x["render_ms"], "ms"))
        targets.append((f"reload {label}: to place shown <= 150 + render + 100",
                        x["write_to_shown_ms"], 250 + x["render_ms"], "ms"))
        targets.append((f"reload {label}: frames showing another place",
                        x["frames_elsewhere"], 0, ""))
    for label, size in docs.items():
        targets.append((f"memory {label}: peak <= welcome + 15x size",
                        r["launch"][label]["peak_rss_mb"], base_rss + 15 * size / MB, "MB"))
    first_frame_limits = {"prose 5MB": 250, "prose 50MB": 1500, "code 5MB": 600, "mixed 5MB": 1000}
    for label, x in r.get("reader", {}).items():
        if label in first_frame_limits:
            targets.append((f"{label}: first frame", x["launch"]["first_frame_ms"],
                            first_frame_limits[label], "ms"))
        for when in ("launch", "reload"):
            targets.append((f"{label}: longest stall at {when}", x[when]["longest_stall_ms"],
                            100, "ms"))
    if "mixed 5MB" in r.get("reader", {}):
        targets.append(("reload mixed 5MB: place shown <= 2 s after write",
                        r["reader"]["mixed 5MB"]["reload"]["write_to_shown_ms"], 2000, "ms"))
    for size, x in r.get("corpus", {}).items():
        o, m = x["orvane"], x["bench/minimal_view"]
        if size != "2MB":
            targets.append((f"corpus {size}: first frame <= 1.5x minimal",
                            o["first_frame_ms"], 1.5 * m["first_frame_ms"], "ms"))
        targets.append((f"corpus {size}: longest stall", o["longest_stall_ms"], 100, "ms"))
    for name, value, limit, unit in targets:
        verdict = "PASS" if value <= limit else "MISS"
        print(f"{name:<46} {value:>8.0f}{unit} {limit:>8.0f}{unit}  {verdict}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--print":
        with open(sys.argv[2]) as f:
            print_report(json.load(f))
    else:
        main()
