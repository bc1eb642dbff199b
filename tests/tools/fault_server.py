#!/usr/bin/env python3
"""A small HTTP/1.1 server for tests: serves a folder and misbehaves on request.

    fault_server.py --port 0 --root DIR [--rules FILE.json] [--log FILE] [--exit-on-stdin-eof]

Binds 127.0.0.1 (port 0 picks a free one), prints "READY <port>" on stdout once it listens,
and serves the files under DIR by GET with their exact bytes and a Content-Length, keeping
connections alive. Nothing outside DIR is ever served; folders are not listed (404).

Rules (a JSON object) change the answer for single paths:

    {"/path": {"status": 404, "body": "text", "body_file": "name under DIR",
               "redirect": "URL", "delay_ms": 200, "no_length": true,
               "reset_after": N, "truncate_after": N, "stall_after": N},
     "*": {...}}

  body / body_file  the response body instead of the file at the path
  status            default 302 with "redirect", else 200 when there is a body, else 404
  redirect          Location header (absolute or relative)
  delay_ms          wait before answering
  no_length         no Content-Length: the body ends when the connection closes
  reset_after       headers and N body bytes, then a TCP reset (SO_LINGER 0)
  truncate_after    headers with the full Content-Length and N body bytes, then a normal close
  stall_after       headers and N body bytes, then nothing until the client hangs up

A key matches the request target exactly as sent (query included) or its percent-decoded
path (query removed); "*" applies to every path that has no rule of its own (no merging).

--log FILE gets one line per accepted TCP connection ("CONN") and one per request
("GET <target as sent>"), each written before the answer, so a test can count connections.
--exit-on-stdin-eof ends the server when its stdin closes (the test that started it died).
"""

import argparse
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FaultServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, root, rules, log_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = os.path.realpath(root)
        self.rules = rules
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None

    def server_bind(self):
        # HTTPServer's own would look up the host's name, which can take seconds.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def log_line(self, line):
        if not self.log_file:
            return
        with self.log_lock:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are what this server is for; stay quiet about them.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultServer/1.0"

    def setup(self):
        super().setup()
        self.server.log_line("CONN")

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.server.log_line("GET " + self.path)
        decoded = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path, errors="surrogateescape")
        rules = self.server.rules
        rule = next((rules[k] for k in (self.path, decoded, "*") if k in rules), {})

        if "delay_ms" in rule:
            time.sleep(rule["delay_ms"] / 1000.0)

        if "body" in rule:
            body = rule["body"].encode("utf-8")
        elif "body_file" in rule:
            body = self.read_under_root(rule["body_file"])
        else:
            body = self.read_under_root(decoded)

        if "status" in rule:
            status = rule["status"]
        elif "redirect" in rule:
            status = 302
        else:
            status = 200 if body is not None else 404
        if body is None:
            body = b"Not found\n" if status == 404 else b""

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if "redirect" in rule:
            self.send_header("Location", rule["redirect"])
        if rule.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        for fault in ("reset_after", "truncate_after", "stall_after"):
            if fault in rule:
                self.wfile.write(body[: rule[fault]])
                self.wfile.flush()
                getattr(self, fault)()
                return
        self.wfile.write(body)

    def reset_after(self):
        sock = self.connection
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closed here, before the server's own shutdown() would send a FIN instead.
        os.close(sock.detach())
        self.close_connection = True

    def truncate_after(self):
        self.close_connection = True

    def stall_after(self):
        self.connection.settimeout(None)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def read_under_root(self, relative):
        root = self.server.root
        path = os.path.realpath(os.path.join(root, relative.lstrip("/")))
        if os.path.commonpath([root, path]) != root or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def main():
    parser = argparse.ArgumentParser(description="HTTP server with scripted faults, for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules")
    parser.add_argument("--log")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    rules = {}
    if args.rules:
        with open(args.rules, encoding="utf-8") as f:
            rules = json.load(f)

    server = FaultServer(args.port, args.root, rules, args.log)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()

    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
