#!/usr/bin/env python3
"""Stored ingest over STARTTLS and implicit TLS next to plain SMTP, in one run of the program.

    python3 bench/tls_ingest_bench.py [--bin build/quillmere] [--messages 1000] [--clients 8]
                                      [--size 2048] [--rounds 3]

Every message comes in a session of its own (connect, EHLO, for TLS the handshake, one
transaction, QUIT), `clients` sessions at a time, so the TLS figures carry one handshake per
message. "250" means stored, so the time until the last reply is the time until all are stored.
The kinds run in alternating rounds against one program; printed are messages/s per round, the
medians and each TLS kind's ratio to plain.
"""
import argparse
import asyncio
import os
import re
import ssl
import statistics
import subprocess
import sys
import tempfile
import time


async def reply(reader):
    """One whole reply: lines up to the first whose fourth byte is a space."""
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("the server closed the connection")
        if len(line) < 4 or line[3:4] == b" ":
            return line


async def expect(reader, code):
    line = await reply(reader)
    if not line.startswith(code):
        raise RuntimeError(f"expected {code!r}, got {line!r}")


async def one_message(kind, ports, context, message):
    if kind == "tls":
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", ports["tls"], ssl=context, server_hostname="localhost")
    else:
        reader, writer = await asyncio.open_connection("127.0.0.1", ports[kind])
    try:
        await expect(reader, b"220")
        writer.write(b"EHLO bench.test\r\n")
        await expect(reader, b"250")
        if kind == "starttls":
            writer.write(b"STARTTLS\r\n")
            await expect(reader, b"220")
            await writer.start_tls(context, server_hostname="localhost")
            writer.write(b"EHLO bench.test\r\n")
            await expect(reader, b"250")
        writer.write(b"MAIL FROM:<bench@source.test>\r\nRCPT TO:<user@sink.test>\r\nDATA\r\n")
        for code in (b"250", b"250", b"354"):
            await expect(reader, code)
        writer.write(message)
        await expect(reader, b"250")
        writer.write(b"QUIT\r\n")
        await expect(reader, b"221")
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ConnectionError, ssl.SSLError):
            pass


async def round_of(kind, ports, context, message, count, clients):
    queue = asyncio.Queue()
    for _ in range(count):
        queue.put_nowait(None)

    async def client():
        while not queue.empty():
            queue.get_nowait()
            await one_message(kind, ports, context, message)

    start = time.monotonic()
    await asyncio.gather(*(client() for _ in range(clients)))
    return count / (time.monotonic() - start)


def make_message(size):
    head = b"From: bench@source.test\r\nTo: user@sink.test\r\nSubject: bench\r\n\r\n"
    line = b"x" * 76 + b"\r\n"
    body = line * max(1, (size - len(head)) // len(line))
    return head + body + b".\r\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("QUILLMERE_BIN", "build/quillmere"))
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no program at {args.bin} (build it, or pass --bin)")

    with tempfile.TemporaryDirectory() as data_dir:
        program = subprocess.Popen(
            [args.bin, "--headless", "--data-dir", data_dir, "--http", "127.0.0.1:0",
             "--smtp", "127.0.0.1:0", "--smtp-starttls", "127.0.0.1:0", "--smtps", "127.0.0.1:0",
             "--max-messages", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            ports = {}
            names = {"SMTP": "plain", "SMTP with STARTTLS": "starttls", "SMTP over TLS": "tls"}
            for line in program.stdout:
                match = re.match(r"(SMTP|SMTP with STARTTLS|SMTP over TLS): 127\.0\.0\.1:(\d+)", line)
                if match:
                    ports[names[match.group(1)]] = int(match.group(2))
                if line.startswith("SMTP over TLS:"):
                    break
            if set(ports) != {"plain", "starttls", "tls"}:
                sys.exit(f"the program did not listen on all three ports: {ports}")
            context = ssl.create_default_context(cafile=os.path.join(data_dir, "tls", "ca.pem"))
            message = make_message(args.size)
            rates = {"plain": [], "starttls": [], "tls": []}

            async def run():
                # A short warm-up, so that the first round does not pay for the store's start.
                await round_of("plain", ports, context, message, min(100, args.messages), args.clients)
                for number in range(1, args.rounds + 1):
                    for kind in rates:
                        rate = await round_of(kind, ports, context, message, args.messages,
                                              args.clients)
                        rates[kind].append(rate)
                        print(f"round {number} {kind:8}: {rate:8.1f} messages/s", flush=True)

            asyncio.run(run())
        finally:
            program.terminate()
            program.wait(timeout=30)

    plain = statistics.median(rates["plain"])
    print(f"median plain   : {plain:8.1f} messages/s")
    for kind in ("starttls", "tls"):
        median = statistics.median(rates[kind])
        print(f"median {kind:8}: {median:8.1f} messages/s, {median / plain:.2f} x plain")


if __name__ == "__main__":
    main()
