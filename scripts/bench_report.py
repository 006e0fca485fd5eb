#!/usr/bin/env python3
"""Turns kcc_bench's JSON into the side-by-side table: per row the median of
the repetitions with their spread (min-max), the anchor's, the ratio of
medians, the target, met or missed, and where the target comes from; the
machine and its load; the thread-scaling chart (gnuplot).

usage: bench_report.py RESULTS.json OUTDIR [--before BEFORE.json] [--load TEXT]
"""
import argparse
import json
import os
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("results")
ap.add_argument("outdir")
ap.add_argument("--before", help="the same benchmarks run with an earlier build's plug-in")
ap.add_argument("--load", default="", help="the machine's load around the run")
args = ap.parse_args()

UNIT = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_runs(path, suffix=""):
    """name -> list of repetitions (each the benchmark's JSON record)."""
    data = json.load(open(path))
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"]) + suffix
        runs.setdefault(name, []).append(b)
    return data, runs


data, runs = load_runs(args.results)
if args.before:
    _, before = load_runs(args.before, "@before")
    runs.update(before)


def metric_values(name, metric):
    out = []
    for b in runs.get(name, []):
        if metric == "time":
            out.append(b["real_time"] * UNIT[b["time_unit"]])
        elif metric in b:
            out.append(float(b[metric]))
    return out


def median(v):
    v = sorted(v)
    n = len(v)
    if n == 0:
        return None
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def fmt(v, metric):
    if v is None:
        return "-"
    if metric in ("time",) or metric.endswith("_ns"):
        if v >= 1e6:
            return "%.2f ms" % (v / 1e6)
        if v >= 1e3:
            return "%.1f us" % (v / 1e3)
        return "%.0f ns" % v
    if metric == "items_per_second":
        return "%.2fM/s" % (v / 1e6) if v >= 1e6 else "%.2fk/s" % (v / 1e3)
    return "%.0f B" % v


def spread(vals, metric):
    if not vals:
        return "-"
    return "%s (%s-%s)" % (fmt(median(vals), metric), fmt(min(vals), metric), fmt(max(vals), metric))


T = "/real_time/threads:"
FW = "BM_FlushWrite_Handler/min_time:1.000/real_time"
FB = "BM_FlushWrite_BareMdbx/min_time:1.000/real_time"
FH = "BM_FlushWrite_BareMdbxHandoff/min_time:1.000/real_time"
UH = "BM_Uninit_Handler/iterations:30"
UQ = "BM_Uninit_QThreadAnchor/iterations:200"
LAT = "BM_CachedGetLatency_DuringFlush/iterations:1/real_time"

# Kinds of row:
#   ratio:   ours / anchor of one metric, compared with the target
#   value:   ours alone (an absolute target)
#   diff:    ours - anchor of one metric (an absolute target)
#   before:  (ours / anchor) now over the same before (an earlier build)
rows = [
    ("cached getValue, 1 thread vs QSettings::value", "ratio", "BM_CachedGet_Handler" + T + "1",
     "BM_CachedGet_QSettings" + T + "1", "time", "<=", 0.4,
     "a cached read must cost well under what QSettings' own cache costs"),
    ("cached getValue, 8 threads vs 1 thread (rate)", "ratio", "BM_CachedGet_Handler" + T + "8",
     "BM_CachedGet_Handler" + T + "1", "items_per_second", ">=", 5.0,
     "eight cores reading different keys can do about eight times one"),
    ("cached getValue, 8 threads vs locked QHash at 8 (rate)", "ratio",
     "BM_CachedGet_Handler" + T + "8", "BM_CachedGet_LockedQHash" + T + "8", "items_per_second",
     ">=", 6.0, "a lock every reader writes does not scale; the cache must"),
    ("cached getValue with a writer, 8 readers vs 1 (rate)", "ratio",
     "BM_CachedGet_HandlerWithWriter" + T + "8", "BM_CachedGet_HandlerWithWriter" + T + "1",
     "items_per_second", ">=", 4.0, "a host thread writing must not stall the readers"),
    ("cached getValue, 1 thread vs locked QHash", "ratio", "BM_CachedGet_Handler" + T + "1",
     "BM_CachedGet_LockedQHash" + T + "1", "time", "<=", 2.5,
     "the handler's checks on top of a hash lookup stay small"),
    ("cached getValue, 8 threads vs QSettings (rate)", "ratio", "BM_CachedGet_Handler" + T + "8",
     "BM_CachedGet_QSettings" + T + "8", "items_per_second", ">=", 2.0,
     "what a user would pick instead, under the same load"),
    ("cached getValue vs KCCCacheGroup directly", "ratio", "BM_CachedGet_Handler" + T + "1",
     "BM_CachedGet_CacheGroup", "time", "<=", 2.0, "the handler adds little to its cache"),
    ("cached getValue p99 during a 10,000-record flush, 4 writers", "value", LAT, None, "p99_ns",
     "<=", 2000, "what a user feels while the worker writes: no stall"),
    ("cached getValue p99.9 during a 10,000-record flush, 4 writers", "value", LAT, None,
     "p999_ns", "<=", 20000, "the same, one read in a thousand"),
    ("uncached getValue vs bare libmdbx read", "ratio", "BM_UncachedGet_Handler",
     "BM_UncachedGet_BareMdbx", "time", "<=", 1.2,
     "a miss costs little more than one read transaction of libmdbx"),
    ("KMdDb::getValue vs bare libmdbx read", "ratio", "BM_UncachedGet_KMdDb",
     "BM_UncachedGet_BareMdbx", "time", "<=", 1.0,
     "a kept, renewed read transaction costs less than a new one"),
    ("uncached getValue's steps alone vs bare libmdbx read", "ratio",
     "BM_UncachedGet_StepsAlone", "BM_UncachedGet_BareMdbx", "time", None, None,
     "shown: the least a miss costs here (the host's two conversions, the store's read of a "
     "named table, the cache table found by name and filled, and nothing else)"),
    ("uncached getValue vs its steps alone", "ratio", "BM_UncachedGet_Handler",
     "BM_UncachedGet_StepsAlone", "time", None, None,
     "shown: what the handler adds to them (its checks, the request, the distributor)"),
    ("uncached getValue vs SQLite point select", "ratio", "BM_UncachedGet_Handler",
     "BM_UncachedGet_Sqlite", "time", "<=", 0.2, "what a user would pick instead"),
    ("queued setValue vs QSettings::setValue", "ratio", "BM_QueuedSet_Handler",
     "BM_QueuedSet_QSettings", "time", "<=", 0.9,
     "a queued write must be cheaper than QSettings' own queued write"),
    ("queued setValue vs KCCCacheGroup directly", "ratio", "BM_QueuedSet_Handler",
     "BM_QueuedSet_CacheGroup", "time", "<=", 2.0, "the queue adds little to the cache"),
    ("flush of 10,000 vs bare libmdbx", "ratio", "BM_Flush10k_KMdDb/iterations:20",
     "BM_Flush10k_BareMdbx/iterations:20", "time", "<=", 1.3,
     "one transaction per flush, close to libmdbx used directly"),
    ("flush of 10,000 vs SQLite", "ratio", "BM_Flush10k_KMdDb/iterations:20",
     "BM_Flush10k_Sqlite/iterations:20", "time", "<=", 0.5, "what a user would pick instead"),
    ("flush of 10,000 vs QSettings::sync", "ratio", "BM_Flush10k_KMdDb/iterations:20",
     "BM_Flush10k_QSettingsSync/iterations:10", "time", "<=", 0.3,
     "what a user would pick instead"),
    ("flushWrite vs bare put+commit (rate)", "ratio", FW, FB, "items_per_second", ">=", 0.9,
     "a write-through is one durable commit plus little"),
    ("flushWrite added latency over bare put+commit, median", "diff", FW, FB, "p50_ns", "<=",
     50000, "two thread hand-offs and the queue, in microseconds"),
    ("flushWrite added latency over bare put+commit, p99", "diff", FW, FB, "p99_ns", None, None,
     "shown, no target"),
    ("flushWrite vs bare put+commit behind two thread hand-offs (rate)", "ratio", FW, FH,
     "items_per_second", None, None,
     "shown: what the handler adds to the least a write-through costs here (the bare commit on "
     "a thread of its own, asked and answered by queued calls)"),
    ("bare put+commit behind two thread hand-offs vs bare put+commit (rate)", "ratio", FH, FB,
     "items_per_second", None, None,
     "shown: the least a write-through costs here, against the target's anchor"),
    ("two thread hand-offs alone: added latency over bare put+commit, median", "diff", FH, FB,
     "p50_ns", None, None, "shown: what the hand-offs themselves cost on this machine"),
    ("flushWrite vs KMdDb immediate write (rate)", "ratio", FW,
     "BM_FlushWrite_KMdDbImmediate/min_time:1.000/real_time", "items_per_second", ">=", 0.8,
     "the worker's hand-off costs little"),
    ("start-up vs bare libmdbx open+commit", "ratio", "BM_Startup_Handler/iterations:30",
     "BM_Startup_BareMdbx/iterations:30", "time", "<=", 6.0,
     "init opens, probes and starts a thread; bounded"),
    ("uninit, nothing pending, vs QThread start+quit+wait", "ratio", UH, UQ, "time", None, None,
     "shown: the stop of an idle worker against the least a thread stop costs"),
    ("uninit, nothing pending, vs before the shutdown rework", "before", UH, UQ, "time", "<=",
     1.2, "the drain must cost nothing when nothing is pending (build of c1cd3df)"),
    ("memory per cached entry vs QHash", "ratio", "BM_Memory_Handler/iterations:1",
     "BM_Memory_QHash/iterations:1", "bytes_per_entry", "<=", 1.3,
     "an entry costs about what a QHash entry costs"),
]

table = []
met = counted = 0
for title, kind, ours, anchor, metric, op, target, why in rows:
    o = metric_values(ours, metric)
    a = metric_values(anchor, metric) if anchor else []
    if kind == "before":
        ob = metric_values(ours + "@before", metric)
        ab = metric_values(anchor + "@before", metric)
        if not (o and a and ob and ab):
            table.append((title, "-", "-", "-", "%s %.2f" % (op, target), "not run", why))
            counted += 1
            continue
        now = median(o) / median(a)
        then = median(ob) / median(ab)
        ratio = now / then
        ok = ratio <= target
        met += ok
        counted += 1
        table.append((title, "%.2f x anchor (%s)" % (now, spread(o, metric)),
                      "%.2f x anchor (%s)" % (then, spread(ob, metric)), "%.2f" % ratio,
                      "%s %.2f" % (op, target), "met" if ok else "missed", why))
        continue
    if not o or (anchor and not a):
        table.append((title, "-", "-", "-", "-" if op is None else "%s %s" % (op, target),
                      "not run", why))
        counted += op is not None
        continue
    if kind == "value":
        v = median(o)
        ok = v <= target if op == "<=" else v >= target
        shown_target = "%s %s" % (op, fmt(target, metric))
        table.append((title, spread(o, metric), "-", "-", shown_target, "met" if ok else "missed",
                      why))
    elif kind == "diff":
        v = median(o) - median(a)
        shown = "%s over %s" % (fmt(v, metric), spread(a, metric))
        if op is None:
            table.append((title, spread(o, metric), spread(a, metric), fmt(v, metric), "-",
                          "shown", why))
            continue
        ok = v <= target
        table.append((title, spread(o, metric), spread(a, metric), fmt(v, metric),
                      "%s %s" % (op, fmt(target, metric)), "met" if ok else "missed", why))
    else:
        ratio = median(o) / median(a) if median(a) else float("inf")
        if op is None:
            table.append((title, spread(o, metric), spread(a, metric), "%.2f" % ratio, "-",
                          "shown", why))
            continue
        ok = ratio <= target if op == "<=" else ratio >= target
        table.append((title, spread(o, metric), spread(a, metric), "%.2f" % ratio,
                      "%s %.2f" % (op, target), "met" if ok else "missed", why))
    met += ok
    counted += 1

head = ("measurement", "ours: median (min-max)", "anchor: median (min-max)", "ratio", "target",
        "", "where the target comes from")
widths = [max(len(str(r[i])) for r in table + [head]) for i in range(6)]
line = lambda r: "  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r[:6]))
print(line(head))
for r in table:
    print(line(r))
print("%d of %d targets met" % (met, counted))

reps = max((len(v) for v in runs.values()), default=0)
ctx = data.get("context", {})
os.makedirs(args.outdir, exist_ok=True)
with open(os.path.join(args.outdir, "results.md"), "w") as md:
    md.write("| " + " | ".join(head[:5]) + " | result | " + head[6] + " |\n|" + "---|" * 7 + "\n")
    for r in table:
        md.write("| " + " | ".join(r) + " |\n")
    md.write("\n%d of %d targets met. Medians of %d repetitions in one run of scripts/bench.sh "
             "(repetitions of all benchmarks interleaved at random); ratios are ours / anchor "
             "of the medians, rates compared the same way.\n" % (met, counted, reps))
    md.write("\nMachine: %s CPUs at %s MHz, %s. Load (1, 5, 15 min): %s.\n"
             % (ctx.get("num_cpus"), ctx.get("mhz_per_cpu"), ctx.get("date"),
                args.load or ", ".join("%.2f" % x for x in ctx.get("load_avg", []))))
    md.write("\n![thread scaling](threads.png)\n")
    notes = os.path.join(args.outdir, "notes.md")
    if os.path.exists(notes):
        md.write("\n" + open(notes).read())

# Thread scaling: aggregate cached-read rate by reader threads.
series = [("handler (cached getValue)", "BM_CachedGet_Handler"),
          ("QHash + QReadWriteLock", "BM_CachedGet_LockedQHash"),
          ("QSettings::value", "BM_CachedGet_QSettings")]
datafile = os.path.join(args.outdir, "threads.dat")
one = median(metric_values("BM_CachedGet_Handler" + T + "1", "items_per_second")) or 0
with open(datafile, "w") as f:
    f.write("threads " + " ".join('"%s"' % s for s, _ in series) + ' "ideal scaling of the handler"\n')
    for n in (1, 2, 4, 8):
        vals = [median(metric_values(base + T + str(n), "items_per_second")) or 0
                for _, base in series]
        f.write("%d %s %.0f\n" % (n, " ".join("%.0f" % v for v in vals), one * n))
plot = """set terminal pngcairo size 800,480
set output '%s'
set title 'Cached reads: aggregate rate by reader threads (each reads keys of its own)'
set xlabel 'reader threads'
set ylabel 'reads per second (millions)'
set key inside top left box opaque
set logscale x 2
set xtics (1,2,4,8)
set xrange [0.9:9]
set yrange [0:*]
set grid
plot for [i=2:4] '%s' using 1:(column(i)/1e6) with linespoints lw 2 title columnheader(i), \\
     '%s' using 1:($5/1e6) with lines dt 2 lw 1 lc rgb 'gray40' title columnheader(5)
""" % (os.path.join(args.outdir, "threads.png"), datafile, datafile)
try:
    subprocess.run(["gnuplot"], input=plot.encode(), check=True)
except (OSError, subprocess.CalledProcessError) as e:
    print("chart not drawn: %s" % e, file=sys.stderr)
