#!/usr/bin/env python3
"""Serves a packed help site from the built viewer and checks its answers on a raw socket.

Usage: static_site_http.py VIEWER PACKER [ARTIFACTS]
Packs a small site into a copy of VIEWER with PACKER ("PACKER VIEWER FOLDER OUT"), makes a
second copy with a damaged content block, and runs each copy in turn inside a private network
namespace (its own loopback, so port 4587 clashes with nothing), talking HTTP to 127.0.0.1:4587.
With ARTIFACTS, and chromium on PATH, a screenshot of a listing page is left there.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import harness  # noqa: E402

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


def get(target, method="GET", version="1.0"):
    """(head, body) of one request on a fresh connection, the body read up to the close; (b"", b"")
    when the server closed at once."""
    with harness.Connection(timeout=5.0) as conn:
        conn.send(harness.request(method, target, version))
        if method == "HEAD":
            # An answer without a body; the connection may stay open.
            return conn.read_answer(b"HEAD").head, b""
        data = conn.read_to_close()
    head, blank_line, body = data.partition(b"\r\n\r\n")
    return (head + blank_line, body) if blank_line else (data, b"")


def picture_format(body):
    """(width, height, bit depth, colour type) of a PNG picture, or None."""
    size = harness.png_size(body)
    return None if size is None or len(body) < 26 else (*size, body[24], body[25])


def equal(failures, what, actual, expected):
    failures.check(actual == expected, f"{what}: got {actual!r}, expected {expected!r}")


def plain(status, *headers):
    lines = [f"HTTP/1.0 {status}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def check_good_site(failures, artifacts):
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
        equal(failures, f"head of {target}", got_head, head)
        equal(failures, f"body of {target}", got_body, body)

    head, body = get("/", method="get")
    equal(failures, "head of get /", head, plain("405 Method Not Allowed", text))
    equal(failures, "body of get /", body, b"Only GET is supported")
    head, body = get("/", method="HEAD")
    equal(failures, "head of HEAD /", head, plain("405 Method Not Allowed", text))

    for target, size in (("/.hidden/folder.png", (20, 17, 8, 6)),
                         ("/.hidden/logo.png", (16, 12, 8, 6))):
        head, body = get(target)
        equal(failures, f"head of {target}", head, plain("200 OK", ("Content-Type", "image/png")))
        equal(failures, f"picture of {target}", picture_format(body), size)

    # HTML answers lose their length and gain the keep-alive script; the page itself is intact.
    head, body = get("/index.html")
    equal(failures, "head of /index.html", head, plain("200 OK", ("Content-Type", "text/html")))
    failures.check(b"<body>home</body></html>" in body, "/index.html keeps its body")
    for target in ("/static/", "/st%61tic/", "/static/?a=b"):
        head, body = get(target)
        equal(failures, f"head of {target}", head,
              plain("200 OK", ("Content-Type", "text/html; charset=utf-8")))
        failures.check(b"<title>static/</title>" in body and b'<a href="img/">img</a>' in body
                       and b'<a href="a.css">a.css</a>' in body and body.endswith(b"</html>"),
                       f"{target} is the listing of static/")

    with harness.Connection(timeout=5.0) as conn:
        conn.send(harness.request("GET", "/nothing", "1.1", ["Connection: close"]))
        answer = conn.read_to_close()
    equal(failures, "chunked 404 on 1.1", answer,
          b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
          b"Transfer-Encoding: chunked\r\n\r\n000E\r\nFile not found\r\n0\r\n\r\n")
    screenshot_listing(failures, artifacts)


def check_damaged_site(failures):
    # Answers settled before the lookup come first and last: the block is read only by lookups.
    for round_ in ("before", "after"):
        failures.check(harness.ping(timeout=5.0), f"ping {round_}")
        head, _ = get("/", method="HEAD")
        equal(failures, f"HEAD / {round_}", head,
              plain("405 Method Not Allowed", ("Content-Type", "text/plain")))
        head, body = get("/.hidden/logo.png")
        equal(failures, f"logo {round_}", head, plain("200 OK", ("Content-Type", "image/png")))
        equal(failures, f"redirect {round_}", get("/a//b")[0],
              plain("301 Moved Permanently", ("Content-Type", "text/plain"),
                    ("Location", "../../a/b")))
        if round_ == "before":
            for target in ("/", "/index.html", "/static/", "/nothing"):
                equal(failures, f"{target} on a damaged block", get(target), (b"", b""))


def screenshot_listing(failures, artifacts):
    browser = shutil.which("chromium")
    if not artifacts or not browser:
        return
    os.makedirs(artifacts, exist_ok=True)
    picture = os.path.join(artifacts, "static-site-listing.png")
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=900,300",
                    f"--screenshot={picture}", f"http://127.0.0.1:{harness.PORT}/static/"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    failures.check(os.path.exists(picture), "a screenshot of the listing was taken")


def damage(packed, damaged):
    """A copy of `packed` whose content block holds no zlib stream."""
    with open(packed, "rb") as f:
        image = bytearray(f.read())
    at = image.find(MARK)
    assert at >= 0 and image.find(MARK, at + 1) < 0, "one content block mark"
    image[at + 24 : at + 26] = b"\xff\xff"  # no zlib stream starts like this
    with open(damaged, "wb") as f:
        f.write(image)
    os.chmod(damaged, 0o755)
    return damaged


def main():
    viewer, packer = sys.argv[1], sys.argv[2]
    artifacts = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
    harness.enter_network_namespace()
    work = tempfile.mkdtemp()
    try:
        site = harness.write_site(os.path.join(work, "site"), SITE)
        packed = harness.pack(packer, viewer, site, os.path.join(work, "packed-viewer"))
        damaged = damage(packed, os.path.join(work, "damaged-viewer"))
        failures = harness.Failures()
        browser = harness.FakeBrowser(work)
        runs = (("good", packed, lambda: check_good_site(failures, artifacts)),
                ("damaged", damaged, lambda: check_damaged_site(failures)))
        with harness.target_for("native", work) as target:
            for name, exe, checks in runs:
                with harness.serving(target, exe, browser) as process:
                    checks()
                    failures.check(process.poll() is None, f"{name}: the viewer is still running")
    finally:
        shutil.rmtree(work)
    failures.exit()


main()
