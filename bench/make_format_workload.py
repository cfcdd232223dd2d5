#!/usr/bin/env python3
"""Writes the LHA and ARJ workloads of the purgex clean benchmarks from a
fixed seed: the same 2,000 members packed once by each format's own tool.

  make_format_workload.py DIR SEED

  DIR/SRC/          the 2,000 member files (8.3 names, fixed times)
  DIR/ORDER.TXT     their names in the order they are packed
  DIR/BIG.LZH       jlha -ao5 of those files
  DIR/BIG.ARJ       arj a -m1 of those files
  DIR/ADS/          the fingerprint ad, for purgex db add
  DIR/NAMES.LST     the name list
  DIR/KEYWORDS.TXT  the KEYWORDS lines of the configuration
  DIR/EXPECTED.TXT  members and planted ads

The members: 1,750 of 2-60 KB and 97 of 100-300 KB of random
(incompressible) bytes, 150 text members of 0.3-6 KB, and 3 planted ads: one
whose fingerprint goes into the database, one holding every keyword of a
KEYWORDS set, one under 20 bytes whose name is on the name list.
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clean_workload import KEYWORD_SETS, keyword_ad, text  # noqa: E402

WHEN = 1717243200  # 2024-06-01 12:00 UTC


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    src = os.path.join(out, "SRC")
    ads_dir = os.path.join(out, "ADS")
    os.makedirs(src, exist_ok=True)
    os.makedirs(ads_dir, exist_ok=True)

    members = []
    for i in range(1750):
        members.append(("D%04d.BIN" % i, rng.randbytes(rng.randint(2_000, 60_000))))
    for i in range(97):
        members.append(("L%03d.BIN" % i, rng.randbytes(rng.randint(100_000, 300_000))))
    for i in range(150):
        members.append(("T%03d.TXT" % i, text(rng, rng.randint(300, 6000))))
    rng.shuffle(members)

    names = ["ADV%04d.NFO" % i for i in range(200)]
    fingerprint = text(rng, rng.randint(5200, 30000))  # above the keyword band
    ads = [(rng.choice(names), text(rng, rng.randint(5, 19))),
           ("BBSINFO.TXT", fingerprint),
           ("CALLUS.TXT", keyword_ad(rng, 0, rng.randint(300, 5000)))]
    for ad in ads:
        members.insert(rng.randint(0, len(members)), ad)
    with open(os.path.join(ads_dir, "AD00001.TXT"), "wb") as f:
        f.write(fingerprint)

    for name, data in members:
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (WHEN, WHEN))
    order = os.path.join(out, "ORDER.TXT")
    with open(order, "w") as f:
        f.write("".join(name + "\n" for name, _ in members))

    lzh, arj = os.path.join(out, "BIG.LZH"), os.path.join(out, "BIG.ARJ")
    for path in (lzh, arj):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run(["jlha", "-ao5", lzh] + [name for name, _ in members], cwd=src, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["arj", "a", "-m1", "-y", arj, "!" + order], cwd=src, check=True, stdout=subprocess.DEVNULL)

    with open(os.path.join(out, "NAMES.LST"), "w") as f:
        f.write("".join(name + "\n" for name in names))
    with open(os.path.join(out, "KEYWORDS.TXT"), "w") as f:
        f.write("".join("KEYWORDS " + ",".join(s) + "\n" for s in KEYWORD_SETS))
    with open(os.path.join(out, "EXPECTED.TXT"), "w") as f:
        f.write("members %d\nads %d\nplanted %s\n" % (len(members), len(ads), " ".join(n for n, _ in ads)))


if __name__ == "__main__":
    main()
