#!/usr/bin/env python3
"""Turns kcc_bench's JSON into the side-by-side table: medians, ratios,
targets, met or missed; writes docs/bench/results.md and the thread-scaling
chart (gnuplot)."""
import json
import os
import subprocess
import sys

results, outdir = sys.argv[1], sys.argv[2]
data = json.load(open(results))
median = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    name = b.get("run_name", b["name"])
    median[name] = b

def value(name, metric):
    b = median[name]
    if metric == "time":
        return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[metric]

T = "/real_time/threads:"
# (measurement, ours, anchor, metric, comparison, target); time ratios are
# ours/anchor, rate ratios (items_per_second) too.
rows = [
    ("cached getValue, 1 thread vs QSettings::value", "BM_CachedGet_Handler" + T + "1", "BM_CachedGet_QSettings" + T + "1", "time", "<=", 0.5),
    ("cached getValue, 1 thread vs locked QHash", "BM_CachedGet_Handler" + T + "1", "BM_CachedGet_LockedQHash" + T + "1", "time", "<=", 2.5),
    ("cached getValue, 8 threads vs QSettings (rate)", "BM_CachedGet_Handler" + T + "8", "BM_CachedGet_QSettings" + T + "8", "items_per_second", ">=", 2.0),
    ("cached getValue vs KCCCacheGroup directly", "BM_CachedGet_Handler" + T + "1", "BM_CachedGet_CacheGroup", "time", "<=", 2.0),
    ("uncached getValue vs bare libmdbx read", "BM_UncachedGet_Handler", "BM_UncachedGet_BareMdbx", "time", "<=", 1.6),
    ("uncached getValue vs SQLite point select", "BM_UncachedGet_Handler", "BM_UncachedGet_Sqlite", "time", "<=", 0.2),
    ("KMdDb::getValue vs bare libmdbx read", "BM_UncachedGet_KMdDb", "BM_UncachedGet_BareMdbx", "time", "<=", 1.5),
    ("queued setValue vs QSettings::setValue", "BM_QueuedSet_Handler", "BM_QueuedSet_QSettings", "time", "<=", 0.7),
    ("queued setValue vs KCCCacheGroup directly", "BM_QueuedSet_Handler", "BM_QueuedSet_CacheGroup", "time", "<=", 2.0),
    ("flush of 10,000 vs bare libmdbx", "BM_Flush10k_KMdDb/iterations:20", "BM_Flush10k_BareMdbx/iterations:20", "time", "<=", 1.3),
    ("flush of 10,000 vs SQLite", "BM_Flush10k_KMdDb/iterations:20", "BM_Flush10k_Sqlite/iterations:20", "time", "<=", 0.5),
    ("flush of 10,000 vs QSettings::sync", "BM_Flush10k_KMdDb/iterations:20", "BM_Flush10k_QSettingsSync/iterations:10", "time", "<=", 0.3),
    ("flushWrite vs bare put+commit (rate)", "BM_FlushWrite_Handler/real_time", "BM_FlushWrite_BareMdbx/real_time", "items_per_second", ">=", 0.8),
    ("flushWrite vs KMdDb immediate write (rate)", "BM_FlushWrite_Handler/real_time", "BM_FlushWrite_KMdDbImmediate/real_time", "items_per_second", ">=", 0.8),
    ("start-up vs bare libmdbx open+commit", "BM_Startup_Handler/iterations:30", "BM_Startup_BareMdbx/iterations:30", "time", "<=", 6.0),
    ("memory per cached entry vs QHash", "BM_Memory_Handler/iterations:1", "BM_Memory_QHash/iterations:1", "bytes_per_entry", "<=", 1.3),
]

def fmt(v, metric):
    if metric == "time":
        if v >= 1e6:
            return "%.2f ms" % (v / 1e6)
        if v >= 1e3:
            return "%.1f us" % (v / 1e3)
        return "%.0f ns" % v
    if metric == "items_per_second":
        return "%.2fM/s" % (v / 1e6) if v >= 1e6 else "%.0fk/s" % (v / 1e3)
    return "%.0f B" % v

table = []
met = 0
for title, ours, anchor, metric, op, target in rows:
    if ours not in median or anchor not in median:
        table.append((title, "-", "-", "-", "%s %.2f" % (op, target), "not run"))
        continue
    o, a = value(ours, metric), value(anchor, metric)
    ratio = o / a if a else float("inf")
    ok = ratio <= target if op == "<=" else ratio >= target
    met += ok
    table.append((title, fmt(o, metric), fmt(a, metric), "%.2f" % ratio, "%s %.2f" % (op, target), "met" if ok else "missed"))

head = ("measurement", "ours", "anchor", "ratio", "target", "")
widths = [max(len(str(r[i])) for r in table + [head]) for i in range(6)]
line = lambda r: "  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r))
print(line(head))
for r in table:
    print(line(r))
print("%d of %d targets met" % (met, len(rows)))

os.makedirs(outdir, exist_ok=True)
with open(os.path.join(outdir, "results.md"), "w") as md:
    md.write("| " + " | ".join(head[:5]) + " | result |\n|" + "---|" * 6 + "\n")
    for r in table:
        md.write("| " + " | ".join(r) + " |\n")
    md.write("\n%d of %d targets met (medians of one run; ratios are ours / anchor).\n" % (met, len(rows)))
    ctx = data.get("context", {})
    md.write("\nMachine: %s CPUs at %s MHz, %s.\n" % (ctx.get("num_cpus"), ctx.get("mhz_per_cpu"), ctx.get("date")))
    md.write("\n![thread scaling](threads.png)\n")

series = {"handler (cached)": "BM_CachedGet_Handler", "QHash + QReadWriteLock": "BM_CachedGet_LockedQHash", "QSettings::value": "BM_CachedGet_QSettings"}
datafile = os.path.join(outdir, "threads.dat")
with open(datafile, "w") as f:
    f.write("threads " + " ".join('"%s"' % s for s in series) + "\n")
    for n in (1, 2, 4, 8):
        vals = []
        for base in series.values():
            k = base + T + str(n)
            vals.append("%.0f" % (median[k]["items_per_second"] if k in median else 0))
        f.write("%d %s\n" % (n, " ".join(vals)))
plot = """set terminal pngcairo size 800,480
set output '%s'
set title 'Cached reads: aggregate rate by reader threads'
set xlabel 'threads'
set ylabel 'reads per second (millions)'
set key top left
set logscale x 2
set xtics (1,2,4,8)
set xrange [0.9:9]
set grid
plot for [i=2:4] '%s' using 1:(column(i)/1e6) with linespoints lw 2 title columnheader(i)
""" % (os.path.join(outdir, "threads.png"), datafile)
try:
    subprocess.run(["gnuplot"], input=plot.encode(), check=True)
except (OSError, subprocess.CalledProcessError) as e:
    print("chart not drawn: %s" % e, file=sys.stderr)
