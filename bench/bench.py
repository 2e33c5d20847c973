#!/usr/bin/env python3
"""Runs the measurements of the viewer against nginx, lighttpd and python's http.server.

Called by bench/run.sh inside a network namespace of its own (the viewer's port 4587 is fixed),
after the build and the packing. Every server it starts is stopped before it returns; the pid of
each is also written to --pid-file so that run.sh can stop what is left after a crash.
Prints one markdown table and writes it, with the raw figures, to the --out folder.
"""

import argparse
import http.client
import json
import os
import random
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
VIEWER_PORT = 4587
PEER_PORTS = {"nginx": 8081, "lighttpd": 8082, "python": 8083}
SERVERS = ["ours", "nginx", "lighttpd", "python"]
SCRIPT_BYTES = 189  # what the viewer inserts after <head>
PING_PERIOD = 30  # the viewer ends 240 s after start unless /_ping comes at least every 120 s


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------- processes

class Processes:
    """Every process this run starts, stopped at the end whatever happens."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.running = []

    def start(self, name, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.running.append((name, process))
        with open(self.pid_file, "a") as f:
            f.write(f"{process.pid}\n")
        return process

    def stop(self, process, grace=5.0):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.running = [(n, p) for n, p in self.running if p is not process]

    def stop_all(self):
        for _, process in list(reversed(self.running)):
            self.stop(process)


# ----------------------------------------------------------------------------- HTTP helpers

def fetch(port, path, timeout=5.0):
    connection = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def wait_until_serving(port, path, process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server on port {port} ended with code {process.returncode}")
        try:
            status, _, _ = fetch(port, path, timeout=1.0)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"server on port {port} did not answer {path}")


class AnswerReader:
    """Reads answers from a blocking socket: a head, then a Content-Length or chunked body."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("connection closed early")
        self.pending += data

    def _until(self, marker):
        while True:
            at = self.pending.find(marker)
            if at >= 0:
                return at
            self._more()

    def read(self):
        end = self._until(b"\r\n\r\n")
        head = self.pending[:end].decode("latin-1")
        self.pending = self.pending[end + 4:]
        status = int(head.split(" ", 2)[1])
        lower = head.lower()
        body = b""
        if "\r\ntransfer-encoding: chunked" in lower:
            while True:
                line_end = self._until(b"\r\n")
                size = int(self.pending[:line_end].split(b";")[0], 16)
                self.pending = self.pending[line_end + 2:]
                while len(self.pending) < size + 2:
                    self._more()
                body += self.pending[:size]
                self.pending = self.pending[size + 2:]
                if size == 0:
                    break
        else:
            match = re.search(r"\r\ncontent-length:\s*(\d+)", lower)
            length = int(match.group(1)) if match else 0
            while len(self.pending) < length:
                self._more()
            body, self.pending = self.pending[:length], self.pending[length:]
        return status, body


def request_bytes(path):
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()


class Pinger:
    """Keeps a viewer alive during long runs: GET /_ping every PING_PERIOD seconds."""

    def __init__(self):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(PING_PERIOD):
            try:
                fetch(VIEWER_PORT, "/_ping", timeout=5.0)
            except OSError as failure:
                log("ping failed:", failure)

    def stop(self):
        self.stopped.set()
        self.thread.join()


# ----------------------------------------------------------------------------- servers

NGINX_CONF = """worker_processes {workers};
daemon off;
master_process on;
user root;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  types {{ text/html html; text/css css; image/png png; }}
  default_type application/octet-stream;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen {host}:{port};
    root {site};
  }}
}}
"""

LIGHTTPD_CONF = """server.document-root = "{site}"
server.bind = "{host}"
server.port = {port}
server.pid-file = "{tmp}/lighttpd.pid"
server.errorlog = "{tmp}/lighttpd-error.log"
server.max-keep-alive-requests = 1000000
server.max-fds = 16384
server.max-connections = 8192
mimetype.assign = ( ".html" => "text/html", ".css" => "text/css", ".png" => "image/png" )
"""


def start_nginx(processes, tmp, site):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=os.cpu_count(), tmp=tmp, host=HOST,
                                  port=PEER_PORTS["nginx"], site=site))
    return processes.start("nginx", ["nginx", "-p", tmp, "-c", conf],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_lighttpd(processes, tmp, site):
    conf = os.path.join(tmp, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(LIGHTTPD_CONF.format(tmp=tmp, host=HOST, port=PEER_PORTS["lighttpd"], site=site))
    return processes.start("lighttpd", ["lighttpd", "-D", "-f", conf],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_python(processes, site):
    return processes.start(
        "python", [sys.executable, "-m", "http.server", str(PEER_PORTS["python"]),
                   "--bind", HOST, "--directory", site],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_viewer(processes, executable, fake_bin):
    env = dict(os.environ, PATH=fake_bin + os.pathsep + os.environ.get("PATH", ""))
    process = processes.start("ours", [executable], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until_serving(VIEWER_PORT, "/_ping", process)
    return process


def port_of(server):
    return VIEWER_PORT if server == "ours" else PEER_PORTS[server]


def check_answer(server, path, site):
    """The server answers the file with its exact bytes (ours: the script inserted in HTML)."""
    with open(os.path.join(site, path.lstrip("/")), "rb") as f:
        expected = f.read()
    status, _, body = fetch(port_of(server), path)
    if status != 200:
        return f"status {status}"
    if server == "ours" and path.endswith(".html"):
        at = expected.find(b"<head>") + len(b"<head>")
        if len(body) != len(expected) + SCRIPT_BYTES or \
                body[:at] + body[at + SCRIPT_BYTES:] != expected:
            return f"rewritten HTML differs ({len(body)} bytes)"
        return None
    return None if body == expected else f"body differs ({len(body)} of {len(expected)} bytes)"


# ----------------------------------------------------------------------------- measurements

def run_wrk(port, path, seconds, connections=64):
    url = f"http://{HOST}:{port}{path}"
    result = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", url],
                            capture_output=True, text=True, timeout=seconds + 60)
    text = result.stdout
    match = re.search(r"Requests/sec:\s*([\d.]+)", text)
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", text)
    if socket_errors:
        errors += sum(int(g) for g in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non_2xx:
        errors += int(non_2xx.group(1))
    return {"rps": float(match.group(1)) if match else 0.0, "errors": errors,
            "output": text if not match else None}


def processes_of(pid):
    """The pid and, for a master such as nginx's, the pids of its children."""
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            pids += [int(child) for child in f.read().split()]
    return pids


def count_syscalls(port, pid, path, requests, tmp):
    """Server-side system calls per request over `requests` requests on one kept connection:
    every thread of the server process and of its children, after one warm-up request."""
    sock = socket.create_connection((HOST, port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = AnswerReader(sock)
    request = request_bytes(path)
    sock.sendall(request)
    reader.read()  # the connection is accepted and has been served once
    out = os.path.join(tmp, "strace.txt")
    pids = processes_of(pid)
    threads = sum(len(os.listdir(f"/proc/{p}/task")) for p in pids)
    argv = ["strace", "-f", "-c", "-o", out]
    for p in pids:
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stderr=subprocess.PIPE, bufsize=0)
    # strace says "Process N attached with K threads", or one line per thread.
    attached = 0
    deadline = time.monotonic() + 10
    while attached < threads and time.monotonic() < deadline:
        ready, _, _ = select.select([tracer.stderr], [], [], 0.5)
        if not ready:
            continue
        line = tracer.stderr.readline().decode(errors="replace")  # unbuffered: select stays true
        if not line:
            break
        several = re.search(r"attached with (\d+) threads", line)
        attached += int(several.group(1)) if several else "attached" in line
    time.sleep(0.3)
    bad = 0
    for _ in range(requests):
        sock.sendall(request)
        status, _ = reader.read()
        bad += status != 200
    tracer.send_signal(signal.SIGINT)
    tracer.communicate(timeout=30)
    sock.close()
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    total = sum(calls.values())
    return {"per_request": total / requests, "calls": calls, "threads": threads,
            "attached": attached, "bad": bad}


def many_connections(port, path, expected, count, timeout=60.0):
    """Opens `count` connections at once, then sends one request on each and checks each answer."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count * 4 + 100), hard))
    selector = selectors.DefaultSelector()
    started = time.monotonic()
    deadline = started + timeout
    sockets = []
    errors = []
    for _ in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex((HOST, port))
        sockets.append(sock)
        selector.register(sock, selectors.EVENT_WRITE)
    connecting = set(sockets)
    while connecting and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1.0):
            sock = key.fileobj
            error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            selector.unregister(sock)
            connecting.discard(sock)
            if error:
                errors.append(f"connect: {os.strerror(error)}")
                sockets.remove(sock)
                sock.close()
    for sock in connecting:
        errors.append("connect: timed out")
        selector.unregister(sock)
        sockets.remove(sock)
        sock.close()
    all_open = time.monotonic() - started
    request = request_bytes(path)
    buffers = {}
    for sock in sockets:
        try:
            sock.send(request)
            buffers[sock] = b""
            selector.register(sock, selectors.EVENT_READ)
        except OSError as failure:
            errors.append(f"send: {failure}")
    served = 0
    while buffers and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1.0):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except OSError as failure:
                data, failure_text = b"", str(failure)
            else:
                failure_text = "closed before the whole answer"
            if data:
                buffers[sock] += data
                head_end = buffers[sock].find(b"\r\n\r\n")
                if head_end < 0:
                    continue
                match = re.search(rb"\r\ncontent-length:\s*(\d+)", buffers[sock][:head_end].lower())
                if not match or len(buffers[sock]) < head_end + 4 + int(match.group(1)):
                    continue
                answer = buffers.pop(sock)
                if not answer.startswith(b"HTTP/1.1 200 ") or answer[head_end + 4:] != expected:
                    errors.append("wrong answer")
                else:
                    served += 1
            else:
                buffers.pop(sock)
                errors.append(failure_text)
            selector.unregister(sock)
    errors.extend("answer: timed out" for _ in buffers)
    for sock in sockets:
        sock.close()
    selector.close()
    return {"served": served, "count": count, "errors": len(errors), "error_kinds":
            sorted(set(errors)), "all_open_s": all_open, "elapsed_s": time.monotonic() - started}


# ----------------------------------------------------------------------------- the run

def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def measure(args):
    tmp = tempfile.mkdtemp(prefix="help-bench-")
    fake_bin = os.path.join(tmp, "bin")
    os.makedirs(fake_bin)
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    processes = Processes(args.pid_file)
    raw = {"nproc": os.cpu_count(), "runs": args.runs, "seconds": args.seconds}
    small_site = os.path.join(args.sites, "small")
    small_viewer = os.path.join(args.sites, "help-viewer-small")
    large_viewer = os.path.join(args.sites, "help-viewer-large")
    have_viewer = os.path.exists(small_viewer) and not args.peers_only
    servers = SERVERS if have_viewer else SERVERS[1:]
    pages = {"css4k": "/bench/style.css", "html4k": "/bench/page.html",
             "css64k": "/bench/big.css", "html64k": "/bench/big.html"}
    # Every server for the small answers; ours and nginx for those that leave in several sends.
    cases = [(s, p) for p in ("css4k", "html4k") for s in servers]
    cases += [(s, p) for p in ("css64k", "html64k") for s in servers if s in ("ours", "nginx")]
    # With fewer connections than free cores, one thread per connection is not oversubscribed.
    cases += [(s, "css4k-c16") for s in servers if s in ("ours", "nginx")]
    pages["css4k-c16"] = pages["css4k"]
    try:
        # (a), (b): wrk against every server, runs interleaved so that noise hits all alike.
        start_nginx(processes, tmp, os.path.abspath(small_site))
        start_lighttpd(processes, tmp, os.path.abspath(small_site))
        start_python(processes, os.path.abspath(small_site))
        pinger = None
        if have_viewer:
            start_viewer(processes, small_viewer, fake_bin)
            pinger = Pinger()
        for name, process in processes.running:
            if name != "ours":
                wait_until_serving(port_of(name), pages["css4k"], process)
        raw["answer_checks"] = {f"{s} {p}": check_answer(s, pages[p], small_site)
                                for s, p in cases}
        raw["wrk"] = {f"{s} {p}": [] for s, p in cases}
        for run in range(args.runs):
            # A fresh order each run (fixed seeds): what ran just before a case moves its figure.
            order = list(cases)
            random.Random(run).shuffle(order)
            for server, page in order:
                figure = run_wrk(port_of(server), pages[page], args.seconds,
                                 16 if page.endswith("-c16") else 64)
                raw["wrk"][f"{server} {page}"].append(figure)
                log(f"run {run + 1}/{args.runs} {server:8} {page:8} {figure['rps']:12.0f} req/s"
                    + (f" errors {figure['errors']}" if figure["errors"] else ""))
        if pinger:
            pinger.stop()
        processes.stop_all()

        # (c): system calls per request on one kept connection, fresh servers (python's
        # closes the connection after every answer, so it has no figure).
        raw["syscalls"] = {}
        for server in servers:
            if server == "python":
                continue
            if server == "ours":
                process = start_viewer(processes, small_viewer, fake_bin)
            elif server == "nginx":
                process = start_nginx(processes, tmp, os.path.abspath(small_site))
            else:
                process = start_lighttpd(processes, tmp, os.path.abspath(small_site))
            wait_until_serving(port_of(server), pages["css4k"], process)
            raw["syscalls"][server] = []
            for run in range(args.runs):
                figure = count_syscalls(port_of(server), process.pid, pages["css4k"], 1000, tmp)
                raw["syscalls"][server].append(figure)
                log(f"syscalls {server} run {run + 1}: {figure['per_request']:.3f} per request "
                    f"{figure['calls']}")
            processes.stop(process)

        if have_viewer:

            # (f): 1,000 simultaneous connections, a fresh viewer each run.
            with open(os.path.join(small_site, pages["css4k"].lstrip("/")), "rb") as f:
                expected = f.read()
            raw["connections"] = []
            for run in range(args.runs):
                viewer = start_viewer(processes, small_viewer, fake_bin)
                figure = many_connections(VIEWER_PORT, pages["css4k"], expected, 1000)
                raw["connections"].append(figure)
                log(f"connections run {run + 1}: {figure}")
                processes.stop(viewer)

        if have_viewer and os.path.exists(large_viewer):
            # (d), (e): first answer after start of the large site against zlib alone, alternated.
            raw["inflate"] = []
            raw["first_answer"] = []
            env = dict(os.environ, PATH=fake_bin + os.pathsep + os.environ.get("PATH", ""))
            for run in range(max(args.runs, 7)):
                out = subprocess.run([args.inflate, large_viewer, "5"], capture_output=True,
                                     text=True, check=True, timeout=120)
                raw["inflate"].append(json.loads(out.stdout))
                out = subprocess.run([args.first_answer, large_viewer, "/style.css"],
                                     capture_output=True, text=True, env=env, timeout=120)
                if out.returncode != 0:
                    raise RuntimeError(out.stderr)
                raw["first_answer"].append(json.loads(out.stdout))
                log(f"large run {run + 1}: {raw['inflate'][-1]} {raw['first_answer'][-1]}")
    finally:
        processes.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    return raw


def fmt(value, digits=0):
    if value != value:  # NaN
        return "–"
    return f"{value:,.{digits}f}"


def verdict(ok, *figures):
    if any(f != f for f in figures):  # a figure is missing (NaN)
        return "–"
    return "yes" if ok else "**no**"


def report(raw):
    rows = []
    wrk = {k: median([r["rps"] for r in v]) for k, v in raw.get("wrk", {}).items()}
    wrk_errors = {k: sum(r["errors"] for r in v) for k, v in raw.get("wrk", {}).items()}
    checks = raw.get("answer_checks", {})

    def cell(server, page):
        key = f"{server} {page}"
        if key not in wrk:
            return "–"
        text = fmt(wrk[key])
        if wrk_errors[key]:
            text += f" ({wrk_errors[key]} errors)"
        if checks.get(key):
            text += f" (wrong answer: {checks[key]})"
        return text

    def peer_ratios(page):
        ours = wrk.get(f"ours {page}", float("nan"))
        return [fmt(ratio(ours, wrk.get(f"{p} {page}", float("nan"))), 2)
                for p in ("nginx", "lighttpd", "python")]

    ours_css = wrk.get("ours css4k", float("nan"))
    r_nginx = ratio(ours_css, wrk.get("nginx css4k", float("nan")))
    r_python = ratio(ours_css, wrk.get("python css4k", float("nan")))
    rows.append(["(a) 4 KB style sheet, req/s", *(cell(s, "css4k") for s in SERVERS), "",
                 *peer_ratios("css4k"), "", "≥ 1 × nginx, ≥ 20 × python",
                 verdict(r_nginx >= 1 and r_python >= 20 and not checks.get("ours css4k"),
                         r_nginx, r_python)])
    ours_html = wrk.get("ours html4k", float("nan"))
    rows.append(["(b) 4 KB HTML page (ours: rewritten, chunked), req/s",
                 *(cell(s, "html4k") for s in SERVERS), f"{fmt(ours_css)} (ours, (a))",
                 *peer_ratios("html4k"), fmt(ratio(ours_html, ours_css), 2),
                 "≥ 0.8 × ours (a)", verdict(ratio(ours_html, ours_css) >= 0.8 and not checks.get("ours html4k"),
                         ours_html, ours_css)])
    rows.append(["4 KB style sheet, wrk -c16 (fewer connections than cores), req/s",
                 *(cell(s, "css4k-c16") for s in SERVERS), "", *peer_ratios("css4k-c16"), "",
                 "(no target)", ""])
    ours_big_css = wrk.get("ours css64k", float("nan"))
    rows.append(["64 KB style sheet (several sends), req/s",
                 *(cell(s, "css64k") for s in SERVERS), "", *peer_ratios("css64k"), "",
                 "(no target)", ""])
    ours_big_html = wrk.get("ours html64k", float("nan"))
    rows.append(["64 KB HTML page (several sends), req/s",
                 *(cell(s, "html64k") for s in SERVERS), f"{fmt(ours_big_css)} (ours, 64 KB css)",
                 *peer_ratios("html64k"), fmt(ratio(ours_big_html, ours_big_css), 2),
                 "(no target)", ""])
    syscalls = raw.get("syscalls", {})
    if syscalls:
        per = {server: median([r["per_request"] for r in runs])
               for server, runs in syscalls.items()}

        def calls_cell(server):
            if server not in syscalls:
                return "–"
            runs = syscalls[server]
            names = sorted({n for r in runs for n in r["calls"]})
            detail = ", ".join(f"{n} {median([r['calls'].get(n, 0) for r in runs]) / 1000:.3f}"
                               for n in names)
            return f"{per[server]:.3f} ({detail})"

        ours = per.get("ours", float("nan"))
        rows.append(["(c) system calls per keep-alive request (4 KB style sheet, 1,000 on one "
                     "connection, strace -f -c)", *(calls_cell(s) for s in SERVERS), "2",
                     *(fmt(ratio(ours, per.get(p, float("nan"))), 2)
                       for p in ("nginx", "lighttpd", "python")),
                     fmt(ours / 2, 2), "2", verdict(ours <= 2.0005, ours)])
    if raw.get("first_answer"):
        first = median([r["first_answer_ms"] for r in raw["first_answer"]])
        start = median([r["start_to_answer_ms"] for r in raw["first_answer"]])
        cold = median([r["cold_ms"] for r in raw["inflate"]])
        single = median([r["single_median_ms"] for r in raw["inflate"]])
        pieces = median([r["pieces_median_ms"] for r in raw["inflate"]])
        inflated = raw["inflate"][0]["inflated_bytes"]
        payload = raw["inflate"][0]["payload_bytes"]
        bad = [r for r in raw["first_answer"] if r["status"] != 200]
        rows.append([f"(d) first answer after start, large site ({payload:,} B payload, "
                     f"{inflated:,} B inflated), ms",
                     f"{first:.2f} (from exec: {start:.2f})" + (" (non-200!)" if bad else ""),
                     "–", "–", "–",
                     f"{cold:.2f} (zlib alone, first inflate of a fresh process; warm: "
                     f"{single:.2f}; warm into 32,760 B pieces + join: {pieces:.2f})", "", "", "",
                     f"{fmt(ratio(first, cold), 2)} (to warm: {fmt(ratio(first, single), 2)})",
                     "≤ 1.5", verdict(ratio(first, cold) <= 1.5 and not bad, first, cold)])
        hwm = median([r["hwm_after_kb"] for r in raw["first_answer"]]) * 1024
        before = median([r["hwm_before_kb"] for r in raw["first_answer"]]) * 1024
        limit = 2.2 * inflated + 8 * 1024 * 1024
        rows.append(["(e) peak resident memory (VmHWM) after decoding the large site, MiB",
                     f"{hwm / 2**20:.2f} (before decode {before / 2**20:.2f})", "–", "–", "–",
                     f"{inflated / 2**20:.2f} inflated; limit {limit / 2**20:.2f}", "", "", "",
                     fmt(ratio(hwm, inflated), 2), "≤ 2.2 × inflated + 8 MiB",
                     verdict(hwm <= limit)])
    if raw.get("connections"):
        conns = raw["connections"]
        worst = min(r["served"] for r in conns)
        errors = sum(r["errors"] for r in conns)
        kinds = sorted({k for r in conns for k in r["error_kinds"]})
        rows.append(["(f) 1,000 simultaneous connections, one request each (4 KB style sheet)",
                     f"{worst:,} served in the worst of {len(conns)} runs, {errors} errors"
                     + (f" ({'; '.join(kinds)})" if kinds else "")
                     + f", median {median([r['elapsed_s'] for r in conns]):.2f} s", "–", "–",
                     "–", "1,000", "", "", "", "", "1,000, no error",
                     verdict(worst == 1000 and errors == 0)])
    header = ["Measurement", "ours", "nginx", "lighttpd", "python", "reference",
              "ours/nginx", "ours/lighttpd", "ours/python", "ours/reference", "target", "met"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    notes = [
        "",
        f"Machine: {raw['nproc']} cores (nproc). Medians of {raw['runs']} runs; wrk -t4 -c64 "
        f"-d{raw['seconds']}s, keep-alive, runs interleaved across servers in a shuffled order (fixed seeds). All on 127.0.0.1 in "
        "one network namespace.",
        "Peers: nginx with worker_processes = cores, sendfile, access log off, keepalive_requests "
        "1000000; lighttpd (one process, its default) with max-keep-alive-requests 1000000; "
        "`python3 -m http.server` (HTTP/1.0: a new connection per request, as a user runs it).",
        "(c) counts every thread of the server (and of nginx's workers) while 1,000 requests go "
        "over one kept connection, after one warm-up request. (d) times GET /style.css on a connection that has already "
        "had /_ping answered (so the listener is up and the site not yet decoded) until the whole "
        "answer is read; zlib alone (C++ bench/inflate_time.cpp, the system's "
        "zlib) inflates the same payload, read from the packed file, in one call into a fresh "
        "mapping: the first call of a fresh process (cold, as the viewer decodes once) is the "
        "reference; warm repeats are shown too. It runs in the same run, alternating with the "
        "viewer's starts. (e) 8 MiB = 8 × 2^20 bytes.",
    ]
    return "\n".join(lines + notes) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", required=True, help="folder made by make_sites.py")
    parser.add_argument("--inflate", required=True, help="bench-inflate")
    parser.add_argument("--first-answer", required=True, help="bench-first-answer")
    parser.add_argument("--out", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--peers-only", action="store_true")
    parser.add_argument("--report-only", action="store_true", help="table from the last raw.json")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    raw_path = os.path.join(args.out, "raw.json")
    if args.report_only:
        with open(raw_path) as f:
            raw = json.load(f)
    else:
        raw = measure(args)
        with open(raw_path, "w") as f:
            json.dump(raw, f, indent=1)
    table = report(raw)
    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write(table)
    print(table)


if __name__ == "__main__":
    main()
