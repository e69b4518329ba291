#!/usr/bin/env python3
"""Hostile TLS: connections that open a handshake and stall, and plain SMTP meanwhile.

    python3 bench/tls_stall_bench.py [--bin build/quillmere] [--stalled 500]

Opens `stalled` connections, half to the implicit-TLS port sending half a ClientHello, half to the
STARTTLS port sending STARTTLS and then nothing. While they hang, it delivers plain messages one
after another and times each. Then it waits for the server to drop every stalled connection and
prints when the first and the last were dropped (the handshake deadline is 20 s), the plain
messages' latencies, and whether one more TLS session still delivers.
"""
import argparse
import asyncio
import os
import re
import resource
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HALF_HELLO = bytes.fromhex("160301020001000200fc0303")


async def reply(reader):
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("closed")
        if len(line) < 4 or line[3:4] == b" ":
            return line


async def stall(kind, ports, dropped, start):
    reader, writer = await asyncio.open_connection("127.0.0.1", ports[kind])
    if kind == "tls":
        writer.write(HALF_HELLO)
    else:
        await reply(reader)
        writer.write(b"STARTTLS\r\n")
        await reply(reader)
    # Anything more (an alert) or the end of the stream: the server has let go.
    while await reader.read(4096):
        pass
    dropped.append(time.monotonic() - start)
    writer.close()


async def deliver(port, context=None):
    if context:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context,
                                                       server_hostname="localhost")
    else:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for command in (None, b"EHLO bench\r\n", b"MAIL FROM:<a@b.test>\r\n", b"RCPT TO:<c@d.test>\r\n",
                    b"DATA\r\n", b"Subject: x\r\n\r\nhi\r\n.\r\n", b"QUIT\r\n"):
        if command:
            writer.write(command)
        line = await reply(reader)
        if line[:1] not in (b"2", b"3"):
            raise RuntimeError(f"refused: {line!r}")
    writer.close()


async def run(ports, count, data_dir):
    start = time.monotonic()
    dropped = []
    stalls = [asyncio.create_task(stall("tls" if i % 2 else "starttls", ports, dropped, start))
              for i in range(count)]
    await asyncio.sleep(1)
    latencies = []
    while len(dropped) < count and time.monotonic() - start < 60:
        before = time.monotonic()
        await deliver(ports["plain"])
        latencies.append(time.monotonic() - before)
        await asyncio.sleep(0.2)
    await asyncio.wait_for(asyncio.gather(*stalls, return_exceptions=True), 30)
    context = ssl.create_default_context(cafile=os.path.join(data_dir, "tls", "ca.pem"))
    await deliver(ports["tls"], context)
    print(f"stalled connections: {count}, dropped: {len(dropped)}")
    print(f"dropped after: first {min(dropped):.1f} s, last {max(dropped):.1f} s")
    print(f"plain messages meanwhile: {len(latencies)}, latency median "
          f"{statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms")
    print("a TLS session afterwards: delivered")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("QUILLMERE_BIN", "build/quillmere"))
    parser.add_argument("--stalled", type=int, default=500)
    args = parser.parse_args()
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no program at {args.bin} (build it, or pass --bin)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    with tempfile.TemporaryDirectory() as data_dir:
        program = subprocess.Popen(
            [args.bin, "--headless", "--data-dir", data_dir, "--http", "127.0.0.1:0",
             "--smtp", "127.0.0.1:0", "--smtp-starttls", "127.0.0.1:0", "--smtps", "127.0.0.1:0"],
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
            asyncio.run(run(ports, args.stalled, data_dir))
        finally:
            program.terminate()
            program.wait(timeout=30)


if __name__ == "__main__":
    main()
