#!/usr/bin/env python3
"""HTML answers of the built viewer over HTTP: the keep-alive script after the first "<head>",
no length, chunked on 1.1, unframed on 1.0; other answers unchanged.

Usage: html_rewrite_http.py VIEWER PACKER
Packs a small site into a copy of VIEWER ("PACKER VIEWER FOLDER OUT") and runs it inside a
private network namespace, talking to 127.0.0.1:4587 on raw sockets.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import harness  # noqa: E402
from harness import KEEP_ALIVE_SCRIPT as SCRIPT, Connection, request, with_script  # noqa: E402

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


def chunk(data):
    return b"%04X\r\n" % len(data) + data + b"\r\n"


def check_site(failures):
    html_head_11 = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"

    with Connection() as conn:
        # A small page on 1.1: each piece around the script is a chunk of its own, all in one
        # buffer.
        conn.send(request("GET", "/index.html"))
        answer = conn.read_answer()
        failures.check(answer.head == html_head_11, f"head of /index.html on 1.1: {answer.head!r}")
        raw = answer.raw[len(answer.head):]
        rest = SMALL[len(b"<html><head>"):]
        expected = chunk(b"<html>") + chunk(b"<head>") + chunk(SCRIPT) + chunk(rest) + b"0\r\n\r\n"
        failures.check(raw == expected, f"chunked body of /index.html: {raw!r}")
        failures.check(answer.body == with_script(SMALL),
                       "/index.html carries the script after <head>")

        # The same connection goes on: a style sheet comes unchanged, with its length.
        conn.send(request("GET", "/style.css"))
        answer = conn.read_answer()
        css = SITE["style.css"]
        failures.check(answer.head == b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(css),
                       f"head of /style.css: {answer.head!r}")
        failures.check(answer.body == css, "/style.css arrives unchanged")

        # A page longer than a buffer: only the first <head> is followed by the script.
        conn.send(request("GET", "/big.html"))
        answer = conn.read_answer()
        failures.check(answer.head == html_head_11, f"head of /big.html: {answer.head!r}")
        failures.check(answer.body == with_script(BIG),
                       "/big.html carries the script once, after <head>")
        failures.check(answer.body.count(SCRIPT) == 1, "/big.html has the script once")

        # No exact <head>: the script closes the body.
        conn.send(request("GET", "/nohead.html", headers=["Connection: close"]))
        body = conn.read_answer().body
        failures.check(body == SITE["nohead.html"] + SCRIPT, f"/nohead.html: {body!r}")
        failures.check(conn.read_to_close() == b"", "closed after Connection: close")

    # HTTP/1.0: the page follows the head unframed and the connection ends it.
    with Connection() as conn:
        conn.send(request("GET", "/index.html", version="1.0"))
        answer = conn.read_to_close()
    failures.check(answer == b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                   + with_script(SMALL), f"/index.html on 1.0: {answer!r}")

    # The folder listing is HTML too: the script sits between <html><head> and <title>.
    with Connection() as conn:
        conn.send(request("GET", "/docs/", version="1.0"))
        answer = conn.read_to_close()
    head, _, body = answer.partition(b"\r\n\r\n")
    failures.check(b"content-length" not in head.lower(), f"listing head: {head!r}")
    failures.check(b"Transfer-Encoding" not in head, f"listing head on 1.0: {head!r}")
    failures.check(body.startswith(b"<html><head>" + SCRIPT + b"<title>"),
                   f"listing starts with the script: {body[:240]!r}")


def main():
    viewer, packer = sys.argv[1], sys.argv[2]
    harness.enter_network_namespace()
    work = tempfile.mkdtemp()
    try:
        site = harness.write_site(os.path.join(work, "site"), SITE)
        packed = harness.pack(packer, viewer, site, os.path.join(work, "packed-viewer"))
        failures = harness.Failures()
        with harness.target_for("native", work) as target, \
                harness.serving(target, packed, harness.FakeBrowser(work)) as process:
            try:
                check_site(failures)
            except (OSError, harness.Closed, ValueError) as error:
                failures.check(False, f"connection: {error!r}")
            failures.check(process.poll() is None, "the viewer is still running")
    finally:
        shutil.rmtree(work)
    failures.exit()


main()
