#!/usr/bin/env python3
"""How fast the window shows a useful page, next to a bare WebKitGTK 4.1 window, in one run.

For each run, in alternating order, it starts
  - Quillmere's window on a copy of a store holding MESSAGES messages, and
  - build/bench/bare_window on bench/bare_window.html (a static local page of about the same
    screen: a sidebar and a list of 200 rows),
and times from exec to "visually complete": the first moment from which every later screenshot of
the screen matches the final one (taken after SETTLE seconds) in all but 1 % of its pixels. The
list's rows of text and lines are more than that, so it cannot be missing then; a blinking caret,
a scroll bar fading in or out or a late status line can. It also sums the memory of the program's whole process tree (the UI process and WebKit's
web and network processes): PSS (each shared page divided among the processes that map it) and
RSS, at the end and at their highest while sampling.

Runs itself under xvfb-run when there is no DISPLAY. Prints each run, the medians and the ratio
quillmere / bare (target <= 1.2) and the PSS sum (target <= 400 MiB).

  bench/window_startup.py [--runs 5] [--messages 1000] [--settle 6]
                          [--quillmere build/quillmere] [--bare build/bench/bare_window]
                          [--env NAME=VALUE ...]   (given to both programs, e.g. to try a setting)
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import smtplib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from email.message import EmailMessage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCREEN_W, SCREEN_H = 1400, 1000
PIXELS_TOLERANCE = 0.01


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--messages", type=int, default=1000)
    p.add_argument("--settle", type=float, default=6.0)
    p.add_argument("--interval", type=float, default=0.025, help="seconds between screenshots")
    p.add_argument("--quillmere", default=os.path.join(ROOT, "build/quillmere"))
    p.add_argument("--bare", default=os.path.join(ROOT, "build/bench/bare_window"))
    p.add_argument("--only", choices=["quillmere", "bare"], help="run one of the two")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for both programs")
    p.add_argument("--frames", help="write every changed screenshot there, as PPM files")
    return p.parse_args()


# --- The screen, through Xlib ---------------------------------------------------------------

class XImage(ctypes.Structure):
    pass


DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage))
XImage._fields_ = [
    ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
    ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
    ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
    ("create_image", ctypes.c_void_p), ("destroy_image", DESTROY),
]


class Screen:
    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("window_startup: cannot open the X display")
        self.root = self.x.XDefaultRootWindow(self.display)

    def grab(self):
        """The screen's pixel rows as one bytes object per row."""
        image = self.x.XGetImage(self.display, self.root, 0, 0, SCREEN_W, SCREEN_H,
                                 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            sys.exit("window_startup: XGetImage failed")
        stride = image.contents.bytes_per_line
        data = ctypes.string_at(image.contents.data, stride * SCREEN_H)
        image.contents.destroy_image(image)
        return data, stride


# --- Processes and their memory -------------------------------------------------------------

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def memory_kib(pids):
    """(PSS sum, RSS sum, [(name, pss)]) of the given processes."""
    pss = rss = 0
    parts = []
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                text = f.read()
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        p_pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
        p_rss = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
        pss += p_pss
        rss += p_rss
        parts.append((name, p_pss))
    return pss, rss, parts


# --- One run ----------------------------------------------------------------------------------

def write_ppm(path, data, stride):
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (SCREEN_W, SCREEN_H))
        for y in range(SCREEN_H):
            row = data[y * stride:y * stride + SCREEN_W * 4]
            rgb = bytearray(SCREEN_W * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
            f.write(rgb)


def measure(screen, argv, env, settle, interval, frames_dir=None):
    frames = []  # (seconds since exec, compressed frame) for every change
    last_crc = None
    peak_pss = peak_rss = 0
    next_memory = 0.0
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while True:
            now = time.monotonic() - start
            if now > settle:
                break
            if process.poll() is not None:
                sys.exit(f"window_startup: {argv[0]} exited with {process.returncode}:\n"
                         + process.stderr.read().decode(errors="replace")[-2000:])
            data, stride = screen.grab()
            crc = zlib.crc32(data)
            if crc != last_crc:
                frames.append((now, zlib.compress(data, 1)))
                last_crc = crc
            if now >= next_memory:
                pss, rss, _ = memory_kib(descendants(process.pid))
                peak_pss, peak_rss = max(peak_pss, pss), max(peak_rss, rss)
                next_memory = now + 0.25
            time.sleep(max(0.0, interval - (time.monotonic() - start - now)))
        pss, rss, parts = memory_kib(descendants(process.pid))
        final, stride = screen.grab()
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    final_number = int.from_bytes(final, "little")

    def differing_pixels(data):
        # Bytes that differ, over the three colour bytes of a pixel (the fourth is padding).
        xor = (int.from_bytes(data, "little") ^ final_number).to_bytes(len(data), "little")
        return (len(xor) - xor.count(0)) / 3

    if frames_dir:
        os.makedirs(frames_dir, exist_ok=True)
        for when, packed in frames:
            write_ppm(os.path.join(frames_dir, f"{os.path.basename(argv[0])}-{when:07.3f}.ppm"),
                      zlib.decompress(packed), stride)
    complete = None
    for when, packed in reversed(frames):
        if differing_pixels(zlib.decompress(packed)) > PIXELS_TOLERANCE * SCREEN_W * SCREEN_H:
            break
        complete = when
    shown = next((when for when, packed in frames
                  if any(b != 0 for b in zlib.decompress(packed)[::4096])), None)
    return {"complete": complete, "shown": shown, "pss": pss, "rss": rss,
            "peak_pss": max(peak_pss, pss), "peak_rss": max(peak_rss, rss), "parts": parts}


# --- The store of the program's runs ------------------------------------------------------------

def prepare_store(quillmere, directory, count):
    """A store holding `count` messages, received ten days ago (the list shows fixed dates)."""
    process = subprocess.Popen([quillmere, "--headless", "--data-dir", directory, "--http",
                                "127.0.0.1:0", "--smtp", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in process.stdout:
            m = re.match(r"SMTP: 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if not port:
            sys.exit("window_startup: the headless program did not listen:\n" + process.stderr.read())
        with smtplib.SMTP("127.0.0.1", port) as smtp:
            for i in range(count):
                message = EmailMessage()
                message["From"] = f"Sender {i % 37} <sender{i % 37}@shop.example>"
                message["To"] = "customer@example.test"
                message["Subject"] = f"Order {10000 + i}: your receipt and what comes next"
                message.set_content(f"Thank you for order {10000 + i}.\n" + "Line of text.\n" * 20)
                message.add_alternative(f"<p>Thank you for order <b>{10000 + i}</b>.</p>"
                                        + "<p>Line of text.</p>" * 20, subtype="html")
                smtp.send_message(message)
    finally:
        process.terminate()
        process.wait(timeout=30)
    with sqlite3.connect(os.path.join(directory, "quillmere.db")) as db:
        stored = db.execute("SELECT COUNT(*) FROM email").fetchone()[0]
        db.execute("UPDATE email SET received_at = received_at - 10 * 86400")
    if stored != count:
        sys.exit(f"window_startup: {stored} of {count} messages stored")


def main():
    args = parse_args()
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            sys.exit("window_startup: no DISPLAY and no xvfb-run")
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN_W}x{SCREEN_H}x24",
                               sys.executable] + sys.argv)
    for program in (args.quillmere, args.bare):
        if not os.access(program, os.X_OK):
            sys.exit(f"window_startup: no program at {program} (scripts/build build quillmere bare_window)")

    screen = Screen()
    tmp = tempfile.mkdtemp(prefix="window-startup-")
    try:
        store = os.path.join(tmp, "store")
        prepare_store(args.quillmere, store, args.messages)
        extra = dict(item.split("=", 1) for item in args.env)
        results = {"quillmere": [], "bare": []}
        kinds = [args.only] if args.only else ["quillmere", "bare"]
        for run in range(args.runs):
            for kind in (kinds if run % 2 == 0 else kinds[::-1]):
                home = os.path.join(tmp, f"home-{kind}-{run}")
                os.makedirs(home)
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"),
                           XDG_DATA_HOME=os.path.join(home, ".local/share"), **extra)
                if kind == "quillmere":
                    data = os.path.join(home, "data")
                    shutil.copytree(store, data)
                    argv = [args.quillmere, "--data-dir", data, "--smtp", "127.0.0.1:0"]
                else:
                    argv = [args.bare, os.path.join(ROOT, "bench/bare_window.html")]
                r = measure(screen, argv, env, args.settle, args.interval, args.frames)
                results[kind].append(r)
                complete = f"{r['complete']:.3f} s" if r["complete"] is not None else "never"
                print(f"run {run + 1} {kind:9} complete {complete:>8} (first pixels "
                      f"{r['shown'] or 0:.3f} s) | PSS {r['pss'] / 1024:6.1f} MiB, RSS "
                      f"{r['rss'] / 1024:6.1f} MiB (peaks {r['peak_pss'] / 1024:.1f}, "
                      f"{r['peak_rss'] / 1024:.1f}) | "
                      + ", ".join(f"{n} {p / 1024:.0f}" for n, p in r["parts"]), flush=True)
        print()
        medians = {}
        for kind in kinds:
            done = [r["complete"] for r in results[kind] if r["complete"] is not None]
            if not done:
                print(f"{kind}: never complete")
                continue
            medians[kind] = statistics.median(done)
            pss = statistics.median(r["pss"] for r in results[kind]) / 1024
            rss = statistics.median(r["rss"] for r in results[kind]) / 1024
            print(f"median {kind:9} complete {medians[kind]:.3f} s | PSS sum {pss:.1f} MiB | "
                  f"RSS sum {rss:.1f} MiB")
        if "quillmere" in medians and "bare" in medians:
            print(f"ratio quillmere / bare: {medians['quillmere'] / medians['bare']:.2f} "
                  f"(target <= 1.2); {args.messages} stored messages, {args.runs} runs each")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
