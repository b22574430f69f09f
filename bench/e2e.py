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
  scroll   top to bottom of a laid-out document in page steps, each step drawn (e2e_view scroll).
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
# The quiet test: no CPU time used for this long means GTK has finished laying out.
QUIET_S = 1.0
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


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


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def launch_once(build, path, timeout_s=300):
    """One start of the program: times in ms from exec, and peak memory once quiet."""
    env = dict(os.environ, ORVANE_TIMING="1")
    args = [os.path.join(build, "orvane")] + ([path] if path else [])
    started = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("orvane-timing:"):
            raise RuntimeError(f"no timing line from {args}: {line!r}")
        times = {k: int(v) / 1000.0 for k, v in (f.split("=") for f in line.split()[1:])}
        # Quiet: the CPU time stays the same for QUIET_S; it counts from its last change.
        ticks, changed = cpu_ticks(proc.pid), time.monotonic()
        while time.monotonic() - changed < QUIET_S:
            if time.monotonic() - started > timeout_s:
                raise RuntimeError(f"{args} never went quiet")
            time.sleep(0.05)
            now = cpu_ticks(proc.pid)
            if now != ticks:
                ticks, changed = now, time.monotonic()
        base = started * 1000.0
        return {
            "first_frame_ms": times["first-draw-us"] - base,
            "render_idle_ms": times["render-end-us"] - times["render-start-us"],
            "to_render_start_ms": times["render-start-us"] - base,
            # The last CPU tick may lie up to one tick before the change was seen.
            "quiet_ms": (changed - started) * 1000.0,
            "peak_rss_mb": peak_rss_kb(proc.pid) / 1024.0,
        }
    finally:
        proc.kill()
        proc.wait()


def e2e_view(build, mode, path, runs):
    out = subprocess.run([os.path.join(build, "bench", "e2e_view"), mode, path, str(runs)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    warnings = sum(1 for line in out.stderr.splitlines() if "Gtk-WARNING" in line)
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    for row in rows:
        row["gtk_warnings_in_process"] = warnings
    return rows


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
        # A copy: the benchmark appends to the document it watches.
        copy = os.path.join(results, f"reload-{label}.md")
        with open(docs[label][0], "rb") as src, open(copy, "wb") as dst:
            dst.write(src.read())
        report["reload"][label] = medians(e2e_view(build, "reload", copy, reload_runs))
        print(f"  reload {label}: {report['reload'][label]}", file=sys.stderr)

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
    for name, value, limit, unit in targets:
        verdict = "PASS" if value <= limit else "MISS"
        print(f"{name:<46} {value:>8.0f}{unit} {limit:>8.0f}{unit}  {verdict}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--print":
        with open(sys.argv[2]) as f:
            print_report(json.load(f))
    else:
        main()
