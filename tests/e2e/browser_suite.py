"""A real browser on the packed sample site: the fake `xdg-open` hands the launch URL to this
test, which opens it in Debian's chromium through playwright-core (browser_check.cjs). The
browser starts inside this test's network namespace, beside the viewer.

Usage: browser_suite.py browser TARGET WORK_DIR exe=VIEWER packer=PACKER sample=SITE
                        node_modules=FOLDER artifacts=FOLDER [prefix=WINE_PREFIX]"""

import os
import subprocess

from harness import FakeBrowser, pack, serving, start_timeout, suite_main, target_for


def check_browser(kind, work_dir, options, failures):
    name = "help-viewer.exe" if kind == "windows" else "help-viewer"
    viewer = pack(options["packer"], options["exe"], options["sample"],
                  os.path.join(work_dir, "packed", name))
    os.makedirs(options["artifacts"], exist_ok=True)
    screenshot = os.path.join(options["artifacts"], f"listing-{kind}.png")
    if os.path.exists(screenshot):
        os.remove(screenshot)
    with target_for(kind, work_dir, options.get("prefix")) as target:
        browser = FakeBrowser(work_dir)
        with serving(target, viewer, browser) as process:
            url = browser.wait_for_url(timeout=start_timeout(target))
            if not failures.check(url is not None, "the browser was not launched"):
                return
            env = dict(os.environ, NODE_PATH=options["node_modules"])
            env.pop("DISPLAY", None)
            result = subprocess.run(
                ["node", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                      "browser_check.cjs"), url.decode("latin-1"), screenshot],
                env=env, cwd=work_dir, stdin=subprocess.DEVNULL, capture_output=True,
                timeout=240)
            output = (result.stdout + result.stderr).decode("utf-8", "replace")
            print(output, flush=True)
            failures.check(result.returncode == 0,
                           f"the browser checks failed (exit {result.returncode})")
            failures.check(os.path.exists(screenshot), f"no screenshot at {screenshot}")
            failures.check(process.poll() is None, f"the viewer exited with {process.poll()}")


if __name__ == "__main__":
    suite_main({"browser": check_browser}, __doc__)
