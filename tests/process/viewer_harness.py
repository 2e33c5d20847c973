"""Shared by the process tests: a private network namespace, a fake browser, the viewer as a
child process that is always cleaned up."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

SKIP = 77  # the ctest SKIP_RETURN_CODE of these tests
LAUNCH_PREFIX = b"http://127.0.0.1:4587/"


def enter_network_namespace():
    """Re-runs this script in its own network namespace with loopback up, so that port 4587 is
    this test's alone."""
    if os.environ.get("HELP_TEST_IN_NETNS") != "1":
        env = dict(os.environ, HELP_TEST_IN_NETNS="1")
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)



def wait_listening(process, timeout=15):
    """True once 127.0.0.1:4587 accepts a connection (each probe closes at once, sending
    nothing); False when `process` ended or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with contextlib.suppress(OSError):
            socket.create_connection(("127.0.0.1", 4587), timeout=1).close()
            return True
        time.sleep(0.1)
    return False

class FakeBrowser:
    """An `xdg-open` first on PATH that records each URL it is given, NUL-terminated, and then
    runs the shell lines `then` (for a launcher that records more, or does not return)."""

    def __init__(self, work_dir, then=""):
        self.bin_dir = os.path.join(work_dir, "fake-bin")
        self.log = os.path.join(work_dir, "browser.log")
        os.makedirs(self.bin_dir, exist_ok=True)
        script = os.path.join(self.bin_dir, "xdg-open")
        with open(script, "w") as out:
            out.write("#!/bin/sh\nprintf '%s\\0' \"$1\" >> '" + self.log + "'\n" + then)
        os.chmod(script, 0o755)
        self.clear()

    def clear(self):
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log)

    def urls(self):
        try:
            with open(self.log, "rb") as log:
                return log.read().split(b"\0")[:-1]
        except FileNotFoundError:
            return []

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", "")
        return env

    def wait_for_url(self, timeout):
        """The first URL recorded within `timeout` seconds, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            urls = self.urls()
            if urls:
                return urls[0]
            time.sleep(0.05)
        return None


def process_state(pid):
    """(parent's pid, state letter) of a process, from /proc; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), fields[0]


def children(pid):
    """{pid: state letter} of every process whose parent is `pid`."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        state = process_state(int(entry))
        if state is not None and state[0] == pid:
            found[int(entry)] = state[1]
    return found


def process_ended(pid):
    """True once the process is gone or a zombie."""
    state = process_state(pid)
    return state is None or state[1] == "Z"


@contextlib.contextmanager
def running(command, env, cwd=None, stderr=subprocess.DEVNULL):
    """Starts `command` in a session of its own and kills that whole session on the way out."""
    process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
    try:
        yield process
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=30)


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.messages = []

    def check(self, condition, message):
        if not condition:
            self.messages.append(message)
            print("FAIL:", message, flush=True)
        return condition

    def exit(self):
        if self.messages:
            print(f"{len(self.messages)} check(s) failed", flush=True)
            sys.exit(1)
        print("all checks passed", flush=True)
        sys.exit(0)
