#!/usr/bin/python3
"""Measuring helpers for scripts/figures and scripts/soak.

  launch OUT -- PROGRAM ARGS...
      Starts the program and writes to OUT, one "KEY VALUE" a line as they
      become known: "pid", "exec_ns" (CLOCK_MONOTONIC just before the program
      was started) and "mapped_ns" (when the X server reported the program's
      first top-level window mapped). Exits with the program's status.
  sample PID INTERVAL OUT
      Until PID ends, appends every INTERVAL seconds
      "<monotonic ns> <utime+stime ticks> <VmRSS kB> <VmHWM kB>" to OUT.
  latency HOST_OUT STREAM_NUMBER PRESENTS
      Matches the test host's frames of its STREAM_NUMBER-th stream (FRAME
      lines, sentns = after the frame's last datagram) with the program's
      present record (PRESENT lines) by RTP timestamp and prints the latency
      figures as "KEY VALUE" lines.
  usage SAMPLES SKIP
      From a sample file: CPU time (all threads) per second of wall time and
      memory, leaving out the first SKIP seconds; RSS growth is from the
      first sample kept to the last.
  gaps PRESENTS [HOST_OUT]
      The longest time between two presents; with the host's reports, also
      how many frames the link lost between them (a lost frame stops the
      picture until the next key frame).
  self-test
      Checks the matching on a small made-up stream with drops.
"""

import os
import subprocess
import sys
import time

# The test host stamps frame n (counted from 1) with RTP time (n-1)*90000/fps.
RTP_RATE = 90000


def host_frames(lines, stream_number):
    """(fps, {rtp: sentns}, lost rtps) of the stream_number-th stream."""
    seen = 0
    fps = None
    frames = {}
    lost = set()
    for line in lines:
        if line.startswith("STREAM "):
            seen += 1
            if seen == stream_number:
                fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
                fps = int(fields["fps"])
            elif seen > stream_number:
                break
            continue
        if seen != stream_number or not line.startswith("FRAME "):
            continue
        fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
        index = int(fields["index"])
        rtp = ((index - 1) * RTP_RATE // fps) & 0xFFFFFFFF
        frames[rtp] = int(fields["sentns"])
        if fields.get("lost") == "1":
            lost.add(rtp)
    return fps, frames, lost


def presents(lines):
    """[(rtp or None, ns)] in the order they were presented."""
    out = []
    for line in lines:
        if not line.startswith("PRESENT "):
            continue
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        rtp = None if fields["rtp"] == "none" else int(fields["rtp"])
        out.append((rtp, int(fields["ns"])))
    return out


def percentile(sorted_values, p):
    """Nearest-rank percentile."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def match(frames, shown):
    """Latencies (ns) of the presented frames the host sent, and counts."""
    latencies = []
    unmatched = 0
    repeated = 0
    done = set()
    for rtp, ns in shown:
        if rtp is None or rtp not in frames:
            unmatched += 1
            continue
        if rtp in done:
            repeated += 1
            continue
        done.add(rtp)
        latencies.append(ns - frames[rtp])
    return latencies, unmatched, repeated


def latency_report(host_lines, stream_number, present_lines):
    fps, frames, lost = host_frames(host_lines, stream_number)
    shown = presents(present_lines)
    latencies, unmatched, repeated = match(frames, shown)
    values = sorted(latencies)
    report = {
        "fps": fps,
        "host_frames": len(frames),
        "host_lost": len(lost),
        "presents": len(shown),
        "matched": len(values),
        "unmatched": unmatched,
        "repeated": repeated,
        "negative": sum(1 for v in values if v < 0),
        "median_ms": "%.2f" % (percentile(values, 50) / 1e6) if values else "nan",
        "p99_ms": "%.2f" % (percentile(values, 99) / 1e6) if values else "nan",
        "max_ms": "%.2f" % (values[-1] / 1e6) if values else "nan",
        "first_present_ns": shown[0][1] if shown else 0,
        "last_present_ns": shown[-1][1] if shown else 0,
    }
    return report


def longest_gap(shown):
    gap, at, _ = longest_gap_between(shown)
    return gap, at


def longest_gap_between(shown):
    """(gap ns, start ns, (rtp before, rtp after))"""
    gap = 0
    at = 0
    around = (None, None)
    for (ra, a), (rb, b) in zip(shown, shown[1:]):
        if b - a > gap:
            gap, at, around = b - a, a, (ra, rb)
    return gap, at, around


def read_lines(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def connect_display():
    """The X server as the program reaches it: its abstract socket first, as
    libxcb does, so that a server of another network namespace holding the
    same display number's socket file is not the one watched."""
    from Xlib import display
    from Xlib.support import unix_connect

    plain = unix_connect._get_unix_socket

    def abstract_first(address):
        if not address.startswith("\0"):
            try:
                return plain("\0" + address)
            except OSError:
                pass
        return plain(address)

    unix_connect._get_unix_socket = abstract_first
    return display.Display()


def launch(out_path, argv):
    import select
    from Xlib import X

    d = connect_display()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    net_wm_pid = d.intern_atom("_NET_WM_PID")
    out = open(out_path, "w", buffering=1)
    exec_ns = time.monotonic_ns()
    child = subprocess.Popen(argv)
    out.write("pid %d\nexec_ns %d\n" % (child.pid, exec_ns))
    try:
        mapped = False
        while not mapped and child.poll() is None:
            while d.pending_events():
                event = d.next_event()
                if event.type != X.MapNotify:
                    continue
                now = time.monotonic_ns()
                try:
                    prop = event.window.get_full_property(net_wm_pid, X.AnyPropertyType)
                except Exception:
                    prop = None
                if prop is not None and len(prop.value) and prop.value[0] == child.pid:
                    out.write("mapped_ns %d\n" % now)
                    mapped = True
                    break
            if not mapped:
                # Wakes on X traffic or every few milliseconds to see the child.
                select.select([d.fileno()], [], [], 0.005)
        d.close()
    except Exception as e:
        # The program runs on without the watch; its window time is unknown.
        out.write("watch_error %s\n" % type(e).__name__)
    sys.exit(child.wait())


def sample(pid, interval, out_path):
    tick = os.sysconf("SC_CLK_TCK")
    with open(out_path, "a", buffering=1) as out:
        out.write("# clk_tck %d\n" % tick)
        while True:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    stat = f.read()
                with open("/proc/%d/status" % pid) as f:
                    status = f.read()
            except OSError:
                return
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = int(fields[11]) + int(fields[12])  # utime, stime
            kb = {}
            for line in status.splitlines():
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    kb[key] = int(value.split()[0])
            if fields[0] == "Z" or "VmRSS" not in kb:
                return
            out.write("%d %d %d %d\n" % (time.monotonic_ns(), ticks, kb["VmRSS"], kb["VmHWM"]))
            time.sleep(interval)


def usage(path, skip):
    rows = []
    tick = 100
    for line in read_lines(path):
        if line.startswith("# clk_tck "):
            tick = int(line.split()[2])
        elif line and not line.startswith("#"):
            rows.append([int(v) for v in line.split()])
    if not rows:
        return {}
    start = rows[0][0] + int(skip * 1e9)
    kept = [r for r in rows if r[0] >= start] or rows[-1:]
    first, last = kept[0], kept[-1]
    seconds = (last[0] - first[0]) / 1e9
    cpu = (last[1] - first[1]) / tick / seconds if seconds > 0 else float("nan")
    return {
        "seconds": "%.1f" % seconds,
        "cpu_per_second": "%.2f" % cpu,
        "rss_first_kb": first[2],
        "rss_last_kb": last[2],
        "rss_max_kb": max(r[2] for r in kept),
        "hwm_kb": last[3],
        "rss_growth_pct": "%.1f" % (100.0 * (last[2] - first[2]) / first[2]),
    }


def self_test():
    # 60 fps: frame n has RTP (n-1)*1500. Frame 3 was dropped by the pacer,
    # frame 5 lost on the way, one present has no timestamp.
    host = ["STREAM codec=h264 width=1920 height=1080 fps=60",
            "FRAME index=1 key=1 bytes=9 md5=x lost=0 sentns=1000000",
            "FRAME index=2 key=0 bytes=9 md5=x lost=0 sentns=17000000",
            "FRAME index=3 key=0 bytes=9 md5=x lost=0 sentns=34000000",
            "FRAME index=4 key=0 bytes=9 md5=x lost=0 sentns=50000000",
            "FRAME index=5 key=0 bytes=9 md5=x lost=1 sentns=67000000",
            "FRAME index=6 key=0 bytes=9 md5=x lost=0 sentns=84000000",
            "STREAM codec=h264 width=1280 height=720 fps=120",
            "FRAME index=1 key=1 bytes=9 md5=x lost=0 sentns=900000000"]
    shown = ["PRESENT rtp=0 ns=3000000",
             "PRESENT rtp=1500 ns=21000000",
             "PRESENT rtp=4500 ns=53000000",
             "PRESENT rtp=none ns=60000000",
             "PRESENT rtp=7500 ns=90000000"]
    r = latency_report(host, 1, shown)
    expect = {"fps": 60, "host_frames": 6, "host_lost": 1, "presents": 5, "matched": 4,
              "unmatched": 1, "negative": 0, "median_ms": "3.00", "max_ms": "6.00"}
    bad = {k: (r[k], v) for k, v in expect.items() if r[k] != v}
    second = latency_report(host, 2, ["PRESENT rtp=0 ns=905000000"])
    if second["matched"] != 1 or second["median_ms"] != "5.00":
        bad["second stream"] = second
    if longest_gap(presents(shown)) != (32000000, 21000000):
        bad["gap"] = longest_gap(presents(shown))
    if bad:
        print("self-test failed:", bad)
        sys.exit(1)
    print("self-test passed")


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "launch" and len(sys.argv) > 4 and sys.argv[3] == "--":
        launch(sys.argv[2], sys.argv[4:])
    elif cmd == "sample" and len(sys.argv) == 5:
        sample(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif cmd == "latency" and len(sys.argv) == 5:
        r = latency_report(read_lines(sys.argv[2]), int(sys.argv[3]), read_lines(sys.argv[4]))
        for k, v in r.items():
            print(k, v)
    elif cmd == "usage" and len(sys.argv) == 4:
        for k, v in usage(sys.argv[2], float(sys.argv[3])).items():
            print(k, v)
    elif cmd == "gaps" and len(sys.argv) in (3, 4):
        shown = presents(read_lines(sys.argv[2]))
        gap, at, (before, after) = longest_gap_between(shown)
        print("presents", len(shown))
        print("longest_gap_ms %.2f" % (gap / 1e6))
        print("longest_gap_at_ns", at)
        if len(sys.argv) == 4 and before is not None and after is not None:
            _, _, lost = host_frames(read_lines(sys.argv[3]), 1)
            print("longest_gap_lost_frames", sum(1 for r in lost if before < r < after))
    elif cmd == "self-test":
        self_test()
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
