#!/usr/bin/env python3
"""What it costs that a store written before the header map held structured values shows them:
a store of 100,000 messages whose maps were written blank, read through the API. The map is made
again on read from the message's header section, so the upgrade itself costs nothing; each read
of such a message pays one parse of its header section. Reads of messages stored with a current
map are timed beside them, in the same run.

    python3 bench/header_map_bench.py [--messages 100000] [--reads 2000]
    (QUILLMERE_BIN: the program, default build-asan/quillmere)
"""
import argparse
import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MAIL = (
    "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
    "\tby relay.example.com with ESMTPS id 4Tq; Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Received: from app.example.com by mx.example.net; Tue, 14 Nov 2023 22:13:19 +0000\r\n"
    "From: =?utf-8?q?S=C3=A9nder_Team?= <team@example.com>\r\n"
    "To: Dev <dev@example.com>, qa@example.com\r\n"
    "Cc: ops@example.com\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Subject: Your weekly report\r\n"
    "Message-ID: <report-1@example.com>\r\n"
    "List-Unsubscribe: <https://example.com/u?id=1>, <mailto:u@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    'Content-Type: text/plain; charset="utf-8"\r\n'
    "\r\n"
    "Hello,\r\nthe report is attached.\r\n"
)

BLANKED = ("From", "To", "Cc", "Date", "Received", "List-Unsubscribe", "Content-Type")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, data_dir):
    http, smtp = free_port(), free_port()
    child = subprocess.Popen([binary, "--headless", "--data-dir", data_dir, "--http", f"127.0.0.1:{http}",
                              "--smtp", f"127.0.0.1:{smtp}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{http}"
    started = time.monotonic()
    for _ in range(1200):
        try:
            urllib.request.urlopen(base + "/api/v1/stats", timeout=1).read()
            return child, base, smtp, time.monotonic() - started
        except OSError:
            time.sleep(0.05)
    child.kill()
    raise SystemExit("the program did not start")


def send(port, data):
    with socket.create_connection(("127.0.0.1", port)) as s:
        f = s.makefile("rwb")
        def reply():
            while True:
                line = f.readline().decode()
                if line[3:4] != "-":
                    return line
        reply()
        for command in ("EHLO bench", "MAIL FROM:<team@example.com>", "RCPT TO:<dev@example.com>", "DATA"):
            f.write(command.encode() + b"\r\n"); f.flush(); reply()
        f.write(data.encode() + b".\r\n"); f.flush()
        assert reply().startswith("250")
        f.write(b"QUIT\r\n"); f.flush()


def stop(child):
    child.terminate()
    child.wait(timeout=60)


def timed_reads(base, ids):
    started = time.perf_counter()
    for id in ids:
        record = json.load(urllib.request.urlopen(f"{base}/api/v1/messages/{id}"))
        assert record["headers"]["From"] == ["Sénder Team <team@example.com>"], record["headers"]
    return (time.perf_counter() - started) / len(ids) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--reads", type=int, default=2000)
    args = parser.parse_args()
    binary = os.environ.get("QUILLMERE_BIN", os.path.join(ROOT, "build-asan/quillmere"))
    with tempfile.TemporaryDirectory() as data_dir:
        child, base, smtp, _ = start(binary, data_dir)
        send(smtp, MAIL)
        stop(child)

        db = sqlite3.connect(os.path.join(data_dir, "quillmere.db"))
        # Retention would otherwise keep only the newest 1000 at the next start.
        db.execute("UPDATE settings SET value='0' WHERE key LIKE 'retention_%'")
        columns = [row[1] for row in db.execute("PRAGMA table_info(email)")]
        (current,) = db.execute("SELECT headers_json FROM email").fetchone()
        blank = json.loads(current)
        for name in BLANKED:
            blank[name] = [""] * len(blank[name])
        blank = json.dumps(blank)
        rest = [c for c in columns if c not in ("id", "headers_json")]
        template = db.execute(f"SELECT {', '.join(rest)} FROM email").fetchone()
        # Half the store as an older version wrote it, half as a current one does.
        rows = [(str(uuid.uuid4()), blank if i % 2 == 0 else current, *template)
                for i in range(args.messages - 1)]
        started = time.monotonic()
        db.executemany(f"INSERT INTO email (id, headers_json, {', '.join(rest)}) VALUES "
                       f"({', '.join('?' * (len(rest) + 2))})", rows)
        db.commit()
        print(f"store of {args.messages} messages made in {time.monotonic() - started:.1f} s")
        old_ids = [r[0] for r in rows[0::2][: args.reads]]
        new_ids = [r[0] for r in rows[1::2][: args.reads]]
        db.close()

        child, base, _, startup = start(binary, data_dir)
        try:
            print(f"start-up on the store: {startup:.2f} s (nothing is re-derived at start)")
            for _ in range(2):  # the second round is the one reported; the first warms the caches
                old_ms = timed_reads(base, old_ids)
                new_ms = timed_reads(base, new_ids)
            print(f"GET /api/v1/messages/{{id}}: {new_ms:.3f} ms with a current map, {old_ms:.3f} ms with a blank "
                  f"one made again ({args.reads} reads each; {old_ms - new_ms:+.3f} ms a read, "
                  f"ratio {old_ms / new_ms:.2f})")
            print(f"re-deriving all {args.messages} at an upgrade would cost about "
                  f"{(old_ms - new_ms) * args.messages / 1e3:.1f} s of parsing, plus rewriting the rows")
        finally:
            stop(child)


if __name__ == "__main__":
    main()
