"""The native viewer as a process: the URL its browser launch asks for, the descriptor limits
its launcher runs with, a listener that cannot be set up, and a site whose decoding runs out of
memory. Usage: linux_viewer.py CASE VIEWER WORK_DIR"""

import collections
import contextlib
import os
import socket
import struct
import subprocess
import sys
import time
import zlib

from viewer_harness import (LAUNCH_PREFIX, FakeBrowser, Failures, children, process_ended,
                            enter_network_namespace, running, wait_listening)

# (name, arguments, expected URL)
LAUNCH_CASES = [
    ("no argument", [], LAUNCH_PREFIX),
    ("one argument", [b"docs/setup.html"], LAUNCH_PREFIX + b"docs/setup.html"),
    ("two arguments", [b"docs/setup.html", b"index.html"], LAUNCH_PREFIX),
    ("three arguments", [b"a", b"b", b"c"], LAUNCH_PREFIX),
    ("one empty argument", [b""], LAUNCH_PREFIX),
    ("a blank", [b"my page.html"], LAUNCH_PREFIX + b"my page.html"),
    ("number sign and question mark", [b"a.html?q=1#top"], LAUNCH_PREFIX + b"a.html?q=1#top"),
    ("leading slash", [b"/docs/setup.html"], LAUNCH_PREFIX + b"/docs/setup.html"),
    ("bytes outside ASCII", [b"\xe9t\xe9.html"], LAUNCH_PREFIX + b"\xe9t\xe9.html"),
    ("percent sign", [b"%41.html"], LAUNCH_PREFIX + b"%41.html"),
]


def launch_urls(viewer, work_dir, failures):
    browser = FakeBrowser(work_dir)
    for name, arguments, expected in LAUNCH_CASES:
        browser.clear()
        with running([viewer.encode(), *arguments], browser.env()) as process:
            url = browser.wait_for_url(timeout=10)
            time.sleep(0.3)  # room for a second, unwanted launch
            failures.check(url == expected, f"{name}: launched {url!r}, expected {expected!r}")
            failures.check(len(browser.urls()) == 1, f"{name}: {len(browser.urls())} launches")
            failures.check(process.poll() is None, f"{name}: exited with {process.returncode}")


LIMIT_STARTS = 20
SOFT_LIMIT, HARD_LIMIT = 1024, 20000


def open_files_limits(pid):
    """(soft, hard) limit of the process's open descriptors, from /proc."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def until(condition, timeout):
    """Polls `condition` until it gives a true value or `timeout` seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while not (value := condition()) and time.monotonic() < deadline:
        time.sleep(0.02)
    return value


def first_line(path):
    """The first whole line of the file, or None."""
    with contextlib.suppress(FileNotFoundError), open(path) as lines:
        line = lines.readline()
        return line if line.endswith("\n") else None
    return None


@contextlib.contextmanager
def crowded_cpu():
    """A CPU with a busy loop on it, for the viewer to run on: its threads then take turns when
    the scheduler says, not each on a CPU of its own, so that two of them racing come first in
    either order within a few starts. Yields the CPU's number."""
    cpu = min(os.sched_getaffinity(0))
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
    try:
        os.sched_setaffinity(busy.pid, {cpu})
        yield cpu
    finally:
        busy.kill()
        busy.wait()


def launcher_limits(viewer, work_dir, failures):
    """Started 20 times under a soft descriptor limit below its hard limit, the viewer raises its
    own soft limit on one thread while it launches the browser on another, in either order: every
    time, the launcher runs with the limits the viewer was started with, and the viewer, once it
    listens, with the hard limit. Once the launcher, which ends at once, has ended, the viewer
    has no child left, not even a zombie."""
    record = os.path.join(work_dir, "launcher-limits.txt")
    browser = FakeBrowser(work_dir,
                          then=f"echo \"$$ $(ulimit -Sn) $(ulimit -Hn)\" >> '{record}'\n")
    launchers, viewers = collections.Counter(), collections.Counter()
    with crowded_cpu() as cpu:
        for start in range(1, LIMIT_STARTS + 1):
            check_launcher_limits(viewer, browser, record, start, cpu, launchers, viewers,
                                  failures)
    print(f"{LIMIT_STARTS} starts under {SOFT_LIMIT}:{HARD_LIMIT}: launcher (soft, hard) "
          f"{dict(launchers)}, viewer {dict(viewers)}", flush=True)
    failures.check(launchers == {(SOFT_LIMIT, HARD_LIMIT): LIMIT_STARTS},
                   f"launcher limits {dict(launchers)}")
    failures.check(viewers == {(HARD_LIMIT, HARD_LIMIT): LIMIT_STARTS},
                   f"viewer limits {dict(viewers)}")


def check_launcher_limits(viewer, browser, record, start, cpu, launchers, viewers, failures):
    """One start of launcher_limits, counting the (soft, hard) limits seen."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(record)
    command = ["taskset", "-c", str(cpu), "prlimit", f"--nofile={SOFT_LIMIT}:{HARD_LIMIT}", "--",
               viewer]
    with running(command, browser.env()) as process:
        listening = wait_listening(process)
        line = until(lambda: first_line(record), 10)
        if not failures.check(listening and line, f"start {start}: listening {listening}, "
                                                  f"launcher recorded {line!r}"):
            return
        launcher, soft, hard = (int(field) for field in line.split())
        launchers[soft, hard] += 1
        viewers[open_files_limits(process.pid)] += 1
        failures.check(until(lambda: process_ended(launcher), 5),
                       f"start {start}: launcher runs on")
        until(lambda: not children(process.pid), 3)
        left = children(process.pid)
        failures.check(not left, f"start {start}: the viewer's children {left}")


def listener_taken(viewer, work_dir, failures):
    browser = FakeBrowser(work_dir)
    # A plain listener, without address reuse: binding the port again must fail.
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", 4587))
    blocker.listen()
    stderr_path = os.path.join(work_dir, "stderr.txt")
    with open(stderr_path, "wb") as stderr, \
            running([viewer, "docs/setup.html"], browser.env(), stderr=stderr) as process:
        url = browser.wait_for_url(timeout=10)
        failures.check(url == LAUNCH_PREFIX + b"docs/setup.html", f"launched {url!r}")
        time.sleep(3)
        failures.check(process.poll() is None, f"exited with {process.returncode}")
    blocker.close()
    with open(stderr_path, "rb") as stderr:
        lines = stderr.read().splitlines()
    failures.check(len(lines) == 1, f"standard error holds {len(lines)} lines: {lines!r}")
    # Linux shows the error box as "<caption>: <text>", captioned with the program's name.
    caption = os.path.basename(viewer).encode() + b": "
    failures.check(all(line.startswith(caption) and len(line) > len(caption) for line in lines),
                   f"not an error from {caption!r}: {lines!r}")


DEEP_FOLDERS = 3_000_000
TOP_FILE = (b"top.txt", b"top\n")
TOP_ANSWER = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ntop\n"
PING_ANSWER = b"HTTP/1.0 200 OK\r\n\r\n"
BLOCK_MARK = b"fe" + b"KV"  # in two halves, as everywhere outside the viewer's block
BLOCK_ROOM = 1_000_000


def with_deep_site(viewer, output):
    """A copy of `viewer` whose block holds a few KB of payload: an archive of one path through
    DEEP_FOLDERS folders, and TOP_FILE. The packer reads a folder from disk, which cannot hold
    such a path, so the block is written here as the packer writes it."""
    def entry(path, data):
        return struct.pack(">Q", len(path)) + path + struct.pack(">Q", len(data)) + data

    deep_path = b"a/" * DEEP_FOLDERS + b"leaf"
    archive = struct.pack(">Q", 2) + entry(deep_path, b"deep") + entry(*TOP_FILE)
    payload = zlib.compress(archive, 9)
    with open(viewer, "rb") as source:
        image = bytearray(source.read())
    at = image.find(BLOCK_MARK) + len(BLOCK_MARK)
    content = b"%020d" % len(payload) + payload + b"0" * (BLOCK_ROOM - len(payload))
    image[at:at + len(content)] = content
    with open(output, "wb") as out:
        out.write(image)
    os.chmod(output, 0o755)
    return output, len(payload)


def address_space(pid):
    """(size, peak) of the process's address space in bytes."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status.read().splitlines())
    return tuple(int(fields[name].split()[0]) * 1024 for name in ("VmSize", "VmPeak"))


def exchange(target):
    """(every byte up to the server's close, seconds taken) of one HTTP/1.0 GET."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", 4587), timeout=60) as connection:
        connection.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
        data = b""
        while piece := connection.recv(65536):
            data += piece
    return data, time.monotonic() - started


LIMIT_STEP = 32 << 20


def deep_site_out_of_memory(viewer, work_dir, failures):
    """The site's decoding runs out of memory while it builds the tree; the unwinding then
    destroys a partial tree millions of folders deep. The request gets no answer, and so does
    the next one at once (the failure is remembered); the viewer keeps running and answers
    pings, and shows nothing. The address-space limit is found, not guessed: from the peak of
    an unlimited viewer that decodes the site, lowered step by step until the decoding fails.
    The tree's nodes are the last and largest part of the decoding, so the first limit that
    fails stops it late in the tree."""
    exe, payload_size = with_deep_site(viewer, os.path.join(work_dir, "deep-viewer"))
    browser = FakeBrowser(work_dir)
    with running([exe], browser.env()) as process:
        if not failures.check(wait_listening(process), "the unlimited viewer does not listen"):
            return
        idle, _ = address_space(process.pid)
        answer, decode_seconds = exchange(b"/top.txt")
        failures.check(answer == TOP_ANSWER, f"without a limit /top.txt gave {answer[:200]!r}")
        _, decoded_peak = address_space(process.pid)
    print(f"payload {payload_size} bytes; address space idle {idle >> 20} MiB, with the site "
          f"decoded {decoded_peak >> 20} MiB (in {decode_seconds:.2f} s)", flush=True)

    stderr_path = os.path.join(work_dir, "stderr.txt")
    for limit in range(decoded_peak - LIMIT_STEP, idle, -LIMIT_STEP):
        with open(stderr_path, "wb") as stderr, \
                running(["prlimit", f"--as={limit}", "--", exe], browser.env(),
                        stderr=stderr) as process:
            if not failures.check(wait_listening(process), "the limited viewer does not listen"):
                return
            first, first_seconds = exchange(b"/top.txt")
            if first == TOP_ANSWER:
                continue  # room enough still
            failures.check(first == b"", f"first /top.txt gave {first[:200]!r}")
            failures.check(process.poll() is None,
                           f"under {limit >> 20} MiB /top.txt ended it: {process.poll()}")
            if process.poll() is not None:
                return
            _, failed_peak = address_space(process.pid)
            failures.check(failed_peak > idle + (decoded_peak - idle) // 2,
                           f"the decoding failed early, at {failed_peak >> 20} MiB")
            second, second_seconds = exchange(b"/top.txt")
            failures.check(second == b"", f"second /top.txt gave {second[:200]!r}")
            failures.check(second_seconds < first_seconds / 2,
                           f"the second /top.txt took {second_seconds:.2f} s, the first "
                           f"{first_seconds:.2f} s: decoded again?")
            ping, _ = exchange(b"/_ping")
            failures.check(ping == PING_ANSWER, f"/_ping gave {ping!r}")
            failures.check(process.poll() is None, f"exited with {process.poll()}")
        print(f"under a limit of {limit >> 20} MiB: failed at {failed_peak >> 20} MiB after "
              f"{first_seconds:.2f} s, again after {second_seconds:.3f} s", flush=True)
        with open(stderr_path, "rb") as stderr:
            shown = stderr.read()
        failures.check(shown == b"", f"standard error holds {shown[:500]!r}")
        return
    failures.check(False, "no limit above the idle size made the decoding fail")


CASES = {"launch-url": launch_urls, "launcher-limits": launcher_limits,
         "listener-taken": listener_taken,
         "deep-site-out-of-memory": deep_site_out_of_memory}


def main():
    case, viewer, work_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    enter_network_namespace()
    os.makedirs(work_dir, exist_ok=True)
    failures = Failures()
    CASES[case](viewer, work_dir, failures)
    failures.exit()


if __name__ == "__main__":
    main()
