#!/usr/bin/env python3
"""A range server that goes wrong on purpose, over HTTPS on 127.0.0.1, for
the tests of images read by URL. The first component of a request's path
says how it answers; the rest names a file of ROOT:

  ok/F            206 for each range, with an ETag: as a well-kept server
  close/F         as ok/F, but each connection is closed after one answer
  ignore-range/F  200 and the whole file, whatever range is asked
  416/F           416 Range Not Satisfiable
  403/F           403, as for a presigned URL past its expiry
  redirect/F      302 to ok/F, which must not be followed
  changed/F       the first answer as ok/F; then the file is taken as
                  rewritten: another ETag, and 412 to an If-Match of the first
  resized/F       no ETag; after the first answer the file is taken as grown
                  by 4096 bytes, which Content-Range then says
  too-long/F      206 with the range asked in Content-Range, and twice the bytes
  wrong-range/F   206 with the bytes and Content-Range of a range 512 bytes on
  stall/F         reads the request and never answers
  stall-later/F   answers the first request as ok/F, then never again

  range-server.py ROOT CERT KEY PORTFILE

It listens on a port of its own and writes the port to PORTFILE, then
serves until it is killed. Each request is logged on standard error as
"MODE STATUS RANGE".
"""
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root, cert, key, port_file = sys.argv[1:5]
seen = {}  # per mode and file: how many requests came
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if self.path.startswith("/close/"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/", 1)
        if len(parts) != 2:
            return self.answer(404)
        mode, name = parts
        file = os.path.join(root, os.path.basename(name))
        with lock:
            count = seen.get((mode, name), 0)
            seen[(mode, name)] = count + 1
        asked = self.headers.get("Range", "")
        print(f"{mode} {asked}", file=sys.stderr, flush=True)
        if mode == "stall" or (mode == "stall-later" and count > 0):
            time.sleep(60)
            return
        if mode == "403":
            return self.answer(403, body=b"Request has expired")
        if mode == "416":
            return self.answer(416, [("Content-Range", "bytes */0")])
        if mode == "redirect":
            return self.answer(302, [("Location", f"/ok/{name}")])
        try:
            with open(file, "rb") as f:
                data = f.read()
        except OSError:
            return self.answer(404)
        etag = '"v1"'
        if mode == "changed" and count > 0:
            etag = '"v2"'
            if self.headers.get("If-Match") not in (None, etag):
                return self.answer(412)
        if mode == "ignore-range":
            return self.answer(200, [("ETag", etag)], data)
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", asked)
        if not match:
            return self.answer(200, [("ETag", etag)], data)
        first, last = int(match.group(1)), min(int(match.group(2)), len(data) - 1)
        if mode == "wrong-range":
            first, last = first + 512, min(last + 512, len(data) - 1)
        if first >= len(data):
            return self.answer(416, [("Content-Range", f"bytes */{len(data)}")])
        body = data[first:last + 1]
        if mode == "too-long":
            body = body * 2
        total = len(data) + (4096 if mode == "resized" and count > 0 else 0)
        headers = [("Content-Range", f"bytes {first}-{last}/{total}")]
        if mode != "resized":
            headers.append(("ETag", etag))
        self.answer(206, headers, body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
