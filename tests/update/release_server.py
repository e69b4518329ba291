#!/usr/bin/env python3
"""A release server for the update tests: serves the files under ROOT over HTTPS on 127.0.0.1.

Usage: release_server.py ROOT CERT KEY. Prints the port it listens on, then on a second line the
port of the same files over plain HTTP, and serves until killed. Paths choose how a reply is sent:
  /status/NNN/...        answers status NNN with an empty body
  /redirect/URL          answers 302 to URL (the rest of the path, "scheme:/host..." as given)
  /nolength/FILE         sends FILE without a Content-Length (the end is the connection's close)
  /hold/FILE             waits until FILE.go exists (10 s at most, then answers 503), sends FILE
  /FILE                  sends FILE with its Content-Length
Bodies go out in small pieces, so a client sees many chunks. Every request line and its Accept
header are appended to ROOT/requests.log.
"""
import http.server
import os
import ssl
import sys
import threading
import time

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
PIECE = 4096


def wait_for(path):
    for _ in range(1000):
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0 lets a reply without a length end with the connection.
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(f"GET {self.path} {self.headers.get('Accept', '')}\n")
        parts = self.path.lstrip("/").split("/")
        if parts[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "status":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with_length = parts[0] != "nolength"
        hold = parts[0] == "hold"
        if not with_length or hold:
            parts = parts[1:]
        path = os.path.join(ROOT, *parts)
        if hold and not wait_for(path + ".go"):
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if ".." in parts or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        if with_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for start in range(0, len(body), PIECE):
            self.wfile.write(body[start:start + PIECE])
            self.wfile.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
# The same files without TLS: what a client that honours only HTTPS must never fetch.
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
print(plain.server_address[1], flush=True)
server.serve_forever()
