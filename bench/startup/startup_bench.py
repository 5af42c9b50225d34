#!/usr/bin/env python3
"""Start-up time and idle memory of the real program under Xvfb.

Runs `quorvalen` again and again in a fresh home and measures the time from
just before exec to the moment its host grid shows its first frame (the log
line "Host grid's first frame shown at <ms>", stamped with the wall clock),
with the caches warm (kept from a run before) and cold (emptied before each
run), with no hosts and with 20 saved hosts. Then it leaves one program
running with 20 hosts being polled and reads its proportional set size (PSS).

The saved hosts stand on loopback addresses where nothing listens, so every
poll is refused at once and nothing leaves the machine; every server the
program might reach is set to a closed loopback port.

Not part of the test run: timings depend on the machine and its load.

    bench/startup/startup_bench.py [--program build/release/app/quorvalen]
                                   [--runs 20] [--idle-seconds 60]
"""

import argparse
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ORG = "Quorvalen Game Streaming Project"
APP = "Quorvalen"
READY = re.compile(r"Host grid's first frame shown at (\d+)")
BOUND_SECONDS = 120


def settings_text(hosts):
    lines = [
        "[General]",
        "updateserver=https://127.0.0.1:1",
        "compatserver=https://127.0.0.1:1",
        "mappingserver=https://127.0.0.1:1",
        "connectivitytestserver=127.0.0.1",
        "connectivitytestport=1",
        "stunserver=127.0.0.1",
        "stunport=1",
        "mdns=false",
        "richpresence=false",
    ]
    if hosts:
        lines.append("")
        lines.append("[hosts]")
        for i in range(1, hosts + 1):
            lines.append(f"{i}\\hostname=Bench host {i}")
            lines.append(f"{i}\\uuid=00000000-0000-0000-0000-{i:012d}")
            lines.append(f"{i}\\manualaddress=127.0.0.{i + 1}")
            lines.append(f"{i}\\manualport=47989")
        lines.append(f"size={hosts}")
    return "\n".join(lines) + "\n"


class Home:
    def __init__(self, hosts):
        self.root = tempfile.mkdtemp(prefix="qv-startup-bench-")
        self.hosts = hosts
        for sub in ("config", "cache", "data", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        self.write_settings()

    def write_settings(self):
        conf_dir = os.path.join(self.root, "config", ORG)
        os.makedirs(conf_dir, exist_ok=True)
        path = os.path.join(conf_dir, APP + ".conf")
        # Keep the identity a first run made: only the first run pays for it.
        identity = ""
        if os.path.exists(path):
            with open(path) as f:
                identity = "".join(l for l in f if l.startswith(("certificate=", "key=", "uniqueid=")))
        text = settings_text(self.hosts)
        text = text.replace("[General]\n", "[General]\n" + identity, 1)
        with open(path, "w") as f:
            f.write(text)

    def empty_caches(self):
        cache = os.path.join(self.root, "cache")
        for entry in os.listdir(cache):
            path = os.path.join(cache, entry)
            if entry == ORG:
                # The logs stay where they are; the QML cache goes.
                shutil.rmtree(os.path.join(path, APP, "qmlcache"), ignore_errors=True)
            elif os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def environment(self, display):
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "QML_DISK_CACHE_PATH", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            env.pop(name, None)
        env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"), DISPLAY=display)
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    display = ":" + number.decode().strip()
    # A window manager gives the window the focus, as a desktop would: the
    # program polls its hosts only while its window is active.
    wm = subprocess.Popen(["matchbox-window-manager", "-use_titlebar", "no", "-display", display],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return xvfb, wm, display


def start_program(program, home, display):
    log_dir = os.path.join(home.root, "cache", ORG, APP, "logs")
    before = set(os.listdir(log_dir)) if os.path.isdir(log_dir) else set()
    started_ms = time.time() * 1000.0
    proc = subprocess.Popen([program], env=home.environment(display), cwd=home.root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, started_ms, log_dir, before


def wait_ready(proc, log_dir, before):
    deadline = time.monotonic() + BOUND_SECONDS
    while time.monotonic() < deadline and proc.poll() is None:
        new = set(os.listdir(log_dir)) - before if os.path.isdir(log_dir) else set()
        for name in new:
            with open(os.path.join(log_dir, name), errors="replace") as f:
                match = READY.search(f.read())
            if match:
                return int(match.group(1))
        time.sleep(0.005)
    raise RuntimeError("the program did not show its host grid")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return -1


def percentile(values, fraction):
    # Nearest rank.
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def measure(program, display, hosts, cold, runs):
    home = Home(hosts)
    try:
        # One run first: the identity, and the caches for the warm series.
        proc, _, log_dir, before = start_program(program, home, display)
        wait_ready(proc, log_dir, before)
        stop(proc)
        times = []
        for _ in range(runs):
            if cold:
                home.empty_caches()
            proc, started_ms, log_dir, before = start_program(program, home, display)
            shown_ms = wait_ready(proc, log_dir, before)
            stop(proc)
            times.append(shown_ms - started_ms)
        return times
    finally:
        home.remove()


def idle_memory(program, display, hosts, idle_seconds):
    home = Home(hosts)
    try:
        proc, _, log_dir, before = start_program(program, home, display)
        wait_ready(proc, log_dir, before)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(proc.pid), "windowactivate"],
                       env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=BOUND_SECONDS, check=False)
        samples = []
        start = time.monotonic()
        for target in sorted({5, idle_seconds // 4, idle_seconds // 2, idle_seconds}):
            time.sleep(max(0.0, start + target - time.monotonic()))
            samples.append((target, pss_kib(proc.pid)))
        stop(proc)
        return samples
    finally:
        home.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/release/app/quorvalen")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--idle-seconds", type=int, default=60)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"no program at {program}: build it first (cmake --build build/release --target quorvalen)")

    xvfb, wm, display = start_xvfb()
    try:
        print(f"exec to the host grid's first frame, {args.runs} runs each (ms)")
        print(f"{'hosts':>5} {'cache':>5} {'median':>8} {'p90':>8} {'min':>8} {'max':>8}")
        for hosts in (0, 20):
            for cold in (False, True):
                times = measure(program, display, hosts, cold, args.runs)
                print(f"{hosts:>5} {'cold' if cold else 'warm':>5} {statistics.median(times):8.0f} "
                      f"{percentile(times, 0.9):8.0f} {min(times):8.0f} {max(times):8.0f}", flush=True)
        print(f"\nidle PSS with 20 polled hosts (MiB)")
        for seconds, kib in idle_memory(program, display, 20, args.idle_seconds):
            print(f"  after {seconds:>4} s: {kib / 1024:7.1f}")
    finally:
        wm.terminate()
        xvfb.terminate()
        wm.wait()
        xvfb.wait()


if __name__ == "__main__":
    main()
