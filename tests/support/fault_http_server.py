#!/usr/bin/python3
"""A small HTTP file server for download tests that misbehaves on request.

Serves the files under --root (GET only, byte ranges "bytes=F-L" answered with 206) on
127.0.0.1 at a free port, prints "PORT <n>" on its first output line, and appends one JSON
line per request ({"path", "range", "status"}) to --log.

Faults (each --fault PATH=KIND[:COUNT], COUNT = how many requests of PATH get it, default all):
  empty206      206 with a Content-Range and no body
  truncate      the whole file announced (Content-Length), half of it sent, connection closed
  drop          connection closed before any answer
  short206      206 announcing the asked range, half of it sent, connection closed
  whole200      Range ignored: 200 with the whole file
  partial200    Range ignored: 200 with the first half of the file as the whole answer
  nobody200     200 with Content-Length 0
  stall         headers sent, then nothing for 60 s
  redirect=URL  302 to URL
--fail-nth N answers 500 to the N-th request (counting from 1, all paths).
"""

import argparse
import http.server
import json
import os
import re
import sys
import threading
import time
import urllib.parse

STALL_SECONDS = 60


class State:
    def __init__(self, args):
        self.root = os.path.realpath(args.root)
        self.log_path = args.log
        self.fail_nth = args.fail_nth
        self.faults = {}  # path -> [kind, argument, remaining or None]
        for spec in args.fault:
            path, _, kind = spec.partition("=")
            count = None
            argument = None
            if kind.startswith("redirect="):
                argument = kind[len("redirect="):]
                kind = "redirect"
            else:
                kind, _, count_text = kind.partition(":")
                count = int(count_text) if count_text else None
            self.faults[path] = [kind, argument, count]
        self.lock = threading.Lock()
        self.requests = 0

    def next_request(self, path):
        with self.lock:
            self.requests += 1
            number = self.requests
            fault = self.faults.get(path)
            kind = argument = None
            if fault is not None and (fault[2] is None or fault[2] > 0):
                kind, argument = fault[0], fault[1]
                if fault[2] is not None:
                    fault[2] -= 1
            return number, kind, argument

    def log(self, path, range_header, status):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as out:
                out.write(json.dumps({"path": path, "range": range_header, "status": status}) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body=b"", declared=None):
        self.send_response(status)
        length = len(body) if declared is None else declared
        self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        state = self.server.state
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        range_header = self.headers.get("Range")
        number, kind, argument = state.next_request(path)
        if state.fail_nth == number:
            state.log(path, range_header, 500)
            return self.answer(500, [], b"fault")
        if kind == "drop":
            state.log(path, range_header, 0)
            self.close_connection = True
            return
        if kind == "redirect":
            state.log(path, range_header, 302)
            return self.answer(302, [("Location", argument)])
        local = os.path.realpath(os.path.join(state.root, path.lstrip("/")))
        if not local.startswith(state.root + os.sep) or not os.path.isfile(local):
            state.log(path, range_header, 404)
            return self.answer(404, [], b"missing")
        with open(local, "rb") as source:
            data = source.read()
        first, last = 0, len(data) - 1
        ranged = False
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", range_header or "")
        if match and kind not in ("whole200", "partial200", "nobody200"):
            first = int(match.group(1))
            last = min(int(match.group(2)) if match.group(2) else len(data) - 1, len(data) - 1)
            ranged = True
        if kind == "nobody200":
            state.log(path, range_header, 200)
            return self.answer(200, [])
        if kind == "partial200":
            state.log(path, range_header, 200)
            return self.answer(200, [], data[: len(data) // 2])
        content_range = [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))]
        if kind == "empty206":
            state.log(path, range_header, 206)
            return self.answer(206, content_range)
        part = data[first : last + 1]
        status = 206 if ranged else 200
        headers = content_range if ranged else []
        state.log(path, range_header, status)
        if kind in ("truncate", "short206"):
            self.answer(status, headers, part[: len(part) // 2], declared=len(part))
            self.close_connection = True
            return
        if kind == "stall":
            self.send_response(status)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.close_connection = True
            return
        return self.answer(status, headers, part)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that stop reading (a whole file cut short after its range) are expected.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--fail-nth", type=int, default=0)
    args = parser.parse_args()
    server = QuietServer(("127.0.0.1", 0), Handler)
    server.state = State(args)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
