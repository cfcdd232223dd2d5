#!/usr/bin/env python3
"""Writes the ARC workload of the purgex clean benchmarks from a fixed seed:
2,000 members packed by Debian's arc (5.21).

  make_arc_workload.py DIR SEED

  DIR/SRC/          the 2,000 member files (8.3 names, fixed times)
  DIR/BIG.ARC       arc a of those files (random members stored, text crunched)
  DIR/ADS/          the fingerprint ad, for purgex db add
  DIR/NAMES.LST     the name list
  DIR/KEYWORDS.TXT  the KEYWORDS lines of the configuration
  DIR/EXPECTED.TXT  members and planted ads

The members: 1,800 of 2-40 KB and 47 of 100-300 KB of random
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

    members = [("D%04d.BIN" % i, rng.randbytes(rng.randint(2_000, 40_000))) for i in range(1800)]
    members += [("L%03d.BIN" % i, rng.randbytes(rng.randint(100_000, 300_000))) for i in range(47)]
    members += [("T%03d.TXT" % i, text(rng, rng.randint(300, 6000))) for i in range(150)]
    names = ["ADV%04d.NFO" % i for i in range(200)]
    fingerprint = text(rng, rng.randint(5200, 30000))  # above the keyword band
    ads = [(rng.choice(names), text(rng, rng.randint(5, 19))),
           ("BBSINFO.TXT", fingerprint),
           ("CALLUS.TXT", keyword_ad(rng, 0, rng.randint(300, 5000)))]
    members += ads
    with open(os.path.join(ads_dir, "AD00001.TXT"), "wb") as f:
        f.write(fingerprint)
    for name, data in members:
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (WHEN, WHEN))

    archive = os.path.join(out, "BIG.ARC")
    if os.path.exists(archive):
        os.remove(archive)
    # arc keeps its members sorted by name.
    subprocess.run(["arc", "a", archive] + sorted(name for name, _ in members), cwd=src, check=True,
                   stdout=subprocess.DEVNULL)

    with open(os.path.join(out, "NAMES.LST"), "w") as f:
        f.write("".join(name + "\n" for name in names))
    with open(os.path.join(out, "KEYWORDS.TXT"), "w") as f:
        f.write("".join("KEYWORDS " + ",".join(s) + "\n" for s in KEYWORD_SETS))
    with open(os.path.join(out, "EXPECTED.TXT"), "w") as f:
        f.write("members %d\nads %d\nplanted %s\n" % (len(members), len(ads), " ".join(n for n, _ in ads)))


if __name__ == "__main__":
    main()
