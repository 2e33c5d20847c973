"""Real HTTP clients on the packed sample site: curl, wget, python's urllib and http.client fetch
every kind of answer over HTTP/1.1 and 1.0 without complaint, and `wget --mirror` copies every
page of the site.

Usage: real_clients.py CASE TARGET WORK_DIR exe=VIEWER packer=PACKER sample=SITE
                       [prefix=WINE_PREFIX]      CASE: clients or mirror"""

import http.client
import os
import subprocess
import urllib.error
import urllib.request

from harness import (FakeBrowser, pack, png_size, read_site, serving, suite_main, target_for,
                     with_script)

ORIGIN = "http://127.0.0.1:4587"


class Kind:
    """One kind of answer: a request, the status, headers that must be there, and the body."""

    def __init__(self, name, path, status, headers, body, method="GET", check=None):
        self.name, self.path, self.status, self.headers = name, path, status, headers
        self.body, self.method, self.check = body, method, check

    def problems(self, status, headers, body):
        found = []
        if status != self.status:
            found.append(f"status {status}")
        for name, value in self.headers.items():
            if headers.get(name.lower()) != value:
                found.append(f"{name}: {headers.get(name.lower())!r}")
        if self.body is not None and body != self.body and self.method != "HEAD":
            found.append(f"body {body[:200]!r}")
        if self.check is not None and not self.check(body):
            found.append(f"body {body[:200]!r}")
        return found


def answer_kinds(site):
    plain = {"Content-Type": "text/plain"}
    return [
        Kind("file", "/style.css", 200,
             {"Content-Type": "text/css", "Content-Length": str(len(site["style.css"]))},
             site["style.css"]),
        Kind("page", "/docs/setup.html", 200, {"Content-Type": "text/html"},
             with_script(site["docs/setup.html"])),
        Kind("redirect", "/docs", 301, dict(plain, Location="../docs/"), b"Redirect"),
        Kind("listing", "/docs/", 200, {"Content-Type": "text/html; charset=utf-8"}, None,
             check=lambda body: b'<a href="setup.html">setup.html</a>' in body),
        Kind("not found", "/no/such.html", 404, plain, b"File not found"),
        Kind("forbidden", "/.git/config", 403, plain, b"Forbidden"),
        Kind("method refused", "/index.html", 405, plain, b"Only GET is supported",
             method="POST"),
        Kind("no body for HEAD", "/index.html", 405, plain, b"", method="HEAD"),
        Kind("icon", "/.hidden/logo.png", 200, {"Content-Type": "image/png"}, None,
             check=lambda body: png_size(body) == (16, 12)),
        Kind("ping", "/_ping", 200, {}, b""),
    ]


def parse_head_lines(lines):
    """(status, {lower-case name: value}) of the last answer in a dump of response heads."""
    status, headers = None, {}
    for line in lines:
        line = line.strip()
        if line.startswith("HTTP/"):
            status, headers = int(line.split()[1]), {}
        elif ": " in line and status is not None:
            name, value = line.split(": ", 1)
            headers.setdefault(name.lower(), value)
    return status, headers


def run(command, work_dir):
    return subprocess.run(command, cwd=work_dir, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)


def curl(kind, version, work_dir, failures):
    body_path = os.path.join(work_dir, "curl-body")
    head_path = os.path.join(work_dir, "curl-head")
    method = ["-I"] if kind.method == "HEAD" else ["-X", kind.method, "--data-binary", "x"] \
        if kind.method == "POST" else []
    result = run(["curl", "-sS", f"--http{version}", "--max-time", "20", *method, "-o", body_path,
                  "-D", head_path, ORIGIN + kind.path], work_dir)
    where = f"curl --http{version} {kind.method} {kind.path} ({kind.name})"
    if not failures.check(result.returncode == 0 and not result.stderr,
                          f"{where}: exit {result.returncode}, {result.stderr!r}"):
        return
    with open(head_path, encoding="latin-1") as heads:
        status, headers = parse_head_lines(heads.read().splitlines())
    body = open(body_path, "rb").read() if os.path.exists(body_path) else b""
    for problem in kind.problems(status, headers, body):
        failures.check(False, f"{where}: {problem}")


def wget(kind, work_dir, failures):
    body_path = os.path.join(work_dir, "wget-body")
    method = ["--method=POST", "--body-data=x"] if kind.method == "POST" else \
        ["--method=HEAD"] if kind.method == "HEAD" else []
    result = run(["wget", "-S", "-q", "--tries=1", "--timeout=20", "--max-redirect=0",
                  "--content-on-error", *method, "-O", body_path, ORIGIN + kind.path], work_dir)
    where = f"wget {kind.method} {kind.path} ({kind.name})"
    # wget's exit code 8 means the server answered with an error status, which is the point of
    # some of these kinds; anything else (a network or protocol error) is a complaint.
    expected_code = 0 if kind.status == 200 else 8
    log = result.stderr.decode("latin-1")
    complaints = [line for line in log.splitlines()
                  if not line.startswith("  ") and line.strip()]
    failures.check(result.returncode == expected_code,
                   f"{where}: exit {result.returncode}, expected {expected_code}: {log!r}")
    failures.check(not complaints, f"{where}: wget says {complaints!r}")
    status, headers = parse_head_lines(log.splitlines())
    body = open(body_path, "rb").read() if os.path.exists(body_path) else b""
    if kind.status == 301:
        body = kind.body  # wget keeps no body of a redirect it does not follow
    for problem in kind.problems(status, headers, body):
        failures.check(False, f"{where}: {problem}")


class Http10Connection(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


class Http10Handler(urllib.request.HTTPHandler):
    def http_open(self, req):
        return self.do_open(Http10Connection, req)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def python_urllib(kind, version, work_dir, failures):
    handlers = [NoRedirect()] + ([Http10Handler()] if version == "1.0" else [])
    opener = urllib.request.build_opener(*handlers)
    data = b"x" if kind.method == "POST" else None
    request = urllib.request.Request(ORIGIN + kind.path, data=data, method=kind.method)
    where = f"urllib HTTP/{version} {kind.method} {kind.path} ({kind.name})"
    try:
        with opener.open(request, timeout=20) as response:
            status, headers, body = response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        status, headers, body = error.code, error.headers, error.read()
    except Exception as error:  # a complaint of the client: report it, go on with the next
        failures.check(False, f"{where}: {error!r}")
        return
    lowered = {name.lower(): value for name, value in headers.items()}
    for problem in kind.problems(status, lowered, body):
        failures.check(False, f"{where}: {problem}")


def check_clients(kind_name, work_dir, options, failures):
    site = read_site(options["sample"])
    name = "help-viewer.exe" if kind_name == "windows" else "help-viewer"
    viewer = pack(options["packer"], options["exe"], options["sample"],
                  os.path.join(work_dir, "packed", name))
    with target_for(kind_name, work_dir, options.get("prefix")) as target:
        with serving(target, viewer, FakeBrowser(work_dir)) as process:
            for kind in answer_kinds(site):
                for version in ("1.1", "1.0"):
                    curl(kind, version, work_dir, failures)
                    python_urllib(kind, version, work_dir, failures)
                wget(kind, work_dir, failures)

            # Redirects followed by each client, from the launch URL to the start page.
            index = with_script(site["index.html"])
            for command in (["curl", "-sS", "-L", "--max-time", "20", ORIGIN + "/"],
                            ["wget", "-q", "--tries=1", "--timeout=20", "-O", "-",
                             ORIGIN + "/"]):
                result = run(command, work_dir)
                failures.check(result.returncode == 0 and result.stdout == index,
                               f"{command[0]} following / got {result.returncode}, "
                               f"{result.stdout[:200]!r} {result.stderr!r}")
            with urllib.request.urlopen(ORIGIN + "/docs", timeout=20) as response:
                failures.check(response.url.endswith("/docs/") and response.status == 200,
                               f"urllib following /docs ended at {response.url}")

            # One connection for several answers: curl reuses it, and so does http.client.
            result = run(["curl", "-sS", "--http1.1", "-o", "/dev/null", "-o", "/dev/null",
                          "-o", "/dev/null", "-w", "%{num_connects} ",
                          ORIGIN + "/docs/setup.html", ORIGIN + "/no/such",
                          ORIGIN + "/style.css"], work_dir)
            failures.check(result.stdout.split() == [b"1", b"0", b"0"],
                           f"curl opened connections {result.stdout!r} {result.stderr!r}")
            conn = http.client.HTTPConnection("127.0.0.1", 4587, timeout=20)
            sockets = set()
            for kind in answer_kinds(site):
                conn.request(kind.method, kind.path, body=b"x" if kind.method == "POST" else None)
                response = conn.getresponse()
                body = response.read()
                sockets.add(id(conn.sock))
                lowered = {k.lower(): v for k, v in response.getheaders()}
                for problem in kind.problems(response.status, lowered, body):
                    failures.check(False, f"http.client kept {kind.path}: {problem}")
            conn.close()
            failures.check(len(sockets) == 1, f"http.client used {len(sockets)} connections")
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")


def check_mirror(kind_name, work_dir, options, failures):
    site = read_site(options["sample"])
    name = "help-viewer.exe" if kind_name == "windows" else "help-viewer"
    viewer = pack(options["packer"], options["exe"], options["sample"],
                  os.path.join(work_dir, "packed", name))
    mirror = os.path.join(work_dir, "mirror")
    with target_for(kind_name, work_dir, options.get("prefix")) as target:
        with serving(target, viewer, FakeBrowser(work_dir)) as process:
            result = subprocess.run(
                ["wget", "--mirror", "--no-parent", "--no-host-directories", "-e", "robots=off",
                 "--trust-server-names", "--tries=1", "--timeout=20", "-P", mirror, ORIGIN + "/"],
                cwd=work_dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            log = result.stderr.decode("latin-1")
            failures.check(result.returncode == 0, f"wget --mirror exit {result.returncode}: "
                           f"{log[-3000:]}")
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")
    got = read_site(mirror) if os.path.isdir(mirror) else {}
    print("mirrored:", sorted(got), flush=True)
    for path, data in sorted(site.items()):
        expected = with_script(data) if path.endswith((".html", ".htm")) else data
        failures.check(got.get(path) == expected,
                       f"{path}: mirrored as {got.get(path, b'(missing)')[:200]!r}")
    # The listing of the folder without an index page, and the icons it shows, came along too.
    failures.check(b'<a href="setup.html">setup.html</a>' in got.get("docs/index.html", b""),
                   "the listing of docs/ was not mirrored")
    failures.check(png_size(got.get(".hidden/folder.png", b"")) == (20, 17), "no folder icon")
    failures.check(png_size(got.get(".hidden/logo.png", b"")) == (16, 12), "no logo icon")


if __name__ == "__main__":
    suite_main({"clients": check_clients, "mirror": check_mirror}, __doc__)
