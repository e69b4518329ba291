#!/usr/bin/env python3
"""Every per-client limit of the capture server pushed at once, and the program's peak RSS.

    python3 bench/limits_bench.py [--bin build/quillmere] [--idle 600] [--envelope 200]
                                  [--headers 100] [--big 40] [--big-mib 10] [--extra 50]

At the same time it keeps open `idle` sessions that do nothing, `envelope` sessions that send
1,200 recipients of 900 bytes (past the recipient and envelope limits), `headers` sessions whose
header sections are 1.5 MiB (past the header limit), `big` sessions that each send one message of
`big-mib` MiB (together past the queue's 256 MiB, so they wait for the store), and `extra`
connections past the session limit. It checks that every command and message is answered as one
of the limits says, waits until the big messages that were accepted are stored, and prints the
program's peak RSS (VmHWM) with the time taken.
"""
import argparse
import asyncio
import os
import re
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

GREETING = b"220 "


async def reply(reader):
    """One whole reply: lines up to the first whose fourth byte is a space."""
    lines = []
    while True:
        line = await reader.readline()
        if not line:
            return b"".join(lines)
        lines.append(line)
        if len(line) < 4 or line[3:4] == b" ":
            return b"".join(lines)


async def connect(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    greeting = await reply(reader)
    return reader, writer, greeting


async def idle_session(port, hold, results):
    reader, writer, greeting = await connect(port)
    results["idle"].append(greeting.startswith(GREETING))
    await hold.wait()
    writer.close()


async def envelope_session(port, hold, results):
    reader, writer, _ = await connect(port)
    writer.write(b"MAIL FROM:<sender@example.com>\r\n")
    await reply(reader)
    accepted = refused = no_room = 0
    for i in range(1200):
        writer.write(b"RCPT TO:<" + (b"%04d" % i) + b"r" * 890 + b"@example.com>\r\n")
        answer = await reply(reader)
        if answer.startswith(b"250"):
            accepted += 1
        elif answer.startswith(b"452 4.5.3"):
            refused += 1
        elif answer.startswith(b"452 4.3.1"):
            no_room += 1
    results["envelope"].append((accepted, refused, no_room))
    await hold.wait()
    writer.close()


async def header_session(port, hold, results):
    reader, writer, _ = await connect(port)
    writer.write(b"DATA\r\n")
    await reply(reader)
    line = b"X-Filler: " + b"h" * 1000 + b"\r\n"
    for _ in range(1500):
        writer.write(line)
    writer.write(b"\r\nbody\r\n.\r\n")
    results["headers"].append(await reply(reader))
    await hold.wait()
    writer.close()


async def big_session(port, mib, results):
    reader, writer, _ = await connect(port)
    writer.write(b"DATA\r\n")
    await reply(reader)
    writer.write(b"Subject: big\r\n\r\n")
    line = b"b" * 1022 + b"\r\n"
    for _ in range(mib * 1024):
        writer.write(line)
        if writer.transport.get_write_buffer_size() > 1 << 20:
            await writer.drain()
    writer.write(b".\r\n")
    results["big"].append(await reply(reader))
    writer.write(b"QUIT\r\n")
    await reply(reader)
    writer.close()


async def extra_connection(port, results):
    try:
        reader, writer, greeting = await connect(port)
        results["extra"].append(greeting)
        writer.close()
    except OSError as error:
        results["extra"].append(str(error).encode())


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def load(port, args, pid, data_dir):
    results = {"idle": [], "envelope": [], "headers": [], "big": [], "extra": []}
    hold = asyncio.Event()
    start = time.monotonic()
    held = [asyncio.create_task(idle_session(port, hold, results)) for _ in range(args.idle)]
    held += [asyncio.create_task(envelope_session(port, hold, results))
             for _ in range(args.envelope)]
    held += [asyncio.create_task(header_session(port, hold, results)) for _ in range(args.headers)]
    while len(results["idle"]) < args.idle:
        await asyncio.sleep(0.05)
    big = [asyncio.create_task(big_session(port, args.big_mib, results)) for _ in range(args.big)]
    await asyncio.sleep(0.5)  # the big sessions hold their places before the extra ones come
    await asyncio.gather(*[extra_connection(port, results) for _ in range(args.extra)])
    await asyncio.gather(*big)
    while len(results["envelope"]) < args.envelope or len(results["headers"]) < args.headers:
        await asyncio.sleep(0.05)
    elapsed = time.monotonic() - start
    rss = peak_rss_mib(pid)
    hold.set()
    await asyncio.gather(*held)

    stored = sqlite3.connect(os.path.join(data_dir, "quillmere.db")).execute(
        "SELECT COUNT(*) FROM email WHERE subject = 'big'").fetchone()[0]
    refused = sum(1 for r in results["extra"] if r.startswith(b"421 4.3.2"))
    # Every recipient is answered: kept, past the recipient or envelope limit, or past what all
    # sessions may hold together.
    envelope_ok = all(a + r + n == 1200 for a, r, n in results["envelope"])
    no_room = sum(n for _, _, n in results["envelope"])
    headers_ok = all(r.startswith(b"552 5.3.4") for r in results["headers"])
    big_ok = sum(1 for r in results["big"] if r.startswith(b"250"))
    big_no_room = sum(1 for r in results["big"] if r.startswith(b"452 4.3.1"))
    print(f"sessions held: {args.idle} idle + {args.envelope} envelope + {args.headers} header "
          f"+ {args.big} big ({args.big_mib} MiB each); extra connections refused: "
          f"{refused}/{args.extra}")
    print(f"every recipient answered: {envelope_ok} (kept per session: "
          f"{min(a for a, _, _ in results['envelope']) if results['envelope'] else 0}.."
          f"{max(a for a, _, _ in results['envelope']) if results['envelope'] else 0}, "
          f"{no_room} told 452 4.3.1); header sessions refused with 552: {headers_ok}; "
          f"big messages answered 250: {big_ok}, 452 4.3.1: {big_no_room} of {args.big}; "
          f"stored: {stored}")
    print(f"peak RSS of the program: {rss:.1f} MiB after {elapsed:.1f} s")
    return envelope_ok and headers_ok and big_ok + big_no_room == args.big and big_ok == stored


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/quillmere")
    parser.add_argument("--idle", type=int, default=600)
    parser.add_argument("--envelope", type=int, default=200)
    parser.add_argument("--headers", type=int, default=100)
    parser.add_argument("--big", type=int, default=40)
    parser.add_argument("--big-mib", type=int, default=10)
    parser.add_argument("--extra", type=int, default=50)
    args = parser.parse_args()
    held = args.idle + args.envelope + args.headers + args.big
    if held > 1000:
        sys.exit("the sessions held must stay within the server's 1000")
    # Room for every connection on both sides.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    with tempfile.TemporaryDirectory() as data_dir:
        program = subprocess.Popen(
            [args.bin, "--headless", "--data-dir", data_dir, "--http", "127.0.0.1:0",
             "--smtp", "127.0.0.1:0", "--max-messages", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = None
            for line in program.stdout:
                match = re.match(r"SMTP: 127\.0\.0\.1:(\d+)", line)
                if match:
                    port = int(match.group(1))
                    break
            if port is None:
                sys.exit("the program did not start")
            with sqlite3.connect(os.path.join(data_dir, "quillmere.db")) as db:
                db.execute("UPDATE settings SET value = 'false' WHERE key = 'link_check_enabled'")
            ok = asyncio.run(load(port, args, program.pid, data_dir))
        finally:
            program.terminate()
            program.wait(timeout=30)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
