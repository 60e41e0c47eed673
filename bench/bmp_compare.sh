#!/usr/bin/env bash
# BMP decode of a large photograph written as a 24-bit file (40-byte header, bottom-up, by
# Pillow), one thread: this build, optionally a second build (before and after, in the same
# interleaved rounds), Pillow in process and libvips as processes. Not part of the test run.
#   bench/bmp_compare.sh [BUILD_DIR [BASE_BUILD_DIR [PHOTO]]]
# BASE_BUILD_DIR must hold an imaging_bench with BM_BmpDecode (build it from a tree with this
# benchmark). The photograph defaults to $PERF/photos/single/photo_4000x3000.jpg.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
base=${2:-}
photo=${3:-${PERF:-/tmp/perf}/photos/single/photo_4000x3000.jpg}
rounds=${ROUNDS:-7}

. bench/imaging_setup.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIPS_CONCURRENCY=1 VIPS_WARNING=0
/usr/bin/python3 -c "from PIL import Image; Image.open('$photo').convert('RGB').save('$work/photo.bmp')"
vips copy "$work/photo.bmp" "$work/photo.v"

BMP="$work/photo.bmp" WORK="$work" ROUNDS="$rounds" OURS="$build/bench/imaging_bench" \
  BASE="${base:+$base/bench/imaging_bench}" /usr/bin/python3 - <<'PY'
import csv, io, os, resource, statistics, subprocess, time
from PIL import Image

bmp, work, rounds = os.environ["BMP"], os.environ["WORK"], int(os.environ["ROUNDS"])
benches = {"ours": os.environ["OURS"]}
if os.environ.get("BASE"):
    benches["base"] = os.environ["BASE"]

def bench_ms(path):
    env = dict(os.environ, TESSERA_BENCH_BMP=bmp)
    out = subprocess.run([path, "--benchmark_filter=BM_BmpDecode/rgba:0", "--benchmark_format=csv",
                          "--benchmark_min_time=0.5"], capture_output=True, text=True, check=True,
                         env=env).stdout
    row = next(csv.DictReader(io.StringIO(out[out.index("name,"):])))
    return float(row["real_time"]), float(row["cpu_time"])

def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

# (wall, cpu) of the fastest of n runs, in ms
def proc_ms(cmd, n=3):
    best = (1e9, 1e9)
    for _ in range(n):
        t0, c0 = time.perf_counter(), children_cpu()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        best = min(best, (time.perf_counter() - t0, children_cpu() - c0))
    return best[0] * 1000, best[1] * 1000

def pillow_ms(n=3):
    best = (1e9, 1e9)
    for _ in range(n):
        t0, c0 = time.perf_counter(), time.process_time()
        with Image.open(bmp) as im:
            im.load()
        best = min(best, (time.perf_counter() - t0, time.process_time() - c0))
    return best[0] * 1000, best[1] * 1000

res = {k: [] for k in list(benches) + ["pillow", "vips"]}
for _ in range(rounds):  # interleaved: every contender sees the same machine state
    for k, path in benches.items():
        res[k].append(bench_ms(path))
    res["pillow"].append(pillow_ms())
    out = os.path.join(work, "out.v")
    full = proc_ms(["vips", "copy", bmp, out])
    floor = proc_ms(["vips", "copy", os.path.join(work, "photo.v"), out])
    res["vips"].append(tuple(max(a - b, 1e-3) for a, b in zip(full, floor)))

with Image.open(bmp) as im:
    w, h = im.size
med = {k: [statistics.median(r[i] for r in v) for i in (0, 1)] for k, v in res.items()}
print("BMP decode, 24-bit %dx%d (%.1f MB), one thread, median of %d rounds; load %s"
      % (w, h, os.path.getsize(bmp) / 1e6, rounds, open("/proc/loadavg").read().split()[0]))
print("  %-7s %9s %9s %13s %13s" % ("", "wall ms", "CPU ms", "wall / ours", "CPU / ours"))
for k in res:
    (wall, cpu), (w0, c0) = med[k], med["ours"]
    print("  %-7s %9.1f %9.1f %12.2fx %12.2fx" % (k, wall, cpu, wall / w0, cpu / c0))
print("ours/base: the library's decode_image into a fresh image; Pillow: Image.open + load in "
      "process; libvips: 'vips copy x.bmp out.v' minus 'vips copy x.v out.v' as processes.")
PY
