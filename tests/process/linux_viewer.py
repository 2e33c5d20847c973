"""The native viewer as a process: the URL its browser launch asks for, and a listener that
cannot be set up. Usage: linux_viewer.py CASE VIEWER WORK_DIR"""

import os
import socket
import sys
import time

from viewer_harness import LAUNCH_PREFIX, FakeBrowser, Failures, enter_network_namespace, running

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


CASES = {"launch-url": launch_urls, "listener-taken": listener_taken}


def main():
    case, viewer, work_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    enter_network_namespace()
    os.makedirs(work_dir, exist_ok=True)
    failures = Failures()
    CASES[case](viewer, work_dir, failures)
    failures.exit()


if __name__ == "__main__":
    main()
