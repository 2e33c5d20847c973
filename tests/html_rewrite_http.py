#!/usr/bin/env python3
"""HTML answers of the built viewer over HTTP: the keep-alive script after the first "<head>",
no length, chunked on 1.1, unframed on 1.0; other answers unchanged.

Usage: html_rewrite_http.py VIEWER PACKER
Packs a small site into a copy of VIEWER ("PACKER VIEWER FOLDER OUT") and runs it inside a
private network namespace, talking to 127.0.0.1:4587 on raw sockets.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "process"))
import viewer_harness  # noqa: E402

PORT = 4587
SCRIPT = (b'<script>setInterval(function(){var x;if(window.XMLHttpRequest){x=new XMLHttpRequest();}'
          b'else{x=new ActiveXObject("Microsoft.XMLHTTP");}x.open("GET","/_ping",false);'
          b'x.send();},60000)</script>')
SMALL = b"<html><head><title>Home</title></head><body>home</body></html>"
BIG = (b"<!doctype html>\n<html><head><title>Big</title></head><body>\n"
       + b"".join(b"<p>line %d <head> is text here</p>\n" % i for i in range(4000))
       + b"</body></html>\n")
SITE = {
    "index.html": SMALL,
    "big.html": BIG,
    "nohead.html": b"<html><HEAD></HEAD>no tag<he",
    "style.css": b"body{color:red}",
    "docs/a.txt": b"a",
}


def with_script(page):
    at = page.find(b"<head>")
    return page + SCRIPT if at < 0 else page[: at + 6] + SCRIPT + page[at + 6 :]


class Connection:
    """A loopback connection that reads answers: heads, length, chunked or unframed bodies."""

    def __init__(self, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.buffered = b""

    def close(self):
        self.sock.close()

    def send(self, raw):
        self.sock.sendall(raw)

    def _more(self):
        piece = self.sock.recv(65536)
        self.buffered += piece
        return bool(piece)

    def read_until(self, mark):
        while mark not in self.buffered:
            if not self._more():
                raise EOFError(f"closed before {mark!r}")
        at = self.buffered.index(mark) + len(mark)
        data, self.buffered = self.buffered[:at], self.buffered[at:]
        return data

    def read_exactly(self, count):
        while len(self.buffered) < count:
            if not self._more():
                raise EOFError("closed inside a body")
        data, self.buffered = self.buffered[:count], self.buffered[count:]
        return data

    def read_to_close(self):
        while self._more():
            pass
        data, self.buffered = self.buffered, b""
        return data

    def read_chunked(self):
        """The raw chunked body (terminator included) and its decoded bytes."""
        raw, body = b"", b""
        while True:
            size_line = self.read_until(b"\r\n")
            size = int(size_line.strip(), 16)
            raw += size_line
            if size == 0:
                raw += self.read_until(b"\r\n")
                return raw, body
            data = self.read_exactly(size + 2)
            raw += data
            body += data[:-2]


def request(target, version="1.1", extra=""):
    return f"GET {target} HTTP/{version}\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()


def chunk(data):
    return b"%04X\r\n" % len(data) + data + b"\r\n"


def check_site(failures):
    html_head_11 = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"

    # A small page on 1.1: each piece around the script is a chunk of its own, all in one buffer.
    conn = Connection()
    conn.send(request("/index.html"))
    head = conn.read_until(b"\r\n\r\n")
    failures.check(head == html_head_11, f"head of /index.html on 1.1: {head!r}")
    raw, body = conn.read_chunked()
    rest = SMALL[len(b"<html><head>"):]
    expected = chunk(b"<html>") + chunk(b"<head>") + chunk(SCRIPT) + chunk(rest) + b"0\r\n\r\n"
    failures.check(raw == expected, f"chunked body of /index.html: {raw!r}")
    failures.check(body == with_script(SMALL), "/index.html carries the script after <head>")

    # The same connection goes on: a style sheet comes unchanged, with its length.
    conn.send(request("/style.css"))
    head = conn.read_until(b"\r\n\r\n")
    css = SITE["style.css"]
    failures.check(head == b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: %d\r\n\r\n"
                   % len(css), f"head of /style.css: {head!r}")
    failures.check(conn.read_exactly(len(css)) == css, "/style.css arrives unchanged")

    # A page longer than a buffer: only the first <head> is followed by the script.
    conn.send(request("/big.html"))
    head = conn.read_until(b"\r\n\r\n")
    failures.check(head == html_head_11, f"head of /big.html: {head!r}")
    _, body = conn.read_chunked()
    failures.check(body == with_script(BIG), "/big.html carries the script once, after <head>")
    failures.check(body.count(SCRIPT) == 1, "/big.html has the script once")

    # No exact <head>: the script closes the body.
    conn.send(request("/nohead.html", extra="Connection: close\r\n"))
    conn.read_until(b"\r\n\r\n")
    _, body = conn.read_chunked()
    failures.check(body == SITE["nohead.html"] + SCRIPT, f"/nohead.html: {body!r}")
    failures.check(conn.read_to_close() == b"", "closed after Connection: close")
    conn.close()

    # HTTP/1.0: the page follows the head unframed and the connection ends it.
    conn = Connection()
    conn.send(request("/index.html", version="1.0"))
    answer = conn.read_to_close()
    failures.check(answer == b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                   + with_script(SMALL), f"/index.html on 1.0: {answer!r}")
    conn.close()

    # The folder listing is HTML too: the script sits between <html><head> and <title>.
    conn = Connection()
    conn.send(request("/docs/", version="1.0"))
    answer = conn.read_to_close()
    conn.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    failures.check(b"content-length" not in head.lower(), f"listing head: {head!r}")
    failures.check(b"Transfer-Encoding" not in head, f"listing head on 1.0: {head!r}")
    failures.check(body.startswith(b"<html><head>" + SCRIPT + b"<title>"),
                   f"listing starts with the script: {body[:240]!r}")


def run_inside(viewer):
    work = tempfile.mkdtemp()
    try:
        browser = viewer_harness.FakeBrowser(work)
        with viewer_harness.running([viewer], browser.env()) as process:
            deadline = time.monotonic() + 15
            while True:
                try:
                    socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or process.poll() is not None:
                        print(f"the viewer does not listen on {PORT}")
                        return 1
                    time.sleep(0.05)
            failures = viewer_harness.Failures()
            try:
                check_site(failures)
            except (OSError, EOFError, ValueError) as error:
                failures.check(False, f"connection: {error!r}")
            failures.check(process.poll() is None, "the viewer is still running")
            failures.exit()
    finally:
        shutil.rmtree(work)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        return run_inside(sys.argv[2])
    viewer, packer = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        site = os.path.join(work, "site")
        for path, data in SITE.items():
            os.makedirs(os.path.dirname(os.path.join(site, path)), exist_ok=True)
            with open(os.path.join(site, path), "wb") as f:
                f.write(data)
        packed = os.path.join(work, "packed-viewer")
        subprocess.run([packer, viewer, site, packed], check=True)
        inner = (f"ip link set lo up; exec {sys.executable} '{os.path.abspath(__file__)}' "
                 f"--inside '{packed}'")
        return subprocess.run(["unshare", "--net", "sh", "-c", inner]).returncode
    finally:
        shutil.rmtree(work)


sys.exit(main())
