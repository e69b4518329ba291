#!/usr/bin/env python3
"""The HTTP API against a large store: how soon a waiter hears of a stored message, and how long
searches with operators take.

    python3 bench/api_bench.py [--bin build/quillmere] [--messages 100000] [--waits 20]

It starts the program headless on a new store, sends `messages` varied messages over SMTP (eight
connections), then
  - `waits` times: parks `GET /api/v1/messages/wait` for a subject not yet sent, sends that
    message, and measures from the moment its "250" arrives to the moment the wait answers;
  - each query of a table: `GET /api/v1/messages?query=...&limit=50`, five times, and prints the
    median and the largest time with the number of matches.
"""
import argparse
import asyncio
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request


def message(n):
    subject = f"Order {n}"
    body = f"Thanks for order {n}. Track it at https://shop{n % 7}.test/track/{n}\r\n"
    head = (f"From: Shop {n % 7} <user{n % 1000}@shop{n % 7}.test>\r\n"
            f"To: Customer <customer{n}@example.test>\r\n"
            f"Subject: {subject}\r\n")
    if n % 50 == 0:
        head += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        body = ("--b\r\nContent-Type: text/plain\r\n\r\n" + body + "--b\r\n"
                "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                "filename=invoice.pdf\r\n\r\n%PDF-1.4\r\n--b--\r\n")
        return (head + body).encode()
    return (head + "\r\n" + body).encode()


async def sender(port, numbers):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def reply():
        while True:
            line = await reader.readline()
            if not line or line[3:4] == b" ":
                return line

    await reply()
    for n in numbers:
        writer.write(b"MAIL FROM:<load@bench.test>\r\n")
        await reply()
        writer.write(f"RCPT TO:<customer{n}@example.test>\r\n".encode())
        await reply()
        writer.write(b"DATA\r\n")
        await reply()
        writer.write(message(n) + b".\r\n")
        if not (await reply()).startswith(b"250"):
            raise SystemExit(f"message {n} was not stored")
    writer.write(b"QUIT\r\n")
    await reply()
    writer.close()


def send_one(port, data):
    """Sends one message and returns the time its 250 arrived."""
    import socket
    with socket.create_connection(("127.0.0.1", port)) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if not line or line[3:4] == b" ":
                    return line
        reply()
        for command in (b"MAIL FROM:<w@bench.test>\r\n", b"RCPT TO:<w@example.test>\r\n",
                        b"DATA\r\n"):
            s.sendall(command)
            reply()
        s.sendall(data + b".\r\n")
        answer = reply()
        stored_at = time.monotonic()
        if not answer.startswith(b"250"):
            raise SystemExit("the waited-for message was not stored")
        return stored_at


def get(base, path, **query):
    url = base + path + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=60) as response:
        return json.load(response)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/quillmere")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--waits", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as data:
        program = subprocess.Popen(
            [args.bin, "--headless", "--data-dir", data, "--http", "127.0.0.1:0", "--smtp",
             "127.0.0.1:0", "--max-messages", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            base = port = None
            for line in program.stdout:
                if m := re.match(r"Page: (http://127\.0\.0\.1:\d+)/", line):
                    base = m.group(1)
                if m := re.match(r"SMTP: 127\.0\.0\.1:(\d+)", line):
                    port = int(m.group(1))
                    break
            if base is None or port is None:
                sys.exit("the program did not start")
            with sqlite3.connect(os.path.join(data, "quillmere.db")) as db:
                db.execute("UPDATE settings SET value = 'false' WHERE key = 'link_check_enabled'")

            start = time.monotonic()

            async def load():
                await asyncio.gather(*[sender(port, range(i, args.messages, 8)) for i in range(8)])
            asyncio.run(load())
            print(f"stored {args.messages} messages in {time.monotonic() - start:.1f} s")

            latencies = []
            for i in range(args.waits):
                subject = f"Wake {i}"
                answered = {}

                def wait():
                    get(base, "/api/v1/messages/wait", query=f'subject:"{subject}"', timeout="30")
                    answered["at"] = time.monotonic()
                waiter = threading.Thread(target=wait)
                waiter.start()
                time.sleep(0.1)  # parked before the message is sent
                stored_at = send_one(port, f"Subject: {subject}\r\n\r\nhello\r\n".encode())
                waiter.join()
                latencies.append((answered["at"] - stored_at) * 1000)
            latencies.sort()
            print(f"wait answered after the 250: median {statistics.median(latencies):.1f} ms, "
                  f"p95 {latencies[int(len(latencies) * 0.95) - 1]:.1f} ms, "
                  f"max {latencies[-1]:.1f} ms ({args.waits} waits)")

            n = args.messages
            queries = [
                f'subject:"Order {n - 7}"',
                f"from:user42@shop{42 % 7}.test",
                f'"Order {n - 7}" is:unread',
                f'has:attachment subject:"Order {n - 50}"',
                f"to:customer{n - 7}@example.test",
                f"Order {n - 7}",
                "is:unread",
                "has:attachment",
                "after:10m",
                "-Wake",
            ]
            print(f"{'query':45} {'median ms':>10} {'max ms':>8} {'total':>8}")
            for query in queries:
                times = []
                total = 0
                for _ in range(5):
                    t = time.monotonic()
                    answer = get(base, "/api/v1/messages", query=query, limit="50")
                    times.append((time.monotonic() - t) * 1000)
                    total = answer.get("total", 0)
                print(f"{query:45} {statistics.median(times):10.1f} {max(times):8.1f} {total:8}")
        finally:
            program.terminate()
            program.wait(timeout=30)


if __name__ == "__main__":
    main()
