#!/usr/bin/env python3
"""Test-only update server: HTTPS on 127.0.0.1 with a free port, printed on the first line.

Usage: https_server.py ROOT CERT KEY
ROOT/routes.json maps a request path to {"status": N, "file": NAME} or {"status": 30x, "location": URL};
it is read on every request, so a test can change the answers while the server runs. A route with
"hold_until": NAME answers only once ROOT/NAME exists (or after a minute), so a test can keep the
app waiting on a request until it has seen what it needs to see. A route with "stream_bytes": N
sends the file and then filler up to N bytes in all, without a length, and closes: an answer
that does not end as far as a bounded reader can tell (N caps it for a reader without a bound).
"content_length": N announces that length whatever follows. A route with "trickle": [BYTES, SECONDS]
announces the file's length but sends it BYTES at a time with a pause of SECONDS before each piece
(BYTES 0: nothing at all after the headers), for at most ten minutes: a server that stalls or
trickles. Every
request is appended to ROOT/requests.log as one JSON line (path, Accept, User-Agent).
"""
import http.server
import json
import os
import ssl
import sys
import time

HOLD_LIMIT_SECONDS = 60
TRICKLE_LIMIT_SECONDS = 600


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept"),
                                  "user_agent": self.headers.get("User-Agent")}) + "\n")
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path, {"status": 404})
        if "hold_until" in route:
            deadline = time.monotonic() + HOLD_LIMIT_SECONDS
            while not os.path.exists(os.path.join(root, route["hold_until"])) and time.monotonic() < deadline:
                time.sleep(0.05)
        body = b""
        if "file" in route:
            with open(os.path.join(root, route["file"]), "rb") as f:
                body = f.read()
        self.send_response(route["status"])
        if "location" in route:
            self.send_header("Location", route["location"])
        if "stream_bytes" in route:
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.stream(body, route["stream_bytes"])
            return
        if "content_length" in route:
            # What follows falls short of the announced length: the connection ends after it.
            self.close_connection = True
        if route["status"] != 204:
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.end_headers()
        if "trickle" in route:
            self.trickle(body, *route["trickle"])
            return
        if route["status"] != 204:
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    def stream(self, head, total):
        filler = b"x" * 65536
        sent = 0
        try:
            self.wfile.write(head)
            sent = len(head)
            while sent < total:
                piece = filler[:total - sent]
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client stopped reading: what a bound is for

    def trickle(self, body, piece, pause):
        deadline = time.monotonic() + TRICKLE_LIMIT_SECONDS
        sent = 0
        try:
            while sent < len(body) and time.monotonic() < deadline:
                time.sleep(pause)
                if piece:
                    self.wfile.write(body[sent:sent + piece])
                    self.wfile.flush()
                    sent += piece
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up: what its limits are for
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    root, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
