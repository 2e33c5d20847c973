#!/usr/bin/env python3
"""Load and fault tests of the built Linux viewer, with a site packed into a copy of it, run in a
private network namespace (its own loopback; traffic to 127.0.0.1:4587 only).

Usage: hardening_load.py CASE VIEWER PACKER WORK_DIR
Cases:
  keepalive-1000  1,000 connections open at once, each asked three times (page, ping, style
                  sheet) on the same connection, every answer checked byte for byte.
  idle-200        200 connections that send half a head and then nothing, while other clients
                  are served without delay; each idle one must be closed, with no byte sent, 30
                  to 60 seconds after its last byte. Beside them 50 readers that stall: they ask
                  for far more than the socket buffers hold and never read, so the viewer's
                  sends block; those connections too must end within a minute, while the
                  clients still hold them open.
  hostile-10000   10,000 malformed or hostile requests (random bytes, oversized heads, huge and
                  wrapping content lengths, bodies without a length, pipelined requests, resets
                  in the middle of an answer, ...); then a ping and a page still answer right.
Every case ends with all connections closed and one sweep (30 s) passed, and then requires the
viewer's open descriptors and threads to be back at their level from before the case.
"""
import asyncio
import os
import random
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "process"))
import viewer_harness  # noqa: E402

HOST, PORT = "127.0.0.1", 4587
SCRIPT = (b'<script>setInterval(function(){var x;if(window.XMLHttpRequest){x=new XMLHttpRequest();}'
          b'else{x=new ActiveXObject("Microsoft.XMLHTTP");}x.open("GET","/_ping",false);'
          b'x.send();},60000)</script>')
PAGE = b"<!doctype html><html><head><title>Load</title></head><body>" + b"<p>load</p>" * 40 + b"</body></html>"
STYLE = b"body { color: #333; }\n" * 10
BIG = random.Random(4587).randbytes(300_000)  # does not compress: the answer is long on the wire
SITE = {"index.html": PAGE, "style.css": STYLE, "big.bin": BIG, "docs/index.html": PAGE}
PING_ANSWER = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
SWEEP_SECONDS = 30
IO_TIMEOUT = 20.0


def with_script(page):
    at = page.find(b"<head>")
    return page + SCRIPT if at < 0 else page[: at + 6] + SCRIPT + page[at + 6:]


class BadAnswer(Exception):
    pass


async def read_answer(reader, method=b"GET"):
    """One answer off the stream: (status line, headers as a list of (lower name, value), body).
    Chunked bodies are decoded here, independently of the server's code."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].split(b"\r\n")
    status, headers = lines[0], []
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        headers.append((name.lower(), value))
    names = dict(headers)
    code = int(status.split(b" ")[1])
    if method == b"HEAD" or code == 204:
        return status, headers, b""
    if names.get(b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line[:-2], 16)
            if size == 0:
                if await reader.readexactly(2) != b"\r\n":
                    raise BadAnswer("no CR LF after the last chunk")
                return status, headers, body
            body += await reader.readexactly(size)
            if await reader.readexactly(2) != b"\r\n":
                raise BadAnswer("no CR LF after a chunk")
    if b"content-length" in names:
        return status, headers, await reader.readexactly(int(names[b"content-length"]))
    return status, headers, await reader.read()


def request(target, version=b"1.1", extra=b""):
    return b"GET " + target + b" HTTP/" + version + b"\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"


async def expect_page(reader, writer, target=b"/index.html"):
    writer.write(request(target))
    status, headers, body = await asyncio.wait_for(read_answer(reader), IO_TIMEOUT)
    if status != b"HTTP/1.1 200 OK" or body != with_script(PAGE):
        raise BadAnswer(f"page {target!r}: {status!r}, {len(body)} bytes")
    if (b"content-type", b"text/html") not in [(n, v[:9]) for n, v in headers]:
        raise BadAnswer(f"page {target!r}: headers {headers!r}")


async def expect_ping(reader, writer):
    writer.write(request(b"/_ping"))
    answer = await asyncio.wait_for(reader.readexactly(len(PING_ANSWER)), IO_TIMEOUT)
    if answer != PING_ANSWER:
        raise BadAnswer(f"ping: {answer!r}")


async def expect_style(reader, writer):
    writer.write(request(b"/style.css"))
    status, headers, body = await asyncio.wait_for(read_answer(reader), IO_TIMEOUT)
    if status != b"HTTP/1.1 200 OK" or body != STYLE:
        raise BadAnswer(f"style sheet: {status!r}, {len(body)} bytes")


async def connect():
    return await asyncio.wait_for(asyncio.open_connection(HOST, PORT, limit=1 << 20), IO_TIMEOUT)


def close(writer):
    writer.close()


def abort(writer):
    """Closes with a reset instead of the orderly end."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def read_to_end(reader, limit_seconds=IO_TIMEOUT):
    """All bytes until the server ends the connection; a reset counts as the end."""
    data = b""
    try:
        while True:
            piece = await asyncio.wait_for(reader.read(65536), limit_seconds)
            if not piece:
                return data
            data += piece
    except (ConnectionResetError, BrokenPipeError):
        return data


# --- the viewer and its levels -------------------------------------------------------------

class Viewer:
    def __init__(self, process):
        self.pid = process.pid
        self.process = process

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def levels(self):
        return self.descriptors(), self.threads()

    def alive(self):
        return self.process.poll() is None


def settle(viewer, seconds=5.0):
    """The levels once they have held still for a second."""
    deadline = time.monotonic() + seconds
    last, since = viewer.levels(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = viewer.levels()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            break
    return last


def wait_for_listener(timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, PORT), timeout=1.0):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def check_levels_return(viewer, baseline, failures):
    """After one whole sweep, descriptors and threads are back where they were."""
    closed_at = time.monotonic()
    first_back = None
    while time.monotonic() - closed_at < SWEEP_SECONDS + 1:
        if first_back is None and viewer.levels() == baseline:
            first_back = time.monotonic() - closed_at
        time.sleep(0.5)
    after = settle(viewer)
    print(f"levels (descriptors, threads): before {baseline}, after a sweep {after}; "
          f"back after {first_back if first_back is None else round(first_back, 1)} s", flush=True)
    failures.check(after == baseline, f"descriptors and threads {after}, before {baseline}")


# --- the cases -------------------------------------------------------------------------------

async def keepalive_1000(viewer, failures):
    count = 1000
    started = time.monotonic()
    connections = await asyncio.gather(*[connect() for _ in range(count)])
    connected = time.monotonic() - started
    # Every accepted connection gets its thread; under a sanitizer that takes a while.
    deadline = time.monotonic() + 20
    while viewer.threads() < count and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    peak = viewer.levels()
    print(f"{count} connections open in {connected:.2f} s; viewer (descriptors, threads) {peak}",
          flush=True)
    failures.check(peak[1] >= count, f"only {peak[1]} threads for {count} open connections")

    latencies = []

    async def serve(reader, writer):
        for step in (expect_page, expect_ping, expect_style):
            begin = time.monotonic()
            await step(reader, writer)
            latencies.append(time.monotonic() - begin)

    started = time.monotonic()
    results = await asyncio.gather(*[serve(r, w) for r, w in connections], return_exceptions=True)
    elapsed = time.monotonic() - started
    errors = [r for r in results if isinstance(r, BaseException)]
    for error in errors[:5]:
        print("connection failed:", repr(error), flush=True)
    latencies.sort()
    print(f"{3 * count} requests on {count} kept connections in {elapsed:.2f} s; "
          f"{len(errors)} connections failed; latency median "
          f"{1000 * latencies[len(latencies) // 2]:.1f} ms, max {1000 * latencies[-1]:.1f} ms",
          flush=True)
    failures.check(not errors, f"{len(errors)} of {count} connections were not answered right")
    for _, writer in connections:
        close(writer)


STALLED_REQUESTS = 20


def stalled_readers(count):
    """Connections with a small receive buffer that ask for many long answers and never read."""
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(IO_TIMEOUT)
        sock.connect((HOST, PORT))
        sock.sendall(request(b"/big.bin") * STALLED_REQUESTS)
        sockets.append(sock)
    return sockets


def drain_stalled(sock):
    """The bytes a stalled reader can still read once the viewer has ended its connection."""
    received = 0
    try:
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                break
            received += len(piece)
    except (ConnectionResetError, socket.timeout):
        pass
    sock.close()
    return received


async def idle_200(viewer, failures):
    count = 200
    baseline_threads = viewer.threads()
    idle = []
    for _ in range(count):
        reader, writer = await connect()
        writer.write(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc")
        await writer.drain()
        idle.append((reader, writer, time.monotonic()))
    print(f"{count} idle connections, each holding half a head", flush=True)
    stalled = stalled_readers(50)
    stalled_at = time.monotonic()
    print(f"{len(stalled)} stalled readers, each with {STALLED_REQUESTS} answers of "
          f"{len(BIG)} bytes asked and none read", flush=True)

    async def watch(reader, sent_at):
        data = await read_to_end(reader, limit_seconds=2 * SWEEP_SECONDS + 15)
        return data, time.monotonic() - sent_at

    watchers = [asyncio.ensure_future(watch(reader, sent_at)) for reader, _, sent_at in idle]

    # Other clients meanwhile: fresh connections, one after another and in bursts.
    latencies = []
    failed = 0
    until = time.monotonic() + 25
    while time.monotonic() < until:
        async def one():
            begin = time.monotonic()
            reader, writer = await connect()
            await expect_page(reader, writer)
            await expect_ping(reader, writer)
            close(writer)
            latencies.append(time.monotonic() - begin)
        results = await asyncio.gather(*[one() for _ in range(20)], return_exceptions=True)
        failed += sum(isinstance(r, BaseException) for r in results)
        await asyncio.sleep(0.25)
    latencies.sort()
    print(f"{len(latencies)} other clients served meanwhile, {failed} failed; latency median "
          f"{1000 * latencies[len(latencies) // 2]:.1f} ms, max {1000 * latencies[-1]:.1f} ms",
          flush=True)
    failures.check(failed == 0, f"{failed} other clients were not served right")
    failures.check(latencies and latencies[-1] < 2.0,
                   f"other clients waited up to {latencies[-1]:.2f} s beside the idle ones")

    outcomes = await asyncio.gather(*watchers)
    times = sorted(t for _, t in outcomes)
    spoken = sum(1 for data, _ in outcomes if data)
    print(f"idle connections closed after {times[0]:.1f} to {times[-1]:.1f} s "
          f"(median {times[len(times) // 2]:.1f} s); {spoken} received bytes", flush=True)
    failures.check(spoken == 0, f"{spoken} idle connections received bytes")
    failures.check(times[0] >= SWEEP_SECONDS - 1 and times[-1] <= 2 * SWEEP_SECONDS + 2,
                   f"idle connections closed after {times[0]:.1f} to {times[-1]:.1f} s, "
                   f"not 30 to 60 s")
    # The stalled readers' connections end by the time-out too, while the clients still hold
    # them: by then the viewer has no connection thread left.
    deadline = stalled_at + 2 * SWEEP_SECONDS + 5
    while time.monotonic() < deadline and viewer.threads() > baseline_threads:
        await asyncio.sleep(0.5)
    left = viewer.threads() - baseline_threads
    print(f"{time.monotonic() - stalled_at:.1f} s after the stalled readers stopped reading, "
          f"{left} connection threads left", flush=True)
    failures.check(left <= 0, f"{left} connection threads still blocked after the time-out")
    received = [drain_stalled(sock) for sock in stalled]
    whole = STALLED_REQUESTS * len(BIG)
    failures.check(all(n < whole for n in received),
                   "a stalled reader got every answer: the sends never blocked")
    for _, writer, _ in idle:
        close(writer)


def hostile_requests(rng):
    """The kinds of hostile exchange, each a function of (reader, writer) returning a problem
    text or None."""

    async def random_bytes(reader, writer):
        writer.write(rng.randbytes(rng.randrange(1, 3000)))
        writer.write_eof()
        await read_to_end(reader)

    async def random_line(reader, writer):
        # Random bytes that do end a head: whatever they are, no crash and a closed connection.
        writer.write(rng.randbytes(rng.randrange(1, 200)).replace(b"\n", b" ") + b"\r\n\r\n")
        writer.write_eof()
        await read_to_end(reader)

    async def oversized_head(reader, writer):
        try:
            writer.write(b"GET / HTTP/1.1\r\nX-Fill: " + b"a" * 60_000)
            await writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            return None
        data = await read_to_end(reader)
        return f"oversized head answered {data[:40]!r}" if data else None

    async def many_headers_over_limit(reader, writer):
        try:
            writer.write(b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 9000 + b"\r\n")
            await writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            return None
        data = await read_to_end(reader)
        return f"a head of 54 KB was answered {data[:40]!r}" if data else None

    async def huge_length(reader, writer):
        value = rng.choice([b"99999999999999999999999999", b"2147483648", b"4294967299",
                            b"18446744073709551616", b"-1", b"1e9"])
        writer.write(b"POST /index.html HTTP/1.1\r\nContent-Length: " + value + b"\r\n\r\nab")
        writer.write_eof()
        data = await read_to_end(reader)
        if data and not data.startswith(b"HTTP/1.1 "):
            return f"huge length {value!r}: {data[:40]!r}"
        return None

    async def body_without_length(reader, writer):
        writer.write(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nthis body has no length\r\n\r\n")
        writer.write_eof()
        data = await read_to_end(reader)
        if data.count(b"HTTP/1.1 ") != 1:
            return f"body without a length: {data.count(b'HTTP/1.1 ')} answers"
        return None

    async def pipelined(reader, writer):
        n = rng.randrange(2, 12)
        raw = b"".join(request(b"/_ping") if i % 2 else request(b"/index.html") for i in range(n))
        writer.write(raw + request(b"/style.css", extra=b"Connection: close\r\n"))
        for i in range(n):
            if i % 2:
                answer = await asyncio.wait_for(reader.readexactly(len(PING_ANSWER)), IO_TIMEOUT)
                if answer != PING_ANSWER:
                    return f"pipelined ping {i}: {answer!r}"
            else:
                status, _, body = await asyncio.wait_for(read_answer(reader), IO_TIMEOUT)
                if body != with_script(PAGE):
                    return f"pipelined page {i}: {status!r}"
        status, _, body = await asyncio.wait_for(read_answer(reader), IO_TIMEOUT)
        if body != STYLE:
            return f"pipelined style sheet: {status!r}"
        rest = await read_to_end(reader)
        return f"bytes after the last pipelined answer: {rest[:40]!r}" if rest else None

    async def reset_in_answer(reader, writer):
        writer.write(request(b"/big.bin"))
        await asyncio.wait_for(reader.readexactly(rng.randrange(1, 60_000)), IO_TIMEOUT)
        abort(writer)

    async def reset_in_head(reader, writer):
        writer.write(b"GET /index.html HTTP/1.1\r\nHo")
        await writer.drain()
        abort(writer)

    async def half_head_then_close(reader, writer):
        writer.write(b"GET /index.html HTTP/1.1\r\nHost: 127.")
        writer.write_eof()
        data = await read_to_end(reader)
        return f"half a head was answered {data[:40]!r}" if data else None

    async def bad_request_lines(reader, writer):
        line = rng.choice([b"GET  / HTTP/1.1", b"GET /", b"get / http/1.1", b" GET / HTTP/1.1",
                           b"GET / HTTP/1.1 ", b"\x00\x01\x02", b"GET / FTP/1.0", b""])
        writer.write(line + b"\r\nHost: 127.0.0.1\r\n\r\n")
        writer.write_eof()
        data = await read_to_end(reader)
        return f"bad request line {line!r} was answered {data[:40]!r}" if data else None

    async def odd_targets(reader, writer):
        target = rng.choice([b"/../../etc/passwd", b"/..%2f..%2fetc%2fpasswd", b"/%00", b"/%",
                             b"//", b"/.hidden/folder.png", b"http://h/index.html?x#y",
                             b"/" + b"a/" * 5000, b"/docs", b"/docs/", b"/%ff%fe"])
        writer.write(request(target, version=rng.choice([b"1.0", b"1.1"]),
                             extra=b"Connection: close\r\n"))
        data = await read_to_end(reader)
        if not data.startswith(b"HTTP/1."):
            return f"target {target[:40]!r} was not answered: {data[:40]!r}"
        if b"root:" in data:
            return f"target {target[:40]!r} reached a file outside the site"
        return None

    async def slow_bytes(reader, writer):
        raw = request(b"/index.html", extra=b"Connection: close\r\n")
        for i in range(0, len(raw), 7):
            writer.write(raw[i:i + 7])
            await writer.drain()
        status, _, body = await asyncio.wait_for(read_answer(reader), IO_TIMEOUT)
        return None if body == with_script(PAGE) else f"page in small pieces: {status!r}"

    return [random_bytes, random_line, oversized_head, many_headers_over_limit, huge_length,
            body_without_length, pipelined, reset_in_answer, reset_in_head, half_head_then_close,
            bad_request_lines, odd_targets, slow_bytes]


async def hostile_10000(viewer, failures):
    count = 10_000
    rng = random.Random(10_000)
    kinds = hostile_requests(rng)
    tally = {kind.__name__: 0 for kind in kinds}
    problems = []
    gate = asyncio.Semaphore(64)

    async def one(kind):
        async with gate:
            try:
                reader, writer = await connect()
            except (OSError, asyncio.TimeoutError) as error:
                problems.append(f"{kind.__name__}: could not connect: {error!r}")
                return
            try:
                problem = await kind(reader, writer)
            except (ConnectionResetError, BrokenPipeError, asyncio.IncompleteReadError):
                problem = None if kind.__name__ in ("reset_in_answer", "reset_in_head",
                                                    "random_bytes", "random_line") else \
                    f"{kind.__name__}: connection broke"
            except asyncio.TimeoutError:
                problem = f"{kind.__name__}: no end within {IO_TIMEOUT} s"
            except Exception as error:  # noqa: BLE001 - any surprise is a finding
                problem = f"{kind.__name__}: {error!r}"
            finally:
                close(writer)
            tally[kind.__name__] += 1
            if problem:
                problems.append(problem)

    started = time.monotonic()
    await asyncio.gather(*[one(kinds[i % len(kinds)]) for i in range(count)])
    elapsed = time.monotonic() - started
    print(f"{count} hostile exchanges in {elapsed:.1f} s: " +
          ", ".join(f"{name} {n}" for name, n in tally.items()), flush=True)
    for problem in problems[:10]:
        print("problem:", problem, flush=True)
    failures.check(not problems, f"{len(problems)} hostile exchanges went wrong")
    failures.check(viewer.alive(), "the viewer ended")

    reader, writer = await connect()
    try:
        await expect_ping(reader, writer)
        await expect_page(reader, writer)
        print("afterwards: a ping and a page answered right on one connection", flush=True)
    except Exception as error:  # noqa: BLE001
        failures.check(False, f"after the hostile requests: {error!r}")
    close(writer)


CASES = {"keepalive-1000": keepalive_1000, "idle-200": idle_200, "hostile-10000": hostile_10000}


def raise_descriptor_limit(wanted=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))


def main():
    case, viewer_path, packer, work_dir = sys.argv[1], *map(os.path.abspath, sys.argv[2:5])
    if os.geteuid() != 0:
        print("needs root for a private network namespace")
        sys.exit(viewer_harness.SKIP)
    viewer_harness.enter_network_namespace()
    # The client and the viewer (which inherits it) each hold over a thousand descriptors.
    raise_descriptor_limit()
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2200:
        print("cannot raise the descriptor limit to 2,200")
        sys.exit(1)

    os.makedirs(work_dir, exist_ok=True)
    site_dir = os.path.join(work_dir, "site")
    for name, data in SITE.items():
        path = os.path.join(site_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
    packed = os.path.join(work_dir, "help-viewer-packed")
    viewer_harness.subprocess.run([packer, viewer_path, site_dir, packed], check=True,
                                  stdout=viewer_harness.subprocess.DEVNULL)
    os.chmod(packed, 0o755)

    failures = viewer_harness.Failures()
    browser = viewer_harness.FakeBrowser(work_dir)
    stderr_path = os.path.join(work_dir, "stderr.txt")
    with open(stderr_path, "wb") as stderr, \
            viewer_harness.running([packed], browser.env(), stderr=stderr) as process:
        viewer = Viewer(process)
        if not failures.check(wait_for_listener(), "the viewer never listened"):
            failures.exit()

        # Warm up (the site decoded, the sweep thread started), then the level before the case.
        async def warm_up():
            reader, writer = await connect()
            await expect_page(reader, writer)
            await expect_ping(reader, writer)
            close(writer)
        asyncio.run(warm_up())
        baseline = settle(viewer)
        print(f"before: descriptors {baseline[0]}, threads {baseline[1]}", flush=True)

        started = time.monotonic()
        asyncio.run(CASES[case](viewer, failures))
        print(f"case {case} took {time.monotonic() - started:.1f} s", flush=True)
        failures.check(viewer.alive(), "the viewer ended during the case")
        check_levels_return(viewer, baseline, failures)
    # A sanitizer build of the viewer reports there.
    with open(stderr_path, "rb") as stderr:
        report = stderr.read()
    if report:
        print("viewer's standard error:", report[-6000:].decode(errors="replace"), flush=True)
    failures.check(b"Sanitizer" not in report, "the viewer's sanitizer reported a fault")
    failures.exit()


if __name__ == "__main__":
    main()
