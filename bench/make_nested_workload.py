#!/usr/bin/env python3
"""Writes the workload of the nested purgex clean benchmark from a fixed
seed, so that every run measures the same bytes.

  make_nested_workload.py DIR SEED

  DIR/STORED.ZIP    an upload of two members: README.TXT, and INNER.ZIP
                    stored (as archivers keep data that does not shrink), a
                    ZIP of about 50 MB: 44 members of 1 MiB of random
                    (incompressible) bytes, stored, 10 text members of
                    1 MiB, deflated, and one keyword ad (AD.TXT)
  DIR/DEFLATED.ZIP  the same upload with INNER.ZIP deflated
  DIR/ADS.DB        a database of no records
  DIR/KEYWORDS.TXT  the KEYWORDS line of the configuration
"""
import io
import os
import random
import sys
import zipfile

WHEN = (2024, 6, 1, 12, 0, 0)
KEYWORDS = ["alpha", "beta", "gamma", "delta", "omega"]


def info(name, method):
    i = zipfile.ZipInfo(name, WHEN)
    i.compress_type = method
    return i


def text(rng, size):
    """Lower-case filler words in lines of about 70 characters, CR LF."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(500)]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(10)) + "\r\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def inner_zip(rng):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        for i in range(44):
            z.writestr(info("DATA%02d.BIN" % i, zipfile.ZIP_STORED), rng.randbytes(1 << 20))
            if i % 4 == 0:
                z.writestr(info("TEXT%02d.TXT" % i, zipfile.ZIP_DEFLATED), text(rng, 1 << 20))
        z.writestr(info("AD.TXT", zipfile.ZIP_DEFLATED), (" ".join(KEYWORDS) + " visit our board ").encode() * 8)
    return data.getvalue()


def upload(path, inner, method):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(info("README.TXT", zipfile.ZIP_DEFLATED), b"read me\r\n" * 100)
        z.writestr(info("INNER.ZIP", method), inner)


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    inner = inner_zip(rng)
    upload(os.path.join(out, "STORED.ZIP"), inner, zipfile.ZIP_STORED)
    upload(os.path.join(out, "DEFLATED.ZIP"), inner, zipfile.ZIP_DEFLATED)
    with open(os.path.join(out, "ADS.DB"), "wb") as f:
        f.write(b"AD02\0\0")
    with open(os.path.join(out, "KEYWORDS.TXT"), "w") as f:
        f.write("KEYWORDS " + ",".join(KEYWORDS) + "\n")


if __name__ == "__main__":
    main()
