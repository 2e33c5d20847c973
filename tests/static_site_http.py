#!/usr/bin/env python3
"""Serves a packed help site from the built viewer and checks its answers on a raw socket.

Usage: static_site_http.py VIEWER PACKER [ARTIFACTS]
Packs a small site into a copy of VIEWER with PACKER ("PACKER VIEWER FOLDER OUT"), makes a
second copy with a damaged content block, and runs each copy inside a private network namespace
(its own loopback, so port 4587 clashes with nothing), talking HTTP to 127.0.0.1:4587.
With ARTIFACTS, and chromium on PATH, a screenshot of a listing page is left there.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 4587
SITE = {
    "index.html": b"<html><head><title>Home</title></head><body>home</body></html>",
    "static/a.css": b"body{}",
    "static/img/x.png": b"png",
    "docs/index.html": b"<html><head></head>docs</html>",
    "a/b": b"bee",
    "x.css": b"p{}",
    "empty.txt": b"",
}
MARK = b"fe" + b"KV"


def exchange(raw, timeout=5.0):
    """Sends one request; returns (head, body) or (b"", b"") when the server closed at once."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as conn:
        conn.sendall(raw)
        data = b""
        deadline = time.monotonic() + timeout
        head_end = -1
        while time.monotonic() < deadline:
            try:
                piece = conn.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            data += piece
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and raw.startswith(b"HEAD "):
                break  # an answer without a body; the connection may stay open
        if head_end < 0:
            return data, b""
        return data[: head_end + 4], data[head_end + 4 :]


def get(target, method="GET", version="1.0"):
    return exchange(f"{method} {target} HTTP/{version}\r\nHost: 127.0.0.1\r\n\r\n".encode())


def png_size(body):
    if body[:8] != b"\x89PNG\r\n\x1a\n" or len(body) < 26:
        return None
    width, height, depth, colour = struct.unpack(">IIBB", body[16:26])
    return width, height, depth, colour


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, actual, expected):
        if actual != expected:
            self.failures.append(f"{what}: got {actual!r}, expected {expected!r}")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


def plain(status, *headers):
    lines = [f"HTTP/1.0 {status}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def check_good_site(checks):
    text = ("Content-Type", "text/plain")
    cases = [
        ("/", plain("301 Moved Permanently", text, ("Location", "/index%2Ehtml")), b"Redirect"),
        ("/static", plain("301 Moved Permanently", text, ("Location", "../static/")), b"Redirect"),
        ("/docs?x=1&etag=2&etag=3",
         plain("301 Moved Permanently", text, ("Location", "../docs/index%2Ehtml?x=1&etag=3")),
         b"Redirect"),
        ("/a//b", plain("301 Moved Permanently", text, ("Location", "../../a/b")), b"Redirect"),
        ("/static/a.css",
         plain("200 OK", ("Content-Type", "text/css"), ("Content-Length", "6")), b"body{}"),
        ("/empty.txt", plain("200 OK", text, ("Content-Length", "0")), b""),
        ("/nothing", plain("404 Not Found", text), b"File not found"),
        ("/x.css/", plain("404 Not Found", text), b"File not found"),
        ("/.git/x", plain("403 Forbidden", text), b"Forbidden"),
        ("/a%2Fb", plain("403 Forbidden", text), b"Forbidden"),
        ("/a/../b", plain("403 Forbidden", text), b"Forbidden"),
        ("/.hidden/", plain("403 Forbidden", text), b"Forbidden"),
    ]
    for target, head, body in cases:
        got_head, got_body = get(target)
        checks.equal(f"head of {target}", got_head, head)
        checks.equal(f"body of {target}", got_body, body)

    head, body = get("/", method="get")
    checks.equal("head of get /", head, plain("405 Method Not Allowed", text))
    checks.equal("body of get /", body, b"Only GET is supported")
    head, body = get("/", method="HEAD")
    checks.equal("head of HEAD /", head, plain("405 Method Not Allowed", text))

    for target, size in (("/.hidden/folder.png", (20, 17, 8, 6)),
                         ("/.hidden/logo.png", (16, 12, 8, 6))):
        head, body = get(target)
        checks.equal(f"head of {target}", head, plain("200 OK", ("Content-Type", "image/png")))
        checks.equal(f"picture of {target}", png_size(body), size)

    # HTML answers lose their length and gain the keep-alive script; the page itself is intact.
    head, body = get("/index.html")
    checks.equal("head of /index.html", head, plain("200 OK", ("Content-Type", "text/html")))
    checks.true("/index.html keeps its body", b"<body>home</body></html>" in body)
    for target in ("/static/", "/st%61tic/", "/static/?a=b"):
        head, body = get(target)
        checks.equal(f"head of {target}", head,
                     plain("200 OK", ("Content-Type", "text/html; charset=utf-8")))
        checks.true(f"{target} is the listing of static/",
                    b"<title>static/</title>" in body and b'<a href="img/">img</a>' in body
                    and b'<a href="a.css">a.css</a>' in body and body.endswith(b"</html>"))

    raw = b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    head, body = exchange(raw)
    checks.equal("chunked 404 on 1.1", head + body,
                 b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n000E\r\nFile not found\r\n0\r\n\r\n")


def check_damaged_site(checks):
    # Answers settled before the lookup come first and last: the block is read only by lookups.
    for round_ in ("before", "after"):
        checks.equal(f"ping {round_}", get("/_ping"), (b"HTTP/1.0 200 OK\r\n\r\n", b""))
        head, _ = get("/", method="HEAD")
        checks.equal(f"HEAD / {round_}", head,
                     plain("405 Method Not Allowed", ("Content-Type", "text/plain")))
        head, body = get("/.hidden/logo.png")
        checks.equal(f"logo {round_}", head, plain("200 OK", ("Content-Type", "image/png")))
        checks.equal(f"redirect {round_}", get("/a//b")[0],
                     plain("301 Moved Permanently", ("Content-Type", "text/plain"),
                           ("Location", "../../a/b")))
        if round_ == "before":
            for target in ("/", "/index.html", "/static/", "/nothing"):
                checks.equal(f"{target} on a damaged block", get(target), (b"", b""))


def screenshot_listing(checks, artifacts):
    browser = shutil.which("chromium")
    if not artifacts or not browser:
        return
    os.makedirs(artifacts, exist_ok=True)
    picture = os.path.join(artifacts, "static-site-listing.png")
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=900,300",
                    f"--screenshot={picture}", f"http://127.0.0.1:{PORT}/static/"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    checks.true("a screenshot of the listing was taken", os.path.exists(picture))


def run_inside(viewer, mode, artifacts):
    bin_dir = tempfile.mkdtemp()
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(opener, 0o755)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    process = subprocess.Popen([viewer], env=env)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    print(f"{mode}: the viewer does not listen on {PORT}")
                    return 1
                time.sleep(0.05)
        checks = Checks()
        if mode == "good":
            check_good_site(checks)
            screenshot_listing(checks, artifacts)
        else:
            check_damaged_site(checks)
        checks.true("the viewer is still running", process.poll() is None)
        for failure in checks.failures:
            print(f"{mode}: {failure}")
        return 1 if checks.failures else 0
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(bin_dir)


def main():
    if sys.argv[1] == "--inside":
        return run_inside(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    viewer, packer = sys.argv[1], sys.argv[2]
    artifacts = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
    work = tempfile.mkdtemp()
    try:
        site = os.path.join(work, "site")
        for path, data in SITE.items():
            os.makedirs(os.path.dirname(os.path.join(site, path)), exist_ok=True)
            with open(os.path.join(site, path), "wb") as f:
                f.write(data)
        packed = os.path.join(work, "packed-viewer")
        subprocess.run([packer, viewer, site, packed], check=True)
        damaged = os.path.join(work, "damaged-viewer")
        with open(packed, "rb") as f:
            image = bytearray(f.read())
        at = image.find(MARK)
        assert at >= 0 and image.find(MARK, at + 1) < 0, "one content block mark"
        image[at + 24 : at + 26] = b"\xff\xff"  # no zlib stream starts like this
        with open(damaged, "wb") as f:
            f.write(image)
        os.chmod(damaged, 0o755)
        result = 0
        for exe, mode in ((packed, "good"), (damaged, "damaged")):
            inner = (f"ip link set lo up; exec python3 '{os.path.abspath(sys.argv[0])}' --inside "
                     f"'{exe}' {mode} '{artifacts}'")
            result |= subprocess.run(["unshare", "--net", "sh", "-c", inner]).returncode
        return result
    finally:
        shutil.rmtree(work)


sys.exit(main())
