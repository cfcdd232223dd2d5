#!/usr/bin/env python3
"""Prints the benchmark tables (Markdown) from the results that bench/run
collected: hyperfine JSON per measurement, Google Benchmark JSON for the
kernels, peak resident sizes and the checks. With --plot PNG it draws the
growth curves with gnuplot instead."""
import json
import os
import statistics
import subprocess
import sys


def load(out, name):
    with open(os.path.join(out, name + ".json")) as f:
        return json.load(f)["results"]


def merge_rounds(out, name, commands):
    """Writes <name>.json from the rounds <name>.<k>.json: per command, in
    the given order, the times of every round with their median, min and max."""
    times = {command: [] for command in commands}
    k = 1
    while os.path.exists(os.path.join(out, "%s.%d.json" % (name, k))):
        for r in load(out, "%s.%d" % (name, k)):
            times[r["command"]] += r["times"]
        k += 1
    results = [{"command": c, "times": t, "median": statistics.median(t), "min": min(t), "max": max(t)}
               for c, t in times.items()]
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump({"results": results}, f)


def lines(out, name):
    with open(os.path.join(out, name)) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def ms(seconds):
    return seconds * 1000.0


def verdict(ok):
    return "met" if ok else "**MISSED**"


def targets_table(title, targets):
    """The table of (name, measured, met) targets under title."""
    text = [title, "", "| target | measured | result |", "|---|---:|---|"]
    return text + ["| %s | %s | %s |" % (name, value, verdict(ok)) for name, value, ok in targets]


def timing_table(rows, base_index=0):
    """rows: (label, hyperfine result); ratio against rows[base_index]."""
    base = rows[base_index][1]["median"]
    text = ["| run | median ms | min ms | max ms | ratio |", "|---|---:|---:|---:|---:|"]
    for label, r in rows:
        text.append("| %s | %.1f | %.1f | %.1f | %.2f |" % (label, ms(r["median"]), ms(r["min"]), ms(r["max"]),
                                                          r["median"] / base))
    return text


def curve_table(title, unit, points, results, per_file=None):
    text = ["| %s | median ms | min ms | max ms | vs first |" % unit, "|---:|---:|---:|---:|---:|"]
    if per_file:
        text = ["| %s | median ms | min ms | max ms | vs first | us per file |" % unit, "|---:|---:|---:|---:|---:|---:|"]
    base = results[0]["median"]
    for point, r in zip(points, results):
        row = "| %s | %.1f | %.1f | %.1f | %.2f |" % (f"{point:,}", ms(r["median"]), ms(r["min"]), ms(r["max"]),
                                                    r["median"] / base)
        if per_file:
            row += " %.1f |" % (r["median"] * 1e6 / point)
        text.append(row)
    return ["**%s**" % title, ""] + text + [""]


def micros(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


def kernels(out):
    with open(os.path.join(out, "kernels.json")) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
    return medians, data.get("context", {})


def main():
    if sys.argv[1] == "--merge":
        return merge_rounds(sys.argv[2], sys.argv[3], sys.argv[4:])
    sections = {"--clean": clean_section, "--formats": formats_section}
    if sys.argv[1] in sections:
        targets = []
        text = sections[sys.argv[1]](sys.argv[2], targets)
        print("\n".join(text + targets_table("**Targets**", targets)))
        return None
    out = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "--plot":
        return plot(out, sys.argv[3])
    meta = dict(line.split(" ", 1) for line in lines(out, "meta.txt"))
    targets = []
    text = ["Machine: %s cores (nproc), %s; %s. Repetitions: %s per 10,000-file measurement, two at a time in "
            "rounds that reverse the order of the commands in every other round (one warm-up run each); 5 for the "
            "100,000-file point and the exchange-sort reference; page cache warm." %
            (meta["nproc"], meta["cpu"], meta["date"], meta["runs"]), ""]

    text += ["Scan check (10,000 files): " + "; ".join(lines(out, "check.txt")), ""]

    scan = load(out, "scan")
    text += ["### 1. Scan of one directory (10,000 files, 32,767 records, 100 sets, 2,000 names, -L)", ""]
    text += timing_table([("purgex-os2 scan", scan[0]), ("I/O floor (bench/io_floor)", scan[1]),
                          ("rhash --crc32 (files below 65536 bytes)", scan[2])], base_index=1)
    text.append("")
    floor_ratio = scan[0]["median"] / scan[1]["median"]
    rhash_ratio = scan[0]["median"] / scan[2]["median"]
    targets.append(("Scan at most 1.3 x the I/O floor", "%.2f x" % floor_ratio, floor_ratio <= 1.3))
    targets.append(("Scan at most 1.25 x the I/O floor", "%.2f x" % floor_ratio, floor_ratio <= 1.25))
    targets.append(("Scan faster than rhash --crc32", "%.2f x rhash" % rhash_ratio, rhash_ratio < 1.0))

    text += ["### 2. Growth (scan of 10,000 files unless the files vary)", ""]
    db = load(out, "growth_db")
    db_ad_sizes = load(out, "growth_db_ad_sizes")
    sets = load(out, "growth_sets")
    names = load(out, "growth_names")
    files = load(out, "growth_files")
    text += curve_table("Database records of random sizes (100 sets, 2,000 names)", "records", [0, 1000, 32767], db)
    text += ["A file of a size that no record has is not fingerprinted, so this curve also counts the reads: "
             "at 32,767 records of random sizes about 39% of all sizes occur.", ""]
    text += curve_table("Database records of the planted ads' sizes (the same files fingerprinted at 1,000 "
                        "and 32,767 records)", "records", [0, 1000, 32767], db_ad_sizes)
    text += ["With no record the 200 database ads are not found, so the 0 point lists 200 ads fewer; "
             "from 1,000 records on the scans find the same ads and read the same files.", ""]
    text += curve_table("Keyword sets (32,767 records, 2,000 names)", "sets", [0, 10, 100], sets)
    text += curve_table("Name-list names (32,767 records, 100 sets)", "names", [0, 200, 2000], names)
    text += curve_table("Files (32,767 records, 100 sets, 2,000 names)", "files", [1000, 10000, 100000], files,
                        per_file=True)
    db_ratio = db_ad_sizes[2]["median"] / db_ad_sizes[1]["median"]
    name_ratio = names[2]["median"] / names[0]["median"]
    file_ratio = files[2]["median"] / files[1]["median"]
    targets.append(("Flat in database records (32,767 vs 1,000 records of the ads' sizes within 10%)", "%.2f x" % db_ratio, db_ratio <= 1.10))
    targets.append(("Flat in name-list size (2,000 vs 0 within 10%)", "%.2f x" % name_ratio, name_ratio <= 1.10))
    # Linear: the time per file does not grow (within 25%) from 10,000 to
    # 100,000 files; the scan check above shows that every file was seen.
    targets.append(("Linear in files (100,000 vs 10,000 files: at most 12.5 x)", "%.2f x" % file_ratio,
                    file_ratio <= 12.5))

    text += ["### 3. Maintenance (whole runs)", ""]
    merge = load(out, "merge")
    add = load(out, "add")
    merge_fast = load(out, "merge_fast")[0]
    add_fast = load(out, "add_fast")[0]
    text += ["| run | median ms | min ms | max ms | reference / purgex |", "|---|---:|---:|---:|---:|"]
    for label, ours, fast, ref in (("merge 16,384 + 16,384 (one shared) = 32,767 written", merge[0], merge_fast, merge[1]),
                                   ("add 1 to 32,766 = 32,767 sorted", add[0], add_fast, add[1])):
        text.append("| purgex-os2 %s (30 runs) | %.2f | %.2f | %.2f | %.0f |" %
                    (label, ms(fast["median"]), ms(fast["min"]), ms(fast["max"]), ref["median"] / fast["median"]))
        text.append("| exchange-sort reference, same files | %.1f | %.1f | %.1f | |" %
                    (ms(ref["median"]), ms(ref["min"]), ms(ref["max"])))
    usage_run = load(out, "usage")[0]
    text.append("| purgex-os2 usage run (process start and exit only, 30 runs) | %.2f | %.2f | %.2f | |" %
                (ms(usage_run["median"]), ms(usage_run["min"]), ms(usage_run["max"])))
    text += ["", "Checks: " + "; ".join(lines(out, "maint_check.txt")), ""]
    for label, fast, ref in (("Merge", merge_fast, merge[1]), ("Add", add_fast, add[1])):
        targets.append(("%s of 32,767 records under 20 ms" % label, "%.2f ms" % ms(fast["median"]),
                        ms(fast["median"]) < 20.0))
        ratio = ref["median"] / fast["median"]
        targets.append(("%s at least 100 x faster than the exchange sort" % label, "%.0f x" % ratio, ratio >= 100))

    text += ["### 4. Kernels (Google Benchmark, median of 5 repetitions)", ""]
    k, context = kernels(out)
    text += ["| kernel | time per call (us) | throughput (MB/s) | ratio |", "|---|---:|---:|---:|"]

    def row(name, base=None):
        b = k[name]
        ratio = "" if base is None else "%.2f" % (b["bytes_per_second"] / k[base]["bytes_per_second"])
        return "| %s | %.2f | %.2f | %s |" % (name, micros(b), b["bytes_per_second"] / 1e6, ratio)

    text.append(row("BM_Crc32Bytewise"))
    text.append(row("BM_Crc32Update", "BM_Crc32Bytewise"))
    text.append(row("BM_KeywordMatchProgramReference"))
    text.append(row("BM_KeywordMatchProgram", "BM_KeywordMatchProgramReference"))
    text.append(row("BM_KeywordMatchTextReference"))
    text.append(row("BM_KeywordMatchText", "BM_KeywordMatchTextReference"))
    build = k["BM_KeywordIndexBuild"]
    text.append("| BM_KeywordIndexBuild (once per scan) | %.2f | | |" % micros(build))
    text.append("")
    crc_ratio = k["BM_Crc32Update"]["bytes_per_second"] / k["BM_Crc32Bytewise"]["bytes_per_second"]
    targets.append(("CRC-32 at least 6 x the byte-wise loop (64 KB)", "%.2f x" % crc_ratio, crc_ratio >= 6.0))

    text += ["### Memory (maximum resident set size, /usr/bin/time -v, median of 3)", ""]
    peaks = {}
    for line in lines(out, "memory.txt"):
        label, kb = line.split()
        peaks.setdefault(label, []).append(int(kb))
    usage = statistics.median(peaks["usage"])
    text += ["| run | peak KB | above usage run |", "|---|---:|---:|"]
    for label, name in (("usage", "usage run (no argument)"),
                        ("scan_empty", "scan of an empty directory, same configuration"),
                        ("scan10k", "scan, 10,000 files"),
                        ("scan100k", "scan, 100,000 files")):
        value = statistics.median(peaks[label])
        text.append("| %s | %d | %+d KB |" % (name, value, value - usage))
    text += ["", "The target is judged on the scan of section 1. Beyond its 10,000 files the listing keeps "
             "8 bytes per file (the key that makes it take each file of its start once).", ""]
    full = statistics.median(peaks["scan10k"])
    targets.append(("Scan peak RSS at most 1 MB above the usage run (the 10,000-file scan)", "%+d KB" % (full - usage),
                    full - usage <= 1024))

    if os.path.exists(os.path.join(out, "native_scan.json")):
        text += native_section(out, peaks, targets)
    if os.path.exists(os.path.join(out, "clean_rewrite.json")):
        text += clean_section(out, targets)
    if os.path.exists(os.path.join(out, "formats_rewrite_arj.json")):
        text += formats_section(out, targets)
    if os.path.exists(os.path.join(out, "discover.json")):
        text += discover_section(out, targets)

    print("\n".join(text + targets_table("### Targets", targets)))


def native_section(out, peaks, targets):
    """The tables of purgex: its scan beside the I/O floor, db add beside
    1,000 runs of purgex-os2 -F, and its peak resident size."""
    text = ["### 5. purgex (the native program)", ""]
    text += ["Check: " + "; ".join(lines(out, "native_check.txt")), ""]
    scan = load(out, "native_scan")
    text += ["**Scan of 10,000 files (32,767 records, 100 sets, 2,000 names, --list)**", ""]
    text += timing_table([("purgex scan", scan[0]), ("I/O floor (bench/io_floor)", scan[1]),
                          ("purgex-os2 scan, same files (-L)", scan[2])], base_index=1)
    text.append("")
    floor_ratio = scan[0]["median"] / scan[1]["median"]
    targets.append(("purgex scan at most 1.15 x the I/O floor", "%.2f x" % floor_ratio, floor_ratio <= 1.15))

    add = load(out, "native_add")
    text += ["**db add of 1,000 ad files into an empty master**", ""]
    text += ["| run | median ms | min ms | max ms | ratio |", "|---|---:|---:|---:|---:|"]
    for label, r in (("purgex db add, one call", add[0]), ("purgex-os2 -F, 1,000 runs", add[1])):
        text.append("| %s | %.1f | %.1f | %.1f | %.1f |" % (label, ms(r["median"]), ms(r["min"]), ms(r["max"]),
                                                          r["median"] / add[0]["median"]))
    text += ["", "Check: " + "; ".join(lines(out, "native_add_check.txt")), ""]
    add_ratio = add[1]["median"] / add[0]["median"]
    targets.append(("purgex db add of 1,000 files at least 50 x faster than 1,000 runs of -F", "%.0f x" % add_ratio,
                    add_ratio >= 50))

    loaded_kb = int(lines(out, "native_loaded.txt")[0]) / 1024.0
    usage = statistics.median(peaks["native_usage"])
    text += ["**Peak resident size (/usr/bin/time -v, median of 3)**", ""]
    text += ["| run | peak KB | above usage run |", "|---|---:|---:|"]
    for label, name in (("native_usage", "purgex --version"),
                        ("native_scan_empty", "purgex scan of an empty directory, same configuration"),
                        ("native_scan10k", "purgex scan, 10,000 files")):
        value = statistics.median(peaks[label])
        text.append("| %s | %d | %+d KB |" % (name, value, value - usage))
    full = statistics.median(peaks["native_scan10k"]) - usage
    text += ["", "Loaded: the database, the name list and the KEYWORDS lines, %.0f KB as files; the allowance is "
             "that plus 1,024 KB above the usage run (the process and its shared libraries)." % loaded_kb, ""]
    targets.append(("purgex scan peak RSS at most the loaded files + 1 MB above its usage run",
                    "%+d KB (allowance %.0f KB)" % (full, loaded_kb + 1024), full <= loaded_kb + 1024))
    return text


def clean_section(out, targets):
    """The tables of purgex clean: a dry run beside unzip -l, a rewrite beside
    cp + sync, 400 archives with -j 8 beside -j 1, the peak resident sizes."""
    meta = dict(line.split(" ", 1) for line in lines(out, "clean_meta.txt"))
    text = ["### 6. purgex clean", "",
            "Machine: %s cores (nproc), %s, workload on %s; %s. Page cache warm; each rewrite on a fresh copy "
            "already on disk." % (meta["nproc"], meta["cpu"], meta["fs"], meta["date"]), ""]
    text += ["Check: " + "; ".join(lines(out, "clean_check.txt")), ""]

    test = load(out, "clean_test")
    text += ["**Dry run of the 2,000-member archive, every member tested (clean -n), beside unzip -tqq**", ""]
    text += timing_table([("purgex clean -n -j 1", test[0]), ("purgex clean -n", test[1]), ("unzip -tqq", test[2])],
                         base_index=2)
    text.append("")
    ratio = test[0]["median"] / test[2]["median"]
    targets.append(("clean -n -j 1 at most 1.0 x unzip -tqq (2,000 members)", "%.2f x" % ratio, ratio <= 1.0))
    speed = test[2]["median"] / test[1]["median"]
    targets.append(("clean -n at least 2 x faster than unzip -tqq (2,000 members)", "%.2f x" % speed,
                    speed >= 2.0 and int(meta["nproc"]) >= 4))

    dry = load(out, "clean_dry")
    text += ["**Dry run of the 2,000-member archive by its headers (clean -n --quick) beside unzip -l**", ""]
    text += timing_table([("purgex clean -n --quick", dry[0]), ("unzip -l", dry[1])], base_index=1)
    text.append("")
    ratio = dry[0]["median"] / dry[1]["median"]
    targets.append(("clean -n --quick at most 2 x unzip -l (2,000 members)", "%.2f x" % ratio, ratio <= 2.0))

    rewrite = load(out, "clean_rewrite")
    text += ["**Cleaning rewrite of that archive beside cp + sync of the same file**", ""]
    text += timing_table([("purgex clean (rewrite, 10 ads removed)", rewrite[0]),
                          ("cp + sync of the copy", rewrite[1]),
                          ("cp + sync of the copy + mv over the original", rewrite[2]),
                          ("unzip -tqq, then cp + sync + mv", rewrite[3])], base_index=1)
    text.append("")
    ratio = rewrite[0]["median"] / rewrite[1]["median"]
    targets.append(("cleaning rewrite at most 1.5 x cp + sync", "%.2f x" % ratio, ratio <= 1.5))
    ratio = rewrite[0]["median"] / rewrite[3]["median"]
    targets.append(("cleaning rewrite, test included, at most 1.0 x unzip -tqq + cp + sync + mv", "%.2f x" % ratio,
                    ratio <= 1.0))
    ratio_mv = rewrite[0]["median"] / rewrite[2]["median"]
    text += ["Against cp + sync + mv (which also frees the old file, as the rename over the original does): "
             "%.2f x." % ratio_mv, ""]

    jobs = load(out, "clean_jobs")
    jobs_dry = load(out, "clean_jobs_dry")
    text += ["**400 archives (-r), -j 8 beside -j 1**", ""]
    text += ["| run | median ms | min ms | max ms | -j 1 / -j 8 |", "|---|---:|---:|---:|---:|"]
    for label, pair in (("rewrites", jobs), ("dry runs (-n)", jobs_dry)):
        for k, r in enumerate(pair):
            speed = "%.2f" % (pair[0]["median"] / pair[1]["median"]) if k == 1 else ""
            text.append("| %s, -j %s | %.1f | %.1f | %.1f | %s |" % (label, "1" if k == 0 else "8", ms(r["median"]),
                                                                   ms(r["min"]), ms(r["max"]), speed))
    text.append("")
    speed = jobs[0]["median"] / jobs[1]["median"]
    targets.append(("-r -j 8 over 400 archives at least 1.5 x faster than -j 1 (rewrites)", "%.2f x" % speed,
                    speed >= 1.5 and int(meta["nproc"]) >= 4))

    peaks = {}
    for line in lines(out, "clean_memory.txt"):
        label, kb = line.split()
        peaks.setdefault(label, []).append(int(kb))
    text += ["**Peak resident size (/usr/bin/time -v, median of 3)**", ""]
    text += ["| run | peak KB |", "|---|---:|"]
    for label, name in (("clean_usage", "purgex --version"),
                        ("clean_dry_big", "clean -n, 2,000-member archive"),
                        ("clean_rewrite_big", "clean (rewrite), 2,000-member archive"),
                        ("clean_many_j8", "clean -r -j 8, 400 archives"),
                        ("clean_dry_hostile", "clean -n, 65,535 members with 200-byte names")):
        text.append("| %s | %d |" % (name, statistics.median(peaks[label])))
    text.append("")
    big = max(statistics.median(peaks["clean_dry_big"]), statistics.median(peaks["clean_rewrite_big"]))
    targets.append(("clean peak RSS at most 16 MB on the 2,000-member archive", "%d KB" % big, big <= 16 * 1024))
    hostile = statistics.median(peaks["clean_dry_hostile"])
    targets.append(("clean -n peak RSS at most 64 MB on 65,535 members with long names", "%d KB" % hostile,
                    hostile <= 64 * 1024))
    return text


def formats_section(out, targets):
    """The tables of purgex clean on LHA and ARJ: a dry run beside the format
    tool's own listing, a rewrite beside cp + sync of the same file."""
    meta = dict(line.split(" ", 1) for line in lines(out, "formats_meta.txt"))
    text = ["### 6b. purgex clean of LHA and ARJ archives", "",
            "Machine: %s cores (nproc), %s, workload on %s; %s; %s. Page cache warm; each rewrite on a fresh copy "
            "already on disk." % (meta["nproc"], meta["cpu"], meta["fs"], meta["date"], meta["tools"]), ""]
    text += ["Check: " + "; ".join(lines(out, "formats_check.txt")), ""]
    for key, label, lister, tester in (("lzh", "LHA (jlha -ao5)", "lhasa l", "lhasa t"),
                                       ("arj", "ARJ (arj a -m1)", "arj l", "arj t")):
        test = load(out, "formats_test_" + key)
        text += ["**%s, 2,000 members: every member tested (clean -n) beside %s**" % (label, tester), ""]
        text += timing_table([("purgex clean -n -j 1", test[0]), ("purgex clean -n", test[1]), (tester, test[2])],
                             base_index=2)
        text.append("")
        ratio = test[0]["median"] / test[2]["median"]
        targets.append(("%s: clean -n -j 1 at most 1.0 x %s" % (label, tester), "%.2f x" % ratio, ratio <= 1.0))
        dry = load(out, "formats_dry_" + key)
        text += ["**%s, 2,000 members: by the headers (clean -n --quick) beside %s**" % (label, lister), ""]
        text += timing_table([("purgex clean -n --quick", dry[0]), (lister, dry[1])], base_index=1)
        text.append("")
        ratio = dry[0]["median"] / dry[1]["median"]
        targets.append(("%s: clean -n --quick at most 2 x %s" % (label, lister), "%.2f x" % ratio, ratio <= 2.0))
        rewrite = load(out, "formats_rewrite_" + key)
        text += ["**%s: cleaning rewrite beside cp + sync of the same file**" % label, ""]
        text += timing_table([("purgex clean (rewrite, 3 ads removed)", rewrite[0]),
                              ("cp + sync of the copy", rewrite[1]),
                              ("cp + sync of the copy + mv over the original", rewrite[2]),
                              ("%s, then cp + sync + mv" % tester, rewrite[3])], base_index=1)
        text.append("")
        ratio = rewrite[0]["median"] / rewrite[1]["median"]
        targets.append(("%s: cleaning rewrite at most 1.5 x cp + sync" % label, "%.2f x" % ratio, ratio <= 1.5))
        ratio = rewrite[0]["median"] / rewrite[3]["median"]
        targets.append(("%s: cleaning rewrite, test included, at most 1.0 x %s + cp + sync + mv" % (label, tester),
                        "%.2f x" % ratio, ratio <= 1.0))
        text += ["Against cp + sync + mv (which also frees the old file, as the rename over the original does): "
                 "%.2f x." % (rewrite[0]["median"] / rewrite[2]["median"]), ""]
    return text

def discover_section(out, targets):
    """The table of db discover: 10,000 small ZIPs read with -j 1, 4 and 8
    beside the floor of reading each file's last 64 KB."""
    text = ["### 7. purgex db discover (10,000 small ZIPs)", ""]
    text += ["Check: " + "; ".join(lines(out, "discover_check.txt")), ""]
    runs = load(out, "discover")
    text += timing_table([("purgex db discover -j 1", runs[0]), ("purgex db discover -j 4", runs[1]),
                          ("purgex db discover -j 8", runs[2]),
                          ("floor: each file's last 64 KB read (bench/tail_floor)", runs[3])], base_index=3)
    text.append("")
    one, four, eight = (runs[i]["median"] for i in range(3))
    text += ["Speed-up over -j 1: %.2f x with -j 4, %.2f x with -j 8." % (one / four, one / eight), ""]
    floor_ratio = one / runs[3]["median"]
    targets.append(("purgex db discover -j 1 at most 3 x the floor of reading the last 64 KB", "%.2f x" % floor_ratio,
                    floor_ratio <= 3.0))
    targets.append(("purgex db discover scales: -j 4 at least 2 x faster than -j 1", "%.2f x" % (one / four),
                    one / four >= 2.0))
    targets.append(("purgex db discover scales: -j 8 faster than -j 4", "%.2f x" % (four / eight), eight < four))
    return text


def plot(out, png):
    series = (("growth_db_ad_sizes", "records", [0, 1000, 32767]), ("growth_sets", "sets", [0, 10, 100]),
              ("growth_names", "names", [0, 200, 2000]), ("growth_files", "files", [1000, 10000, 100000]))
    script = ["set terminal png size 1200,800", "set output '%s'" % png, "set multiplot layout 2,2",
              "set ylabel 'median ms'", "set yrange [0:*]", "unset key"]
    for name, label, points in series:
        results = load(out, name)
        data = os.path.join(out, name + ".dat")
        with open(data, "w") as f:
            for point, r in zip(points, results):
                f.write("%d %f %f %f\n" % (point, ms(r["median"]), ms(r["min"]), ms(r["max"])))
        script += ["set xlabel '%s'" % label, "set title 'scan time vs %s'" % label,
                   "plot '%s' using 1:2:3:4 with yerrorlines" % data]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


if __name__ == "__main__":
    main()
