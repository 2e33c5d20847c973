#!/usr/bin/env python3
"""Generates the benchmark sites and, given a viewer and the packer, packs them.

small/  the sample site (examples/site, or a stand-in when it is absent) plus bench/style.css
        (4,096 bytes), bench/page.html (about 4 KB), bench/big.css (65,536 bytes) and
        bench/big.html (about 64 KB): the big ones leave the viewer in several sends.
large/  generated pages of pseudo-random words from a fixed seed, sized so that the packed
        payload (zlib) fills 900,000 to 1,000,000 bytes of the content block.

All content is deterministic: the same seed gives the same bytes.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

PAYLOAD_MIN = 900_000
PAYLOAD_MAX = 1_000_000
PAYLOAD_AIM = 950_000
LENGTH_DIGITS = 20
# The block's magic, kept as two halves so that no file of ours holds it whole.
MAGIC = b"fe" + b"KV"


def vocabulary(rng, count=3000):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1.5, 1, 0.8, 0.2, 0.2, 0.1, 0.1]
    words = set()
    while len(words) < count:
        words.add("".join(rng.choices(letters, weights, k=rng.randint(2, 11))))
    return sorted(words)


def sentence(rng, words):
    chosen = rng.choices(words, k=rng.randint(6, 22))
    return chosen[0].capitalize() + " " + " ".join(chosen[1:]) + rng.choice(".....?!")


def paragraph(rng, words):
    return " ".join(sentence(rng, words) for _ in range(rng.randint(2, 7)))


def html_page(rng, words, title, target_bytes, stylesheet):
    top = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           f"<title>{title}</title>\n<link rel=\"stylesheet\" href=\"{stylesheet}\">\n"
           f"</head>\n<body>\n<h1>{title}</h1>\n")
    bottom = "</body>\n</html>\n"
    parts = [top]
    size = len(top) + len(bottom)
    section = 0
    while size < target_bytes:
        if section % 4 == 0:
            piece = f"<h2 id=\"s{section}\">{sentence(rng, words)[:-1]}</h2>\n"
        else:
            piece = f"<p>{paragraph(rng, words)}</p>\n"
        section += 1
        parts.append(piece)
        size += len(piece)
    parts.append(bottom)
    return "".join(parts).encode()


def exact_size(data, size, filler=b" "):
    """Cuts or pads text to exactly `size` bytes (a trailing comment keeps CSS valid)."""
    if len(data) >= size:
        return data[:size - 3] + b"*/\n" if data.startswith(b"/*") else data[:size]
    return data + filler * (size - len(data))


def style_sheet(rng, words, size):
    rules = [b"/* Style sheet of the benchmark site. */\n"]
    total = len(rules[0])
    n = 0
    while total < size:
        name = rng.choice(words)
        rule = (f".{name}-{n} {{ margin: {rng.randint(0, 40)}px {rng.randint(0, 40)}px; "
                f"color: #{rng.randrange(0x1000000):06x}; "
                f"font-size: {rng.randint(9, 30)}px; }}\n").encode()
        rules.append(rule)
        total += len(rule)
        n += 1
    data = b"".join(rules)
    # Cut at a rule boundary, then pad with blanks to the exact size.
    cut = data[:size]
    cut = cut[:cut.rfind(b"\n") + 1]
    return exact_size(cut, size)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


STAND_IN_INDEX = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Help</title>
<link rel="stylesheet" href="bench/style.css">
</head>
<body>
<h1>Help</h1>
<p>Stand-in for the sample site: see <a href="bench/page.html">a page</a>.</p>
</body>
</html>
"""


def make_small(root, sample, rng, words):
    shutil.rmtree(root, ignore_errors=True)
    if sample and os.path.isdir(sample):
        shutil.copytree(sample, root)
    else:
        write(os.path.join(root, "index.html"), STAND_IN_INDEX.encode())
    write(os.path.join(root, "bench", "style.css"), style_sheet(rng, words, 4096))
    write(os.path.join(root, "bench", "page.html"),
          html_page(rng, words, "A page of the benchmark", 4096, "style.css"))
    write(os.path.join(root, "bench", "big.css"), style_sheet(rng, words, 65536))
    write(os.path.join(root, "bench", "big.html"),
          html_page(rng, words, "A long page of the benchmark", 65536, "style.css"))


def large_files(seed, total_bytes):
    rng = random.Random(seed)
    words = vocabulary(rng)
    files = {"style.css": style_sheet(rng, words, 4096)}
    page = 0
    size = 0
    index_links = []
    while size < total_bytes:
        name = f"docs/page-{page:04d}.html"
        data = html_page(rng, words, f"Page {page}", rng.randint(4000, 24000), "../style.css")
        files[name] = data
        index_links.append(f"<li><a href=\"{name}\">Page {page}</a></li>")
        size += len(data)
        page += 1
    files["index.html"] = ("<!DOCTYPE html>\n<html>\n<head>\n<title>Large site</title>\n"
                           "</head>\n<body>\n<ul>\n" + "\n".join(index_links) +
                           "\n</ul>\n</body>\n</html>\n").encode()
    return files


def archive_of(files):
    """The content archive as the packer writes it (for an estimate of the payload size)."""
    out = [struct.pack(">Q", len(files))]
    for path, data in sorted(files.items()):
        out.append(struct.pack(">Q", len(path)))
        out.append(path.encode())
        out.append(struct.pack(">Q", len(data)))
        out.append(data)
    return b"".join(out)


def estimated_payload(files):
    return len(zlib.compress(archive_of(files), 9))


def make_large(root, seed, total_bytes):
    shutil.rmtree(root, ignore_errors=True)
    files = large_files(seed, total_bytes)
    for path, data in files.items():
        write(os.path.join(root, path), data)
    return files


def sized_for(aim, seed, start_bytes):
    """Finds the raw size whose estimated payload is close to `aim`."""
    raw = start_bytes
    for _ in range(6):
        payload = estimated_payload(large_files(seed, raw))
        if abs(payload - aim) < 5_000:
            break
        raw = int(raw * aim / payload)
    return raw


def payload_length(executable):
    with open(executable, "rb") as f:
        image = f.read()
    at = image.find(MAGIC)
    if at < 0:
        raise SystemExit(f"{executable}: no content block")
    return int(image[at + 4:at + 4 + LENGTH_DIGITS])


def pack(packer, viewer, site, output):
    subprocess.run([packer, viewer, site, output], check=True)
    return payload_length(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="folder for the sites and the packed viewers")
    parser.add_argument("--sample", default="examples/site")
    parser.add_argument("--viewer", help="built viewer to pack")
    parser.add_argument("--packer", help="pack-help-site")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    words = vocabulary(rng)
    small = os.path.join(args.out, "small")
    large = os.path.join(args.out, "large")
    make_small(small, args.sample, rng, words)

    raw = sized_for(PAYLOAD_AIM, args.seed + 1, 2_500_000)
    files = make_large(large, args.seed + 1, raw)
    inflated = len(archive_of(files))
    payload = estimated_payload(files)
    if args.viewer and args.packer:
        pack(args.packer, args.viewer, small, os.path.join(args.out, "help-viewer-small"))
        large_exe = os.path.join(args.out, "help-viewer-large")
        for _ in range(5):
            payload = pack(args.packer, args.viewer, large, large_exe)
            if PAYLOAD_MIN <= payload < PAYLOAD_MAX - 2_000:
                break
            # The packer compresses differently from the estimate: aim again from its figure.
            raw = int(raw * PAYLOAD_AIM / payload)
            files = make_large(large, args.seed + 1, raw)
            inflated = len(archive_of(files))
        else:
            raise SystemExit(f"large site: payload {payload} bytes, outside "
                             f"{PAYLOAD_MIN}..{PAYLOAD_MAX}")
    print(f"large site: {len(files)} files, {sum(map(len, files.values()))} bytes of files, "
          f"archive about {inflated} bytes, payload {payload} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
