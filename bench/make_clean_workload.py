#!/usr/bin/env python3
"""Writes the workloads of the purgex clean benchmarks from a fixed seed, so
that every run measures the same bytes.

  make_clean_workload.py DIR SEED

  DIR/BIG.ZIP       2,000 members, about 380 MB: 1,790 large members of
                    random (incompressible) bytes, three in four stored and
                    one in four deflated; 200 small text members, deflated;
                    10 planted ads (4 by name, 3 by fingerprint, 3 by keywords)
  DIR/MANY/Annn.ZIP 400 smaller archives of 24 members (about 250 KB each),
                    each with 1 to 3 planted ads of the three kinds
  DIR/HOSTILE.ZIP   65,535 empty members whose names are 200 bytes long (a
                    central directory just under the reader's 16 MiB cap),
                    one of them a name-list ad
  DIR/ADS/          the fingerprint ads, for purgex db add
  DIR/NAMES.LST     the name list
  DIR/KEYWORDS.TXT  the KEYWORDS lines of the configuration
  DIR/EXPECTED.TXT  the planted ads per workload
"""
import os
import random
import sys
import zipfile

WHEN = (2024, 6, 1, 12, 0, 0)
WORDS = None


def words(rng):
    global WORDS
    if WORDS is None:
        letters = "abcdefghijklmnopqrstuvwxyz"
        WORDS = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(500)]
    return WORDS


def text(rng, size):
    """Lower-case filler words in lines of about 70 characters, CR LF."""
    out, line = [], 0
    vocabulary = words(rng)
    length = 0
    while length < size:
        word = rng.choice(vocabulary)
        out.append(word)
        length += len(word) + 1
        line += len(word) + 1
        if line > 70:
            out.append("\r\n")
            length += 1
            line = 0
        else:
            out.append(" ")
    return "".join(out).encode()[:size]


# Capitalised keywords never occur in the lower-case filler.
KEYWORD_SETS = [
    ["CALL", "NODES", "SYSOP", "BAUD", "MEGS"],
    ["DOWNLOAD", "RATIO", "WAREZ", "ONLINE", "FREE"],
]


def keyword_ad(rng, set_index, size):
    body = bytearray(text(rng, size))
    keywords = KEYWORD_SETS[set_index]
    slot = size // len(keywords)
    for k, word in enumerate(keywords):
        planted = (" " + word + " ").encode()
        at = k * slot + rng.randint(0, slot - len(planted))
        body[at:at + len(planted)] = planted
    return bytes(body)


def add(archive, name, data, deflated):
    info = zipfile.ZipInfo(name, WHEN)
    info.compress_type = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data, compresslevel=1)


class Planter:
    """The planted ads: short files named on the name list, fingerprint ads
    (recorded through DIR/ADS) and keyword ads."""

    def __init__(self, rng, out):
        self.rng, self.out = rng, out
        self.names = ["ADV%04d.NFO" % i for i in range(200)]
        self.fingerprints = 0
        os.makedirs(os.path.join(out, "ADS"), exist_ok=True)

    def name_ad(self):
        return self.rng.choice(self.names), text(self.rng, self.rng.randint(5, 19))

    def fingerprint_ad(self, label):
        # Above the keyword band: only the fingerprint finds it.
        data = text(self.rng, self.rng.randint(5200, 30000))
        self.fingerprints += 1
        with open(os.path.join(self.out, "ADS", "AD%05d.TXT" % self.fingerprints), "wb") as f:
            f.write(data)
        return "%s_info.txt" % label, data

    def keyword_ad(self, label):
        return "%s_bbs.txt" % label, keyword_ad(self.rng, self.rng.randrange(len(KEYWORD_SETS)),
                                               self.rng.randint(300, 5000))


def members_with_ads(rng, planter, plain, ads):
    """The plain members with the ads put in at random places."""
    members = list(plain)
    for ad in ads:
        members.insert(rng.randint(0, len(members)), ad)
    return members


def write_archive(path, members):
    with zipfile.ZipFile(path, "w", allowZip64=True) as archive:
        for name, data, deflated in members:
            add(archive, name, data, deflated)


def big(rng, planter, path):
    plain = []
    for i in range(1790):
        plain.append(("data/part%04d.bin" % i, rng.randbytes(rng.randint(150_000, 270_000)), i % 4 == 3))
    for i in range(200):
        plain.append(("docs/note%03d.txt" % i, text(rng, rng.randint(300, 5000)), True))
    ads = []
    for _ in range(4):
        name, data = planter.name_ad()
        ads.append(("extras/" + name, data, False))
    for k in range(3):
        name, data = planter.fingerprint_ad("big%d" % k)
        ads.append((name, data, True))
    for k in range(3):
        name, data = planter.keyword_ad("big%d" % k)
        ads.append((name, data, True))
    # Names taken from the list once per archive: a duplicate path is refused.
    seen, unique = set(), []
    for member in ads:
        if member[0] not in seen:
            seen.add(member[0])
            unique.append(member)
    write_archive(path, members_with_ads(rng, planter, plain, unique))
    return len(unique)


def many(rng, planter, directory):
    os.makedirs(directory, exist_ok=True)
    total = 0
    for n in range(400):
        plain = [("file%02d.bin" % i, rng.randbytes(rng.randint(4_000, 20_000)), i % 3 == 0) for i in range(22)]
        plain += [("readme.txt", text(rng, rng.randint(500, 3000)), True)]
        ads = []
        kinds = rng.sample(["name", "fingerprint", "keyword"], rng.randint(1, 3))
        for kind in kinds:
            if kind == "name":
                name, data = planter.name_ad()
                ads.append((name, data, False))
            elif kind == "fingerprint":
                ads.append(planter.fingerprint_ad("a%03d" % n) + (True,))
            else:
                ads.append(planter.keyword_ad("a%03d" % n) + (True,))
        # Up to 24 members: plain ones make up the rest.
        while len(plain) + len(ads) < 24:
            plain.append(("extra%02d.txt" % len(plain), text(rng, rng.randint(500, 3000)), True))
        write_archive(os.path.join(directory, "A%03d.ZIP" % n), members_with_ads(rng, planter, plain, ads))
        total += len(ads)
    return total


def hostile(rng, planter, path):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(65535):
            if i == 32767:
                name = "x/" + planter.names[0]
            else:
                stem = "h%05d/" % i
                name = stem + "n" * (200 - len(stem))
            add(archive, name, b"", False)
    return 1


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    planter = Planter(rng, out)
    expected = {"big": big(rng, planter, os.path.join(out, "BIG.ZIP")),
                "many": many(rng, planter, os.path.join(out, "MANY")),
                "hostile": hostile(rng, planter, os.path.join(out, "HOSTILE.ZIP"))}
    with open(os.path.join(out, "NAMES.LST"), "w") as f:
        f.write("".join(name + "\n" for name in planter.names))
    with open(os.path.join(out, "KEYWORDS.TXT"), "w") as f:
        f.write("".join("KEYWORDS " + ",".join(s) + "\n" for s in KEYWORD_SETS))
    with open(os.path.join(out, "EXPECTED.TXT"), "w") as f:
        f.write("".join("%s_ads %d\n" % item for item in expected.items()))


if __name__ == "__main__":
    main()
