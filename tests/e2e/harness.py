"""Shared by the end-to-end suites: the viewer under test as a process (the native executable, or
the Windows one under wine with a wine prefix of its own), packed sites, a virtual X display, and
raw HTTP on 127.0.0.1:4587 with time limits on every wait.

Builds on tests/process/viewer_harness.py: the private network namespace, the fake `xdg-open`,
the child process that is always killed, and the collected failures come from there."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))

from viewer_harness import (LAUNCH_PREFIX, SKIP, FakeBrowser, Failures,  # noqa: E402,F401
                            enter_network_namespace, process_ended, running, wait_listening)

HOST = "127.0.0.1"
PORT = 4587
KEEP_ALIVE_SCRIPT = (
    b"<script>setInterval(function(){var x;if(window.XMLHttpRequest){x=new XMLHttpRequest();}"
    b"else{x=new ActiveXObject(\"Microsoft.XMLHTTP\");}x.open(\"GET\",\"/_ping\",false);x.send();"
    b"},60000)</script>")


def with_script(page):
    """An HTML page as the viewer sends it: the keep-alive script right after the first
    "<head>", or at the end when there is none."""
    at = page.find(b"<head>")
    if at < 0:
        return page + KEEP_ALIVE_SCRIPT
    return page[:at + 6] + KEEP_ALIVE_SCRIPT + page[at + 6:]


# ---- sites and packing ------------------------------------------------------------------------

def write_site(folder, files):
    """Writes {relative path: bytes} under `folder` (made afresh)."""
    shutil.rmtree(folder, ignore_errors=True)
    for path, data in files.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data)
    return folder


def read_site(folder):
    """{relative path with "/": bytes} of every file under `folder`."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as data:
                files[os.path.relpath(full, folder).replace(os.sep, "/")] = data.read()
    return files


def pack(packer, viewer, site, output):
    """Packs `site` into a copy of `viewer` at `output` with the build's packer."""
    os.makedirs(os.path.dirname(output), exist_ok=True)
    subprocess.run([packer, viewer, site, output], check=True, stdin=subprocess.DEVNULL,
                   timeout=120)
    os.chmod(output, 0o755)
    return output


# ---- the viewer as a process ------------------------------------------------------------------

class Xvfb:
    """A virtual X display of its own (the server picks a free display number), so that wine can
    show a message box. Its abstract socket lives in this network namespace."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                piece = pipe.read(1)
                if not piece:
                    break
                number += piece
        if not number.strip().isdigit():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.strip().decode()

    def window_names(self):
        """The names of every window on the display, as xwininfo lists them."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, timeout=30,
                              env=dict(os.environ, DISPLAY=self.display)).stdout
        return tree.decode("latin-1")

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)


class Target:
    """How one build of the viewer is started: `native` runs the Linux executable itself,
    `windows` runs the .exe under wine, in a copy of a prepared wine prefix owned by this test."""

    def __init__(self, kind, work_dir, prefix_template=None):
        self.kind = kind
        self.work_dir = work_dir
        self.prefix = None
        if kind == "windows":
            self.prefix = os.path.join(work_dir, "wine-prefix")
            shutil.rmtree(self.prefix, ignore_errors=True)
            if not prefix_template or not os.path.isdir(prefix_template):
                raise RuntimeError(f"no wine prefix at {prefix_template}")
            subprocess.run(["cp", "-a", "--reflink=auto", prefix_template, self.prefix],
                           check=True, timeout=300)

    @property
    def is_windows(self):
        return self.kind == "windows"

    def command(self, exe, arguments=()):
        return (["wine", exe] if self.is_windows else [exe]) + list(arguments)

    def env(self, browser, trace="-all", display=None):
        """The environment of one run: the fake browser first on PATH; under wine this test's
        prefix, `trace` as WINEDEBUG, and an X display only when one is given."""
        env = browser.env()
        env.pop("DISPLAY", None)
        if self.is_windows:
            env.update(WINEPREFIX=self.prefix, WINEDEBUG=trace,
                       WINEDLLOVERRIDES="mscoree,mshtml=")
            if display:
                env["DISPLAY"] = display
        return env

    def close(self):
        if self.is_windows:
            env = dict(os.environ, WINEPREFIX=self.prefix)
            with contextlib.suppress(subprocess.TimeoutExpired):
                subprocess.run(["wineserver", "-k"], env=env, timeout=60,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(self.prefix, ignore_errors=True)


@contextlib.contextmanager
def target_for(kind, work_dir, prefix_template=None):
    target = Target(kind, work_dir, prefix_template)
    try:
        yield target
    finally:
        target.close()


def start_timeout(target):
    """Seconds to wait for the viewer to listen: wine's first start in a prefix is slow."""
    return 90 if target.is_windows else 15


def answer_timeout(target):
    """Seconds to wait for an answer where its speed is not what is checked: a viewer under
    wine, started while a dozen other wine prefixes start beside it, has been seen to take
    more than 10 s over its first answers."""
    return 30.0 if target.is_windows else 10.0


@contextlib.contextmanager
def serving(target, exe, browser, arguments=(), **env_options):
    """The viewer started and listening; yields the process. Killed on the way out."""
    with running(target.command(exe, arguments), target.env(browser, **env_options),
                 cwd=target.work_dir) as process:
        if not wait_listening(process, start_timeout(target)):
            raise RuntimeError(f"the viewer does not listen on {PORT} (exit {process.poll()})")
        yield process


# ---- raw HTTP ---------------------------------------------------------------------------------

class Closed(Exception):
    """The server closed the connection before a whole answer arrived."""

    def __init__(self, data):
        super().__init__(f"closed after {len(data)} bytes: {data[:200]!r}")
        self.data = data


class Answer:
    def __init__(self, raw, head, body):
        self.raw = raw  # every byte of the answer as it came over the wire
        self.head = head  # status line and headers, with the blank line
        self.body = body  # the body with any chunked framing removed

    @property
    def status_line(self):
        return self.head.split(b"\r\n", 1)[0]

    def headers(self):
        lines = self.head.split(b"\r\n")[1:-2]
        return [tuple(line.split(b": ", 1)) for line in lines]

    def header(self, name):
        for key, value in self.headers():
            if key.lower() == name.lower():
                return value
        return None


class Connection:
    """One client connection with a time limit on every receive."""

    def __init__(self, timeout=10.0):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            piece = self.sock.recv(65536)
        except ConnectionResetError:
            piece = b""
        if not piece:
            raise Closed(self.buffer)
        self.buffer += piece

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _take_line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        at = self.buffer.index(b"\r\n") + 2
        data, self.buffer = self.buffer[:at], self.buffer[at:]
        return data

    def read_answer(self, method=b"GET"):
        """Reads one answer, framed as HTTP/1.x frames it: no body for HEAD and 204, a length
        header, chunked coding, or else everything up to the close."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        at = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:at], self.buffer[at:]
        answer = Answer(head, head, b"")
        status = answer.status_line.split(b" ")[1]
        if method == b"HEAD" or status == b"204":
            return answer
        length = answer.header(b"Content-Length")
        if length is not None:
            answer.body = self._take(int(length))
            answer.raw += answer.body
        elif (answer.header(b"Transfer-Encoding") or b"").lower() == b"chunked":
            while True:
                size_line = self._take_line()
                size = int(size_line.split(b";")[0], 16)
                data = self._take(size + 2)
                answer.raw += size_line + data
                if data[-2:] != b"\r\n":
                    raise ValueError(f"chunk of {size} bytes not followed by CRLF")
                answer.body += data[:-2]
                if size == 0:
                    break
        else:
            answer.body = self.read_to_close()
            answer.raw += answer.body
        return answer

    def read_to_close(self):
        """Everything until the server closes (within the time limit of each receive)."""
        data, self.buffer = self.buffer, b""
        while True:
            try:
                piece = self.sock.recv(65536)
            except ConnectionResetError:
                piece = b""
            if not piece:
                return data
            data += piece

    def closed_by_server(self, timeout):
        """True when the server closes within `timeout` seconds with no further bytes."""
        self.sock.settimeout(timeout)
        try:
            return not self.buffer and self.sock.recv(1) == b""
        except ConnectionResetError:
            return not self.buffer
        except socket.timeout:
            return False

    def wait_close(self, limit):
        """Seconds until the server closes the connection, or None when it does not within
        `limit` seconds. Bytes that arrive meanwhile are returned too."""
        start = time.monotonic()
        self.sock.settimeout(limit)
        data = b""
        while True:
            try:
                piece = self.sock.recv(65536)
            except ConnectionResetError:
                piece = b""
            except socket.timeout:
                return None, data
            if not piece:
                return time.monotonic() - start, data
            data += piece
            self.sock.settimeout(max(0.01, limit - (time.monotonic() - start)))


def request(method, target, version="1.1", headers=(), host="127.0.0.1"):
    """A request head; `host` is the Host header's value, None for no Host header."""
    lines = [f"{method} {target} HTTP/{version}"] + ([] if host is None else [f"Host: {host}"])
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def exchange(method, target, version="1.1", headers=(), payload=b"", timeout=10.0,
             close_wait=None, host="127.0.0.1"):
    """One request on a fresh connection; returns (answer or None when the server closed before
    a whole answer arrived, and, with `close_wait`, whether the server then closed the
    connection within that many seconds)."""
    with Connection(timeout) as conn:
        conn.send(request(method, target, version, headers, host) + payload)
        try:
            answer = conn.read_answer(method.encode())
        except Closed:
            return None, None
        return answer, None if close_wait is None else conn.closed_by_server(close_wait)


def ping(timeout=10.0):
    """GET /_ping on a fresh connection; True when the keep-alive answer came."""
    answer, _ = exchange("GET", "/_ping", "1.0", timeout=timeout)
    return answer is not None and answer.raw == b"HTTP/1.0 200 OK\r\n\r\n"


def png_size(data):
    """(width, height) of a PNG picture, or None when `data` is not one."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or len(data) < 24 or data[12:16] != b"IHDR":
        return None
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


# ---- the command line of the suites -----------------------------------------------------------

def suite_main(cases, usage):
    """Runs one case: argv = CASE TARGET WORK_DIR [NAME=VALUE...]. TARGET is `native` or
    `windows`; the windows cases skip (exit 77) when the Windows build is absent."""
    if len(sys.argv) < 4 or sys.argv[1] not in cases:
        print(usage, file=sys.stderr)
        sys.exit(2)
    case, kind, work_dir = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    options = dict(argument.split("=", 1) for argument in sys.argv[4:])
    if kind == "windows" and not os.path.isdir(options.get("windows_build", "")):
        print(f"skipped: no Windows build at {options.get('windows_build')}", flush=True)
        sys.exit(SKIP)
    enter_network_namespace()
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    failures = Failures()
    started = time.monotonic()
    try:
        cases[case](kind, work_dir, options, failures)
    finally:
        print(f"{case} on {kind}: {time.monotonic() - started:.1f} s", flush=True)
    failures.exit()
