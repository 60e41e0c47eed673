#!/usr/bin/env bash
# Side-by-side timing of the exact resize (8-bit RGB and RGBA, Lanczos3 and triangle, a 12 MP
# photograph to 50 % and to 1920 wide, one thread) against libvips and Pillow, and of the JPEG
# decode plus encode against bare TurboJPEG. Not part of the test run.
#   bench/compare.sh [BUILD_DIR [PHOTO]]
# The photograph defaults to $PERF/photos/single/photo_4000x3000.jpg (the benchmark batch).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
photo=${2:-${PERF:-/tmp/perf}/photos/single/photo_4000x3000.jpg}
rounds=${ROUNDS:-5}

. bench/imaging_setup.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIPS_CONCURRENCY=1 VIPS_WARNING=0
vips copy "$photo" "$work/rgb.v"
vips bandjoin_const "$work/rgb.v" "$work/rgba.v" 255

TESSERA_BENCH_PHOTO="$photo" BENCH="$build/bench/imaging_bench" WORK="$work" ROUNDS="$rounds" \
  /usr/bin/python3 - <<'PY'
import csv, io, os, statistics, subprocess, time
from PIL import Image

bench, work, rounds = os.environ["BENCH"], os.environ["WORK"], int(os.environ["ROUNDS"])
src = Image.open(os.environ["TESSERA_BENCH_PHOTO"]).convert("RGB")
src.load()
images = {"RGB": src, "RGBA": src.convert("RGBA")}
W, H = src.size
targets = {"50%": (W // 2, H // 2), "1920w": (1920, (H * 1920 + W // 2) // W)}
filters = {"lanczos3": (Image.LANCZOS, "lanczos3"), "triangle": (Image.BILINEAR, "linear")}
cases = [(m, f, t) for m in ("RGB", "RGBA") for f in ("lanczos3", "triangle") for t in targets]

def ours_all():
    out = subprocess.run([bench, "--benchmark_filter=BM_", "--benchmark_format=csv",
                          "--benchmark_min_time=0.3"], capture_output=True, text=True,
                         check=True).stdout
    rows = {}
    for r in csv.DictReader(io.StringIO(out[out.index("name,"):])):
        rows[r["name"]] = float(r["real_time"]) / 1000.0  # ms -> s
    return rows

def ours_key(m, f, t):
    return "BM_Resize/rgba:%d/lanczos3:%d/to1920:%d/real_time" % (
        m == "RGBA", f == "lanczos3", t == "1920w")

def proc_time(cmd, n=3):
    best = 1e9
    for _ in range(n):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t0)
    return best

def vips_resize(m, f, t):
    w, h = targets[t]
    inp = os.path.join(work, m.lower() + ".v")
    scale, vscale = w / W, h / H
    full = proc_time(["vips", "resize", inp, os.path.join(work, "out.v"), repr(scale),
                      "--vscale", repr(vscale), "--kernel", filters[f][1]])
    base = proc_time(["vips", "avg", inp])  # start-up and reading the same input
    return max(full - base, 1e-6)

def pillow_resize(m, f, t, n=3):
    im, best = images[m], 1e9
    for _ in range(n):
        t0 = time.perf_counter()
        im.resize(targets[t], filters[f][0])
        best = min(best, time.perf_counter() - t0)
    return best

res = {c: {"ours": [], "vips": [], "pillow": []} for c in cases}
jpeg = {"library": [], "turbojpeg": [], "reused": []}
for r in range(rounds):  # interleaved rounds: every tool sees the same machine state
    o = ours_all()
    for c in cases:
        res[c]["ours"].append(o[ours_key(*c)])
        res[c]["vips"].append(vips_resize(*c))
        res[c]["pillow"].append(pillow_resize(*c))
    jpeg["library"].append(o["BM_JpegTranscode_Library/real_time"])
    jpeg["turbojpeg"].append(o["BM_JpegTranscode_TurboJpeg/real_time"])
    jpeg["reused"].append(o["BM_JpegTranscode_TurboJpegReusedBuffer/real_time"])

med = statistics.median
print("Exact resize of a %dx%d photograph, one thread, median of %d rounds (ms)" % (W, H, rounds))
print("%-5s %-9s %-6s %8s %8s %8s %11s %13s" % ("type", "filter", "target", "Tessera", "libvips",
      "Pillow", "vips/ours", "Pillow/ours"))
for c in cases:
    o, v, p = (med(res[c][k]) * 1000 for k in ("ours", "vips", "pillow"))
    print("%-5s %-9s %-6s %8.1f %8.1f %8.1f %10.2fx %12.2fx" % (*c, o, v, p, v / o, p / o))
lib, tj, ru = (med(jpeg[k]) * 1000 for k in ("library", "turbojpeg", "reused"))
print("\nJPEG decode + encode q90 4:2:0 (ms): library %.1f; bare TurboJPEG %.1f (fresh buffer, "
      "ratio %.3f), %.1f (buffer kept across images, ratio %.3f)" % (lib, tj, lib / tj, ru, lib / ru))
print("libvips: 'vips resize' process minus 'vips avg' process on the same .v input, "
      "VIPS_CONCURRENCY=1; Pillow: Image.resize in process (RGBA premultiplies, as Pillow does).")
PY
