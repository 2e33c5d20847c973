"""The packed viewer as a user meets it, on the native executable or the Windows one under wine:
its answers on the wire byte for byte, a site packed through links, connections kept and timed
out, the end of the process with and without keep-alive requests and with a browser launcher that
does not return, a port that is already taken, and a listener that goes on through clients that
reset at once and through running out of descriptors.

Usage: process_suite.py CASE TARGET WORK_DIR exe=VIEWER packer=PACKER [sample=SITE]
                        [prefix=WINE_PREFIX] [site=sample|edge]
Every run enters a private network namespace of its own, so runs go on in parallel."""

import contextlib
import copy
import os
import select
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

from harness import (KEEP_ALIVE_SCRIPT, LAUNCH_PREFIX, Closed, Connection, FakeBrowser, Xvfb,
                     answer_timeout, exchange, pack, ping, png_size, process_ended, read_site,
                     request, running, serving, start_timeout, suite_main, target_for,
                     wait_listening, with_script, write_site)

# A site of edge cases: two index names in one folder, a folder without an index, names with a
# blank and with a character outside ASCII, an empty file, HTML without "<head>" or with it in
# upper case, "<head>" twice, and a page longer than one output buffer with its "<head>" deep in.
EDGE_SITE = {
    "index.html": b"<!DOCTYPE html>\n<html><head><title>Edge</title></head>"
                  b"<body><head>again</body></html>\n",
    "both/index.htm": b"<html><head></head>htm</html>",
    "both/index.html": b"<html><head></head>html</html>",
    "plain/a.txt": b"alpha\n",
    "plain/b c.txt": b"bee see\n",
    "plain/empty.txt": b"",
    "plain/sub/deep.css": b"p{color:red}",
    "nohead.html": b"<p>no head here</p>",
    "upper.htm": b"<HTML><HEAD></HEAD>upper</HTML>",
    "big.html": b"<html>" + b"x" * 40000 + b"<head>" + bytes(range(32, 127)) * 400 + b"</html>",
    "caf\u00e9.txt": b"non-ASCII name",
}
MEDIA_TYPES = {"html": "text/html", "htm": "text/html", "css": "text/css", "txt": "text/plain",
               "js": "text/javascript", "png": "image/png"}
PLAIN = ("Content-Type", "text/plain")
# The Host values under which this machine's browser reaches the viewer (None: no Host header),
# and values of other hosts, whose requests are refused whatever they ask for.
VIEWER_HOSTS = [None, "127.0.0.1", "127.0.0.1:4587", "LOCALHOST:4587", "localhost", "[::1]:4587"]
OTHER_HOSTS = ["evil.example", "evil.example:4587", "127.0.0.1.evil.example"]


# ---- expected answers -------------------------------------------------------------------------

def head(version, status, headers, chunked=False):
    lines = [f"HTTP/{version} {status}"] + [f"{name}: {value}" for name, value in headers]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def framed(version, status, headers, body):
    """An answer without a length header, as the server frames it: chunked on 1.1 (one chunk
    with a four-digit size, since a small answer fits one buffer), the bare body on 1.0."""
    if version == "1.0":
        return head(version, status, headers) + body
    chunk = f"{len(body):04X}\r\n".encode() + body + b"\r\n" if body else b""
    return head(version, status, headers, chunked=True) + chunk + b"0\r\n\r\n"


def redirect(version, location):
    return framed(version, "301 Moved Permanently", [PLAIN, ("Location", location)], b"Redirect")


def not_found(version):
    return framed(version, "404 Not Found", [PLAIN], b"File not found")


def forbidden(version):
    return framed(version, "403 Forbidden", [PLAIN], b"Forbidden")


def refused(version):
    return framed(version, "405 Method Not Allowed", [PLAIN], b"Only GET is supported")


def stored_file(version, name, data):
    """A stored file that is not HTML: its media type and length, then its bytes as stored."""
    media_type = MEDIA_TYPES[name.rsplit(".", 1)[-1]]
    return head(version, "200 OK", [("Content-Type", media_type),
                                    ("Content-Length", str(len(data)))]) + data


class Case:
    """One request and what must come back. `raw` is the whole answer byte for byte; for HTML
    answers, whose chunk boundaries are the pipeline's own affair, `head` and `body` are given
    instead and the chunked framing is checked by the reader."""

    def __init__(self, name, method, target, raw=None, head=None, body=None, check=None,
                 headers=(), payload=b"", needs_site=True, host="127.0.0.1"):
        self.name, self.method, self.target = name, method, target
        self.raw, self.head, self.body, self.check = raw, head, body, check
        self.headers, self.payload = headers, payload
        self.needs_site = needs_site  # answered only after the site was looked up
        self.host = host  # the Host header's value; None for no Host header

    def request(self, version):
        return request(self.method, self.target, version, self.headers, self.host) + self.payload

    def exchange(self, version, close_wait=None):
        return exchange(self.method, self.target, version, self.headers, self.payload,
                        close_wait=close_wait, host=self.host)

    def verify(self, answer, version, failures):
        where = f"{self.method} {self.target} HTTP/{version} ({self.name})"
        if answer is None:
            failures.check(False, f"{where}: no answer")
            return
        if self.raw is not None:
            failures.check(answer.raw == self.raw,
                           f"{where}: got {answer.raw[:400]!r}, expected {self.raw[:400]!r}")
        if self.head is not None:
            failures.check(answer.head == self.head, f"{where}: head {answer.head!r}")
        if self.body is not None:
            failures.check(answer.body == self.body,
                           f"{where}: body of {len(answer.body)} bytes {answer.body[:300]!r}, "
                           f"expected {len(self.body)} bytes {self.body[:300]!r}")
        if self.check is not None:
            problem = self.check(answer)
            failures.check(problem is None, f"{where}: {problem}")


def html_case(name, target, page, version, content_type="text/html"):
    return Case(name, "GET", target,
                head=head(version, "200 OK", [("Content-Type", content_type)],
                          chunked=version == "1.1"),
                body=with_script(page))


def listing_case(name, target, version, links, prefix):
    """A folder listing: its head, the script right after "<head>", its links and both icons."""
    def check(answer):
        body = answer.body
        if not body.startswith(b"<html><head>" + KEEP_ALIVE_SCRIPT + b"<title>"):
            return f"listing does not start with the script: {body[:120]!r}"
        if not body.endswith(b"</html>"):
            return f"listing does not end the page: {body[-60:]!r}"
        for link in links:
            if f'<a href="{link}">'.encode() not in body:
                return f"no link to {link!r} in {body!r}"
        for icon in ("folder", "logo"):
            if f'src="{prefix}.hidden/{icon}.png"'.encode() not in body:
                return f"no {icon} icon at {prefix}.hidden/{icon}.png in {body!r}"
        return None

    return Case(name, "GET", target,
                head=head(version, "200 OK", [("Content-Type", "text/html; charset=utf-8")],
                          chunked=version == "1.1"), check=check)


def icon_case(name, target, version, size):
    def check(answer):
        if answer.head != head(version, "200 OK", [("Content-Type", "image/png")],
                               chunked=version == "1.1"):
            return f"head {answer.head!r}"
        if png_size(answer.body) != size:
            return f"picture of size {png_size(answer.body)}, expected {size}"
        # The whole answer, framing included, byte for byte around the icon's bytes.
        expected = framed(version, "200 OK", [("Content-Type", "image/png")], answer.body)
        if answer.raw != expected:
            return f"framing {answer.raw[:120]!r}"
        return None

    return Case(name, "GET", target, check=check)


def ping_answer(version):
    return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            if version == "1.1" else b"HTTP/1.0 200 OK\r\n\r\n")


def common_cases(version):
    """Answers that are the same on every site."""
    ping_raw = ping_answer(version)
    cases = [
        Case("ping", "GET", "/_ping", raw=ping_raw),
        Case("ping with a query", "GET", "/_ping?x=1", raw=ping_raw),
        Case("ping, encoded", "GET", "/%5Fpin%67", raw=ping_raw),
        Case("ping, absolute form", "GET", "http://127.0.0.1:4587/_ping", raw=ping_raw),
        Case("ping by HEAD", "HEAD", "/_ping", raw=f"HTTP/{version} 200 OK\r\n\r\n".encode()),
        Case("not a ping: upper case", "GET", "/_PING", raw=not_found(version)),
        Case("not found", "GET", "/no/such/page.html", raw=not_found(version)),
        Case("forbidden dot folder", "GET", "/.git/config", raw=forbidden(version)),
        Case("forbidden encoded slash", "GET", "/a%2Fb", raw=forbidden(version)),
        Case("forbidden dot-dot", "GET", "/a/../b", raw=forbidden(version)),
        Case("forbidden icon folder", "GET", "/.hidden/", raw=forbidden(version)),
        Case("clean-up redirect", "GET", "/a//b", raw=redirect(version, "../../a/b")),
        Case("clean-up of a doubled ping", "GET", "//_ping", raw=redirect(version, "../%5Fping")),
        Case("HEAD refused", "HEAD", "/",
             raw=head(version, "405 Method Not Allowed", [PLAIN])),
        Case("lower-case get refused", "get", "/", raw=refused(version)),
        Case("POST refused, body discarded", "POST", "/index.html", raw=refused(version),
             headers=("Content-Length: 5",), payload=b"hello"),
        icon_case("folder icon", "/.hidden/folder.png", version, (20, 17)),
        icon_case("logo icon", "/.hidden/logo.png", version, (16, 12)),
    ]
    for case in cases:
        case.needs_site = case.target in ("/_PING", "/no/such/page.html")
    return cases


def other_host_cases(version, targets):
    """Each target asked for under other hosts' names, and as an absolute target naming another
    host without a Host header: the forbidden answer, the site never looked at."""
    cases = []
    for target in targets:
        for host in OTHER_HOSTS:
            cases.append(Case(f"for {host}", "GET", target, raw=forbidden(version), host=host,
                              needs_site=False))
        cases.append(Case("absolute, for evil.example", "GET", "http://evil.example" + target,
                          raw=forbidden(version), host=None, needs_site=False))
    return cases


def host_cases(version, page, data, listing):
    """A page, a listing and the keep-alive path under each name of the viewer, answered as
    always, and under other hosts' names, refused."""
    served = [html_case("page", page, data, version), listing,
              Case("ping", "GET", "/_ping", raw=ping_answer(version), needs_site=False)]
    cases = []
    for host in VIEWER_HOSTS:
        for case in served:
            case = copy.copy(case)
            case.host = host
            case.name += f" for {host or 'no host'}"
            cases.append(case)
    return cases + other_host_cases(version, [page, listing.target, "/_ping"])


def site_cases(files, version):
    """Every stored file of the site, answered as stored (HTML with the script added)."""
    cases = []
    for path, data in sorted(files.items()):
        target = "/" + urllib.parse.quote(path)
        if path.rsplit(".", 1)[-1] in ("html", "htm"):
            cases.append(html_case(f"page {path}", target, data, version))
        else:
            cases.append(Case(f"file {path}", "GET", target,
                              raw=stored_file(version, path, data)))
    return cases


def sample_cases(files, version):
    listing = listing_case("listing", "/docs/", version, ["../", "setup.html"], "../")
    return common_cases(version) + site_cases(files, version) + host_cases(
        version, "/index.html", files["index.html"], listing) + [
        Case("index redirect", "GET", "/", raw=redirect(version, "/index%2Ehtml")),
        Case("index redirect keeps the query", "GET", "/?lang=en&etag=1",
             raw=redirect(version, "/index%2Ehtml?lang=en")),
        Case("trailing-slash redirect", "GET", "/docs", raw=redirect(version, "../docs/")),
        listing,
        Case("file with a trailing slash", "GET", "/style.css/", raw=not_found(version)),
    ]


def edge_cases(files, version):
    listing = listing_case("listing", "/plain/", version,
                           ["../", "sub/", "a.txt", "b c.txt", "empty.txt"], "../")
    return common_cases(version) + site_cases(files, version) + host_cases(
        version, "/nohead.html", files["nohead.html"], listing) + [
        Case("index redirect", "GET", "/", raw=redirect(version, "/index%2Ehtml")),
        Case("index.htm before index.html", "GET", "/both/",
             raw=redirect(version, "../both/index%2Ehtm")),
        Case("index redirect without its etag", "GET", "/both?etag=1&etag=2",
             raw=redirect(version, "../both/index%2Ehtm?etag=2")),
        Case("trailing-slash redirect", "GET", "/plain", raw=redirect(version, "../plain/")),
        Case("deep trailing-slash redirect", "GET", "/plain/sub",
             raw=redirect(version, "../../plain/sub/")),
        listing,
        listing_case("deep listing", "/plain/sub/", version, ["../", "deep.css"], "../../"),
        listing_case("encoded listing", "/pl%61in/?q=1", version, ["a.txt"], "../"),
        Case("file with a trailing slash", "GET", "/plain/a.txt/", raw=not_found(version)),
        Case("case-sensitive names", "GET", "/PLAIN/a.txt", raw=not_found(version)),
    ]


# ---- the cases --------------------------------------------------------------------------------

def packed_viewer(kind, work_dir, options, site_files=None):
    """The viewer packed with the sample site, or with `site_files` written out first."""
    site = options["sample"]
    if site_files is not None:
        site = write_site(os.path.join(work_dir, "site"), site_files)
    return packed_with(kind, work_dir, options, site)


def packed_with(kind, work_dir, options, site):
    """The viewer packed with the site folder `site`."""
    name = "help-viewer.exe" if kind == "windows" else "help-viewer"
    return pack(options["packer"], options["exe"], site, os.path.join(work_dir, "packed", name))


def check_answers(kind, work_dir, options, failures):
    """Every answer kind on the wire, on one kept HTTP/1.1 connection, pipelined, and on fresh
    HTTP/1.0 connections."""
    edge = options.get("site") == "edge"
    files = EDGE_SITE if edge else read_site(options["sample"])
    make_cases = edge_cases if edge else sample_cases
    viewer = packed_viewer(kind, work_dir, options, files if edge else None)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        browser = FakeBrowser(work_dir)
        with serving(target, viewer, browser) as process:
            # HTTP/1.1: every answer on one connection, which stays open throughout.
            cases = make_cases(files, "1.1")
            with Connection() as conn:
                for case in cases:
                    conn.send(case.request("1.1"))
                    try:
                        case.verify(conn.read_answer(case.method.encode()), "1.1", failures)
                    except Closed as closed:
                        failures.check(False, f"{case.target} on the kept connection: {closed}")
                        break
                # Pipelined: three requests in one send, three answers in order.
                pipelined = [cases[0], cases[-1], cases[1]]
                conn.send(b"".join(case.request("1.1") for case in pipelined))
                for case in pipelined:
                    case.verify(conn.read_answer(case.method.encode()), "1.1", failures)
                # "Connection: close": the answer, then the server closes.
                conn.send(request("GET", "/_ping", "1.1", ["Connection: close"]))
                answer = conn.read_answer()
                failures.check(answer.raw.startswith(b"HTTP/1.1 200 OK\r\n"), "close: answer")
                failures.check(conn.closed_by_server(5), "1.1 with Connection: close stays open")

            # HTTP/1.0: a fresh connection each, closed after the answer unless it had no body.
            for case in make_cases(files, "1.0"):
                answer, closed = case.exchange("1.0", close_wait=2)
                case.verify(answer, "1.0", failures)
                if answer is not None:
                    failures.check(closed == (case.method != "HEAD"),
                                   f"{case.method} {case.target} HTTP/1.0: closed={closed}")
            # HTTP/1.0 asking to keep the connection: kept after an answer with a length, closed
            # after one that only the close can end.
            with Connection() as conn:
                conn.send(request("GET", "/" + urllib.parse.quote(_first_plain_file(files)),
                                  "1.0", ["Connection: keep-alive"]))
                conn.read_answer()
                failures.check(not conn.closed_by_server(1), "1.0 keep-alive with a length")
                conn.send(request("GET", "/no/such", "1.0", ["Connection: keep-alive"]))
                answer = conn.read_answer()
                failures.check(answer.raw == not_found("1.0"), f"1.0 keep-alive: {answer.raw!r}")

            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")
            url = browser.wait_for_url(timeout=10)
            failures.check(url is not None and urllib.parse.unquote_to_bytes(url) ==
                           LAUNCH_PREFIX, f"launched {url!r}")


def _first_plain_file(files):
    return next(path for path in sorted(files) if not path.endswith((".html", ".htm")))


# The pages of a folder kept beside the site and linked into it, one of them in a folder below.
LINKED_PAGES = {
    "page.html": b"<html><head><title>Shared</title></head><body>shared page</body></html>",
    "sub/deep.txt": b"deep in a linked folder\n",
}


def check_linked_folder(kind, work_dir, options, failures):
    """A site whose folder "shared" and file "note.txt" are links to a folder and a file kept
    beside it: packed, the viewer serves the linked files under the links' names and lists the
    linked folder."""
    site = write_site(os.path.join(work_dir, "site"), {"index.html": b"<p>index</p>"})
    write_site(os.path.join(work_dir, "shared-pages"), LINKED_PAGES)
    write_site(os.path.join(work_dir, "notes"), {"note.txt": b"a linked file\n"})
    os.symlink("../shared-pages", os.path.join(site, "shared"))
    os.symlink("../notes/note.txt", os.path.join(site, "note.txt"))
    served = {"index.html": b"<p>index</p>", "note.txt": b"a linked file\n"}
    served.update({"shared/" + path: data for path, data in LINKED_PAGES.items()})
    viewer = packed_with(kind, work_dir, options, site)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        with serving(target, viewer, FakeBrowser(work_dir)) as process:
            cases = site_cases(served, "1.1") + [
                listing_case("linked listing", "/shared/", "1.1", ["../", "sub/", "page.html"],
                             "../")]
            for case in cases:
                answer, _ = case.exchange("1.1")
                case.verify(answer, "1.1", failures)
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")


def check_unpacked(kind, work_dir, options, failures):
    """The viewer as built, its content block never packed: the keep-alive path and the answers
    given before the site is looked up still work, and so does the refusal of requests for other
    hosts, which never look the site up; every request that needs the site is closed without a
    byte, every time (the failure is remembered, not retried)."""
    with target_for(kind, work_dir, options.get("prefix")) as target:
        with serving(target, options["exe"], FakeBrowser(work_dir)) as process:
            for round_ in ("first", "second"):
                failures.check(ping(), f"{round_} ping")
                for version in ("1.1", "1.0"):
                    refused = other_host_cases(version, ["/", "/index.html", "/docs/", "/_ping"])
                    for case in common_cases(version) + refused:
                        if case.needs_site:
                            continue
                        answer, _ = case.exchange(version)
                        case.verify(answer, version, failures)
                for target_path in ("/", "/index.html", "/docs/", "/docs", "/no/such"):
                    with Connection() as conn:
                        conn.send(request("GET", target_path, "1.1"))
                        seconds, data = conn.wait_close(10)
                        failures.check(seconds is not None and data == b"",
                                       f"{round_} GET {target_path}: closed after {seconds} s "
                                       f"with {data[:200]!r}")
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")


def check_idle_connections(kind, work_dir, options, failures):
    """Idle connections end 30 to 60 s after their last activity, with no bytes; a connection
    that keeps asking stays open meanwhile."""
    viewer = packed_viewer(kind, work_dir, options)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        with serving(target, viewer, FakeBrowser(work_dir)) as process:
            results = {}

            def watch(name, conn, last_activity):
                seconds, data = conn.wait_close(90)
                ended = None if seconds is None else time.monotonic()
                results[name] = (None if ended is None else ended - last_activity, data)

            threads = []
            # Two answers on one kept connection, then nothing.
            kept = Connection(timeout=15)
            for target_path in ("/_ping", "/index.html"):
                kept.send(request("GET", target_path, "1.1"))
                kept.read_answer()
            threads.append(threading.Thread(target=watch, args=("two answers", kept,
                                                                 time.monotonic())))
            # Connected, but never a byte sent.
            silent = Connection(timeout=15)
            threads.append(threading.Thread(target=watch, args=("silent", silent,
                                                                time.monotonic())))
            for thread in threads:
                thread.start()
            # Asking every 25 s for 75 s: never idle long enough, then idle like the others.
            busy = Connection(timeout=15)
            for step in range(4):
                busy.send(request("GET", "/_ping", "1.1"))
                try:
                    busy.read_answer()
                except Closed:
                    failures.check(False, f"the busy connection was ended at step {step}")
                    break
                last = time.monotonic()
                if step < 3:
                    time.sleep(25)
            watch("busy", busy, last)
            for thread in threads:
                thread.join(timeout=120)
            for name, (seconds, data) in sorted(results.items()):
                print(f"{name}: closed {seconds} s after its last activity", flush=True)
                failures.check(seconds is not None and 29.0 <= seconds <= 61.5,
                               f"{name}: closed after {seconds} s, expected 30 to 60")
                failures.check(data == b"", f"{name}: bytes before the close: {data[:200]!r}")
            for conn in (kept, silent, busy):
                conn.close()
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")


def _wait_exit(process, limit):
    try:
        return process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def check_exit_without_ping(kind, work_dir, options, failures):
    """Nothing pings: the process ends with code 0 about 240 s after the browser launch, page
    requests notwithstanding."""
    viewer = packed_viewer(kind, work_dir, options)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        browser = FakeBrowser(work_dir)
        started = time.monotonic()
        with running(target.command(viewer), target.env(browser), cwd=work_dir) as process:
            url = browser.wait_for_url(timeout=start_timeout(target))
            launched = time.monotonic()
            failures.check(url is not None, "the browser was not launched")
            failures.check(wait_listening(process, start_timeout(target)), "not listening")
            # Pages are not keep-alive requests.
            for target_path in ("/", "/index.html", "/docs/"):
                answer, _ = exchange("GET", target_path, "1.1", timeout=answer_timeout(target))
                failures.check(answer is not None, f"GET {target_path}: no answer")
            code = _wait_exit(process, 300)
            ended = time.monotonic()
            print(f"exit {code} {ended - started:.1f} s after start, "
                  f"{ended - launched:.1f} s after the launch", flush=True)
            failures.check(code == 0, f"exit code {code}")
            late = 20 if target.is_windows else 5
            failures.check(238 <= ended - launched <= 240 + late,
                           f"ended {ended - launched:.1f} s after the launch, expected 240")


def check_exit_launcher_stays(kind, work_dir, options, failures):
    """The browser's launcher does not return, as xdg-open does not while it runs a browser in
    the foreground, and nothing pings: the process still ends with code 0 about 240 s after its
    start, with the launcher still running."""
    viewer = packed_viewer(kind, work_dir, options)
    pid_file = os.path.join(work_dir, "launcher.pid")
    with target_for(kind, work_dir, options.get("prefix")) as target:
        browser = FakeBrowser(work_dir, then=f"echo $$ > '{pid_file}'\nexec sleep 400\n")
        started = time.monotonic()
        with running(target.command(viewer), target.env(browser), cwd=work_dir) as process:
            failures.check(browser.wait_for_url(timeout=start_timeout(target)) is not None,
                           "the browser was not launched")
            failures.check(wait_listening(process, start_timeout(target)), "not listening")
            code = _wait_exit(process, 300)
            seconds = time.monotonic() - started
            with open(pid_file) as launcher:
                launcher_runs = not process_ended(int(launcher.read()))
            print(f"exit {code} {seconds:.1f} s after start, the launcher "
                  f"{'still running' if launcher_runs else 'ended'}", flush=True)
            failures.check(code == 0, f"exit code {code}")
            failures.check(238 <= seconds <= 245, f"ended {seconds:.1f} s after start")
            failures.check(launcher_runs, "the launcher ended before the viewer")


def check_exit_after_pings(kind, work_dir, options, failures):
    """A ping every 60 s keeps the process past 240 s; after the last one it ends 120 to 240 s
    later, with code 0."""
    viewer = packed_viewer(kind, work_dir, options)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        browser = FakeBrowser(work_dir)
        with running(target.command(viewer), target.env(browser), cwd=work_dir) as process:
            url = browser.wait_for_url(timeout=start_timeout(target))
            launched = time.monotonic()
            failures.check(url is not None, "the browser was not launched")
            failures.check(wait_listening(process, start_timeout(target)), "not listening")
            # Halfway between the watchdog's checks, which come every 120 s after the launch.
            last_ping = None
            for offset in (30, 90, 150, 210):
                time.sleep(max(0.0, launched + offset - time.monotonic()))
                failures.check(process.poll() is None, f"exited before the ping at {offset} s")
                failures.check(ping(answer_timeout(target)), f"no keep-alive answer at {offset} s")
                last_ping = time.monotonic()
            time.sleep(max(0.0, launched + 255 - time.monotonic()))
            failures.check(process.poll() is None,
                           f"ended by 255 s although pinged (exit {process.poll()})")
            answer, _ = exchange("GET", "/", "1.1", timeout=answer_timeout(target))
            failures.check(answer is not None, "no answer at 255 s")
            code = _wait_exit(process, 300)
            ended = time.monotonic()
            print(f"exit {code} {ended - last_ping:.1f} s after the last ping, "
                  f"{ended - launched:.1f} s after the launch", flush=True)
            failures.check(code == 0, f"exit code {code}")
            failures.check(118 <= ended - last_ping <= 242,
                           f"ended {ended - last_ping:.1f} s after the last ping")


class Watched:
    """A viewer started by `watched`: its target, fake browser, process, and the virtual
    display of its message boxes (None on Linux)."""

    def __init__(self, target, browser, process, display):
        self.target, self.browser, self.process, self.display = target, browser, process, display


def shown_reports(kind, stderr_path):
    """What the viewer showed the user, read from its standard error: under wine (traced with
    +msgbox) one line per message box, on Linux every line, since reports go there."""
    with open(stderr_path, "rb") as stderr_file:
        lines = stderr_file.read().splitlines()
    if kind == "windows":
        return [line for line in lines if b"MSGBOX_OnInit" in line]
    return lines


@contextlib.contextmanager
def watched(kind, work_dir, options, viewer, arguments=(), limits=()):
    """The viewer started, `limits` (a command such as prlimit) before it, with what it shows
    the user recorded: its standard error goes to work_dir/stderr.txt, where shown_reports
    reads it; under wine it gets a virtual display for its message boxes. Yields a Watched;
    everything is killed on the way out."""
    display = Xvfb() if kind == "windows" else None
    try:
        with target_for(kind, work_dir, options.get("prefix")) as target:
            browser = FakeBrowser(work_dir)
            env = target.env(browser, trace="-all,+msgbox",
                             display=display.display if display else None)
            with open(os.path.join(work_dir, "stderr.txt"), "wb") as stderr, \
                    running(list(limits) + target.command(viewer, arguments), env, cwd=work_dir,
                            stderr=stderr) as process:
                yield Watched(target, browser, process, display)
    finally:
        if display:
            display.close()


def check_port_taken(kind, work_dir, options, failures):
    """Another program holds 127.0.0.1:4587: one error report, the browser still launched, and
    the end about 240 s later with code 0. Linux reports on standard error; under wine the
    message box is seen on a virtual display, through wine's trace of the box and its window."""
    viewer = packed_viewer(kind, work_dir, options)
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # no address reuse: binds fail
    blocker.bind(("127.0.0.1", 4587))
    blocker.listen()
    try:
        with watched(kind, work_dir, options, viewer, ["docs/setup.html"]) as run:
            url = run.browser.wait_for_url(timeout=start_timeout(run.target))
            launched = time.monotonic()
            expected = LAUNCH_PREFIX + b"docs/setup.html"
            failures.check(url is not None and urllib.parse.unquote_to_bytes(url) == expected,
                           f"launched {url!r}")
            if run.display:
                time.sleep(10)
                windows = run.display.window_names()
                failures.check('"help-viewer.exe"' in windows,
                               f"no window captioned help-viewer.exe: {windows}")
            code = _wait_exit(run.process, 300)
            ended = time.monotonic()
            print(f"exit {code} {ended - launched:.1f} s after the launch", flush=True)
            failures.check(code == 0, f"exit code {code}")
            late = 20 if run.target.is_windows else 5
            failures.check(238 <= ended - launched <= 240 + late,
                           f"ended {ended - launched:.1f} s after the launch")
    finally:
        blocker.close()
    reports = shown_reports(kind, os.path.join(work_dir, "stderr.txt"))
    print(b"\n".join(reports).decode("latin-1"), flush=True)
    failures.check(len(reports) == 1, f"{len(reports)} reports shown: {reports!r}")
    if kind == "windows":
        failures.check(all(b'L""' not in line for line in reports), "an empty message")
    else:
        failures.check(all(line.startswith(b"help-viewer: ") and len(line) > 13
                           for line in reports), f"not the viewer's error: {reports!r}")


def reset_at_once():
    """Connects, then resets the connection without a byte: linger on with a time of 0, close."""
    client = socket.create_connection(("127.0.0.1", 4587), timeout=10)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def check_served_after(target, process, failures, when):
    """A page and a ping are answered on fresh connections; returns the seconds the page took."""
    started = time.monotonic()
    try:
        answer, _ = exchange("GET", "/index.html", "1.1", timeout=answer_timeout(target))
    except OSError as error:
        answer = None
        failures.check(False, f"{when}: GET /index.html: {error}")
    seconds = time.monotonic() - started
    failures.check(answer is not None and answer.status_line == b"HTTP/1.1 200 OK",
                   f"{when}: GET /index.html answered {answer and answer.raw[:200]!r}")
    try:
        failures.check(ping(answer_timeout(target)), f"{when}: no keep-alive answer")
    except OSError as error:
        failures.check(False, f"{when}: ping: {error}")
    failures.check(process.poll() is None, f"{when}: the viewer exited with {process.poll()}")
    return seconds


def check_connection_resets(kind, work_dir, options, failures):
    """200 clients in a row that connect and at once reset the connection: the listener goes
    on accepting, a page and a ping are answered afterwards, and nothing was shown to the user
    (under wine such an accept fails after taking the connection)."""
    viewer = packed_viewer(kind, work_dir, options)
    with watched(kind, work_dir, options, viewer) as run:
        failures.check(wait_listening(run.process, start_timeout(run.target)), "not listening")
        refused = 0
        for _ in range(200):
            try:
                reset_at_once()
            except OSError:
                refused += 1
        failures.check(refused == 0, f"{refused} of 200 connections refused")
        check_served_after(run.target, run.process, failures, "after 200 resets")
        time.sleep(2)  # room for a report that comes late
    reports = shown_reports(kind, os.path.join(work_dir, "stderr.txt"))
    failures.check(reports == [], f"reports shown: {reports!r}")


def pings_answered(connections, seconds):
    """Sends a ping on each connection and waits up to `seconds` for the answers; returns
    (answered, broken): the connections that got bytes, and those that failed or closed."""
    answered, broken = set(), set()
    for conn in connections:
        try:
            conn.sendall(request("GET", "/_ping", "1.1"))
        except OSError:
            broken.add(conn)
    deadline = time.monotonic() + seconds
    while len(answered) + len(broken) < len(connections) and time.monotonic() < deadline:
        waiting = [conn for conn in connections if conn not in answered | broken]
        readable, _, _ = select.select(waiting, [], [], 0.2)
        for conn in readable:
            try:
                (answered if conn.recv(65536) else broken).add(conn)
            except OSError:
                broken.add(conn)
    return answered, broken


def check_descriptor_limit(kind, work_dir, options, failures):
    """The viewer under a hard limit of 64 descriptors, which raising the soft limit cannot
    lift: 100 connections opened at once and held, then all closed. The listener waits out the
    shortage: the connections it could take are served meanwhile, a page and a ping are
    answered afterwards, and nothing was reported."""
    viewer = packed_viewer(kind, work_dir, options)
    with watched(kind, work_dir, options, viewer, limits=["prlimit", "--nofile=64:64", "--"]) \
            as run:
        failures.check(wait_listening(run.process, start_timeout(run.target)), "not listening")
        held = [socket.create_connection(("127.0.0.1", 4587), timeout=10) for _ in range(100)]
        answered, broken = pings_answered(held, 3)
        print(f"100 connections held: {len(answered)} answered, {len(broken)} broken",
              flush=True)
        failures.check(0 < len(answered) < 64 and not broken,
                       f"while held: {len(answered)} answered, {len(broken)} broken")
        for conn in held:
            conn.close()
        seconds = check_served_after(run.target, run.process, failures, "after the close")
        print(f"page answered {seconds:.3f} s after the connections closed", flush=True)
    reports = shown_reports(kind, os.path.join(work_dir, "stderr.txt"))
    failures.check(reports == [], f"reports shown: {reports!r}")


CASES = {
    "answers": check_answers,
    "unpacked": check_unpacked,
    "linked-folder": check_linked_folder,
    "idle-connections": check_idle_connections,
    "exit-without-ping": check_exit_without_ping,
    "exit-launcher-stays": check_exit_launcher_stays,
    "exit-after-pings": check_exit_after_pings,
    "port-taken": check_port_taken,
    "connection-resets": check_connection_resets,
    "descriptor-limit": check_descriptor_limit,
}

if __name__ == "__main__":
    suite_main(CASES, __doc__)
