"""The Windows viewer: its PE form, and a run under wine with a fake browser.
Usage: windows_viewer.py CASE WINDOWS_BUILD_DIR WORK_DIR [PACKER SAMPLE_SITE]
PACKER and SAMPLE_SITE (a packer that runs here and the sample site) let the pe case also check
the packed sample viewer.
Exits with 77 (skipped) when the Windows build folder does not exist."""

import os
import shutil
import struct
import subprocess
import sys
import time
import urllib.parse
import zlib

from viewer_harness import (LAUNCH_PREFIX, SKIP, FakeBrowser, Failures, enter_network_namespace,
                            running)

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "ws2_32.dll"}
GUI_SUBSYSTEM = 2
IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13
COFF_SYMBOL_SIZE = 18
# What a user's copy of the packed sample viewer may take, block included ("2.3 MB").
PACKED_SAMPLE_LIMIT = 2_300_000


class PeFile:
    """Just enough of a PE32+ image: its subsystem, its section names and the DLLs it imports."""

    def __init__(self, path):
        with open(path, "rb") as image:
            self.data = image.read()
        if self.data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, symbol_table, symbol_count, optional_size = struct.unpack_from(
            "<2xH4xIIH", self.data, pe + 4)
        # Names longer than eight bytes are "/<offset>" into the string table after the symbols.
        strings = symbol_table + COFF_SYMBOL_SIZE * symbol_count
        optional = pe + 24
        magic = struct.unpack_from("<H", self.data, optional)[0]
        if magic != 0x20B:
            raise ValueError(f"not PE32+ (optional header magic {magic:#x})")
        self.subsystem = struct.unpack_from("<H", self.data, optional + 68)[0]
        directory_count = struct.unpack_from("<I", self.data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", self.data, optional + 112 + 8 * i)
                            for i in range(directory_count)]
        table = optional + optional_size
        self.sections = []
        self.section_names = []
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", self.data, table + 40 * i)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))
            self.section_names.append(self.section_name(name.rstrip(b"\0"), strings))

    def section_name(self, short_name, strings):
        if not short_name.startswith(b"/"):
            return short_name.decode("ascii")
        if not strings:
            raise ValueError(f"section name {short_name!r} but no string table")
        start = strings + int(short_name[1:])
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def offset(self, rva):
        for address, size, raw_offset in self.sections:
            if address <= rva < address + size:
                return raw_offset + rva - address
        raise ValueError(f"address {rva:#x} is in no section")

    def name_at(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        names = []
        if len(self.directories) > IMPORT_DIRECTORY and self.directories[IMPORT_DIRECTORY][0]:
            at = self.offset(self.directories[IMPORT_DIRECTORY][0])
            while True:
                descriptor = struct.unpack_from("<5I", self.data, at)
                if descriptor == (0, 0, 0, 0, 0):
                    break
                names.append(self.name_at(descriptor[3]))
                at += 20
        if len(self.directories) > DELAY_IMPORT_DIRECTORY:
            rva = self.directories[DELAY_IMPORT_DIRECTORY][0]
            at = self.offset(rva) if rva else None
            while at is not None:
                descriptor = struct.unpack_from("<8I", self.data, at)
                if descriptor == (0,) * 8:
                    break
                names.append(self.name_at(descriptor[1]))
                at += 32
        return names


def check_no_debug_sections(path, failures):
    names = PeFile(path).section_names
    failures.check(".text" in names, f"{path}: no .text among the sections {names}")
    debug = [name for name in names if name.startswith(".debug")]
    failures.check(not debug, f"{path} carries debug information: {debug}")


def check_debug_file(viewer_path, failures):
    """The symbols for developers: the file that the viewer's debug link names, beside it, with
    the checksum the link gives, holding the debug information."""
    viewer = PeFile(viewer_path)
    if not failures.check(".gnu_debuglink" in viewer.section_names,
                          f"{viewer_path}: no debug link among {viewer.section_names}"):
        return
    _, _, raw_offset = viewer.sections[viewer.section_names.index(".gnu_debuglink")]
    end = viewer.data.index(b"\0", raw_offset)
    name = viewer.data[raw_offset:end].decode("ascii")
    checksum_at = raw_offset + (end - raw_offset + 4) // 4 * 4  # after the name, 4-aligned
    checksum = struct.unpack_from("<I", viewer.data, checksum_at)[0]
    debug_path = os.path.join(os.path.dirname(viewer_path), name)
    if not failures.check(os.path.exists(debug_path), f"no debug file {debug_path}"):
        return
    debug = PeFile(debug_path)
    failures.check(zlib.crc32(debug.data) == checksum, f"{debug_path} does not match the link")
    failures.check(".debug_info" in debug.section_names,
                   f"{debug_path} holds no debug information: {debug.section_names}")


def check_packed_sample(viewer, packer, sample_site, work_dir, failures):
    """What a user ships: the sample site packed into the viewer, without debug information and
    within the size limit."""
    packed = os.path.join(work_dir, "help-viewer-sample.exe")
    result = subprocess.run([packer, viewer, sample_site, packed], capture_output=True,
                            timeout=120)
    if not failures.check(result.returncode == 0, f"packing failed: {result.stderr!r}"):
        return
    check_no_debug_sections(packed, failures)
    size = os.path.getsize(packed)
    failures.check(size <= PACKED_SAMPLE_LIMIT,
                   f"the packed sample viewer takes {size} bytes, over {PACKED_SAMPLE_LIMIT}")


def check_pe(build_dir, work_dir, failures, packer=None, sample_site=None):
    viewer_path = os.path.join(build_dir, "help-viewer.exe")
    viewer = PeFile(viewer_path)
    failures.check(viewer.subsystem == GUI_SUBSYSTEM, f"viewer subsystem {viewer.subsystem}")
    check_no_debug_sections(viewer_path, failures)
    check_debug_file(viewer_path, failures)
    if packer is not None:
        check_packed_sample(viewer_path, packer, sample_site, work_dir, failures)
    dlls = viewer.imported_dlls()
    failures.check("kernel32.dll" in {d.lower() for d in dlls}, f"viewer imports {dlls}")
    failures.check({d.lower() for d in dlls} <= SYSTEM_DLLS, f"viewer imports {dlls}")
    packer_path = os.path.join(build_dir, "pack-help-site.exe")
    if os.path.exists(packer_path):
        packer_dlls = PeFile(packer_path).imported_dlls()
        failures.check({d.lower() for d in packer_dlls} <= SYSTEM_DLLS,
                       f"packer imports {packer_dlls}")


def wine_env(browser, prefix):
    env = browser.env()
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def make_wine_prefix(build_dir, work_dir, failures):
    """The prefix every wine run starts from, made once: a new prefix takes seconds to set up."""
    template = os.path.join(work_dir, "prefix")
    shutil.rmtree(template, ignore_errors=True)
    os.makedirs(work_dir, exist_ok=True)
    env = wine_env(FakeBrowser(work_dir), template)
    boot = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=240)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)
    failures.check(boot.returncode == 0, f"wineboot failed: {boot.stderr[-2000:]!r}")
    failures.check(os.path.isdir(os.path.join(template, "drive_c")), "no drive_c in the prefix")


# (name, arguments, files in the current folder, expected URL)
WINE_CASES = [
    ("one argument", ["docs/setup.html"], [], LAUNCH_PREFIX + b"docs/setup.html"),
    ("no argument", [], [], LAUNCH_PREFIX),
    ("two arguments", ["a.html", "b.html"], [], LAUNCH_PREFIX),
    ("a wildcard matching one name", ["b*.txt"], ["a1.txt", "a2.txt", "b1.txt"],
     LAUNCH_PREFIX + b"b1.txt"),
    ("a wildcard matching two names", ["a*.txt"], ["a1.txt", "a2.txt", "b1.txt"],
     LAUNCH_PREFIX),
]


def copy_wine_prefix(work_dir, failures):
    """A copy of the prefix that the wine-prefix case made, in its work folder next to this one;
    None when there is none."""
    template = os.path.join(work_dir, "..", "wine-prefix", "prefix")
    if not failures.check(os.path.isdir(template), f"no wine prefix at {template}"):
        return None
    prefix = os.path.join(work_dir, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.copytree(template, prefix, symlinks=True)
    return prefix


def run_under_wine(build_dir, work_dir, failures):
    prefix = copy_wine_prefix(work_dir, failures)
    if prefix is None:
        return
    browser = FakeBrowser(work_dir)
    env = wine_env(browser, prefix)
    viewer = os.path.join(build_dir, "help-viewer.exe")
    try:
        for index, (name, arguments, files, expected) in enumerate(WINE_CASES):
            folder = os.path.join(work_dir, f"cwd-{index}")
            os.makedirs(folder, exist_ok=True)
            for file_name in files:
                open(os.path.join(folder, file_name), "w").close()
            browser.clear()
            with running(["wine", viewer, *arguments], env, cwd=folder) as process:
                url = browser.wait_for_url(timeout=90)
                # Wine's own launcher may re-encode the URL: compare what it points at.
                reached = urllib.parse.unquote_to_bytes(url) if url is not None else None
                failures.check(reached == expected, f"{name}: launched {url!r}, expected "
                               f"{expected!r}")
                if index == 0:
                    time.sleep(3)
                failures.check(process.poll() is None, f"{name}: exited with {process.returncode}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


# What the platform's file opener makes of each name under wine: (name, line it prints). Only
# a disk file is read; NUL, the console and a pipe open and are refused by their handle's type,
# and a folder does not open at all.
FILE_OPEN_CASES = [
    ("regular.txt", "accepted 10 23456789"),
    ("empty.txt", "accepted 0 "),
    ("folder", "refused cannot open folder: system error 5"),
    ("NUL", "refused NUL: not a regular file"),
    ("CON", "refused "),
    ("pipe", r"refused \\.\pipe\help-file-open-probe: not a regular file"),
    ("missing.txt", "refused cannot open missing.txt: system error 2"),
]


def probe_file_opener(build_dir, work_dir, failures):
    probe = os.path.join(build_dir, "file-open-probe.exe")
    if not os.path.exists(probe):
        print(f"skipped: no {probe}", flush=True)
        sys.exit(SKIP)
    prefix = copy_wine_prefix(work_dir, failures)
    if prefix is None:
        return
    os.makedirs(os.path.join(work_dir, "folder"), exist_ok=True)
    with open(os.path.join(work_dir, "regular.txt"), "wb") as out:
        out.write(b"0123456789")
    open(os.path.join(work_dir, "empty.txt"), "wb").close()
    env = wine_env(FakeBrowser(work_dir), prefix)
    try:
        result = subprocess.run(["wine", probe, *[name for name, _ in FILE_OPEN_CASES]], env=env,
                                cwd=work_dir, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120)
        lines = result.stdout.decode("latin-1").splitlines()
        failures.check(len(lines) == len(FILE_OPEN_CASES),
                       f"probe printed {lines!r}, stderr {result.stderr[-2000:]!r}")
        for (name, expected), line in zip(FILE_OPEN_CASES, lines):
            failures.check(line.startswith(f"{name}: {expected}"),
                           f"{name}: {line!r}, expected {expected!r}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


CASES = {"pe": check_pe, "wine-prefix": make_wine_prefix, "wine-run": run_under_wine,
         "wine-file-open": probe_file_opener}


def main():
    case, build_dir, work_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    extra = sys.argv[4:]
    if not os.path.isdir(build_dir):
        print(f"skipped: no Windows build at {build_dir}", flush=True)
        sys.exit(SKIP)
    if case != "pe":
        enter_network_namespace()
    os.makedirs(work_dir, exist_ok=True)
    failures = Failures()
    if case != "pe" and not failures.check(
            os.path.exists(os.path.join(build_dir, "help-viewer.exe")), "no help-viewer.exe"):
        failures.exit()
    CASES[case](build_dir, os.path.abspath(work_dir), failures, *extra)
    failures.exit()


if __name__ == "__main__":
    main()
