#!/usr/bin/python3
"""Batch comparison of the watermark and reduce jobs, side by side in one run.

Tessera's bulk commands (merge_bulk, reduce_bulk through tools/tessera-cmd, one process for the
whole batch) against the codec floor (bench/jobs_floor.cpp: TurboJPEG decode and encode on all
cores, the cheapest pixel work in between; for reduce also with a libvips Lanczos3 resize) and
the tools a user would pick instead, each on all cores: libvips' command line, ImageMagick and
GraphicsMagick through `xargs -P<cores>`, and a Pillow script with a process pool. Settings are
equal everywhere: Lanczos3; JPEG 4:2:0, baseline, no Huffman optimisation; PNG zlib level 6;
WebP q80, method 4.

    bench/jobs_compare.py [BUILD_DIR]

Environment: PERF (default /tmp/perf; the batch is $PERF/photos, made by the benchmark batch
script gen_data.sh), RUNS (timed rounds, default 3), JOBS (default "wm reduce-jpg reduce-png
reduce-webp"), LONG (tasks of the long-list memory run, default 200; 0 skips it).

Each round runs every tool once, in turn, after one untimed warm-up round; the ratios are the
medians of the per-round ratios, so that a drifting machine affects both sides alike. Peak
memory is the largest resident set of one process (for Tessera, the whole batch). Not part of
the test run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
PERF = os.environ.get("PERF", "/tmp/perf")
PHOTOS = os.path.join(PERF, "photos")
RUNS = int(os.environ.get("RUNS", "3"))
JOBS = os.environ.get("JOBS", "wm reduce-jpg reduce-png reduce-webp").split()
LONG = int(os.environ.get("LONG", "200"))
CORES = os.cpu_count()
WORK = os.path.join(PERF, "jobs-bench")
BIN = os.path.join(WORK, "bin")
OUT = os.path.join(WORK, "out")
PEERS_APT = ["libvips-tools", "libvips-dev", "imagemagick", "graphicsmagick", "python3-pil",
             "libpng-dev"]


def sh(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, **kw)


def setup():
    missing = [p for p in PEERS_APT
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if missing:
        sudo = "" if os.getuid() == 0 else "sudo "
        sh(sudo + "apt-get install -y -qq --no-install-recommends " + " ".join(missing))
    if not os.path.isdir(os.path.join(PHOTOS, "jpg")):
        sys.exit("no batch at %s/jpg: make it with the benchmark batch script (gen_data.sh)" % PHOTOS)
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        sh("cmake -S '%s' -B '%s' -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSERA_SHELL=OFF "
           "-DTESSERA_FRONTEND=OFF >/dev/null" % (ROOT, BUILD))
    sh("cmake --build '%s' --target tessera-cmd >/dev/null" % BUILD)
    os.makedirs(BIN, exist_ok=True)
    src = os.path.join(ROOT, "bench", "jobs_floor.cpp")
    libs = "-lturbojpeg -lpng -lwebp -lpthread"
    sh("g++ -O2 -std=c++20 '%s' -o '%s/floor' %s" % (src, BIN, libs))
    sh("g++ -O2 -std=c++20 -DWITH_VIPS '%s' -o '%s/floor-vips' $(pkg-config --cflags --libs vips) %s"
       % (src, BIN, libs))
    # The watermark sized and faded once per batch, for the command-line tools that cannot chain
    # the steps.
    wm = os.path.join(PHOTOS, "watermark.png")
    sh("VIPSHOME=/nonexistent vips resize '%s' '%s/wm_big.v' 2 --vscale 2 --kernel lanczos3" % (wm, WORK))
    sh("VIPSHOME=/nonexistent vips linear '%s/wm_big.v' '%s/wm_half.v' '1 1 1 0.5' '0 0 0 0' --uchar"
       % (WORK, WORK))
    sh("VIPSHOME=/nonexistent vips copy '%s/wm_big.v' '%s/wm_big.png'" % (WORK, WORK))


def batch():
    d = os.path.join(PHOTOS, "jpg")
    return sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(".jpg"))


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


JPG85 = "[Q=85,subsample-mode=on,optimize-coding=false,interlace=false,strip=true]"
JPG90 = "[Q=90,subsample-mode=on,optimize-coding=false,interlace=false,strip=true]"
IM_JPG = "-sampling-factor 2x2 -interlace none -define jpeg:optimize-coding=false -strip"
GM_JPG = "-sampling-factor 2x2 -interlace None -define jpeg:optimize-coding=false -strip"
EXT = {"wm": "jpg", "reduce-jpg": "jpg", "reduce-png": "png", "reduce-webp": "webp"}


def tessera_tasks(job, files, repeat=1):
    tasks = []
    for k in range(repeat):
        for f in files:
            name = "%s_%d.%s" % (stem(f), k, EXT[job]) if repeat > 1 else "%s.%s" % (stem(f), EXT[job])
            save = os.path.join(OUT, name)
            if job == "wm":
                tasks.append({"base_path": f, "wm_path": os.path.join(PHOTOS, "watermark.png"),
                              "wm_w": 1000, "wm_h": 400, "x": 100, "y": 100, "opacity": 0.5,
                              "rotate_z": 0, "rotate_x": 0, "rotate_y": 0, "mirror": False,
                              "perspective": 1, "save_path": save})
            else:
                fmt = {"reduce-jpg": "jpg", "reduce-png": "png", "reduce-webp": "webp"}[job]
                quality_pct = {"reduce-jpg": 10, "reduce-png": 0, "reduce-webp": 15}[job]
                tasks.append({"src_path": f, "save_path": save, "resize_pct": -50, "resize_w": 0,
                              "resize_h": 0, "keep_ratio": False, "quality_pct": quality_pct,
                              "output_format": fmt})
    return tasks


def tessera_command(job, files, repeat=1):
    args = {"tasks": tessera_tasks(job, files, repeat), "keepOriginal": False, "outputFolder": OUT}
    path = os.path.join(WORK, "%s-%d.json" % (job, repeat))
    with open(path, "w") as f:
        json.dump(args, f)
    cmd = "merge_bulk" if job == "wm" else "reduce_bulk"
    return "'%s/tools/tessera-cmd/tessera-cmd' %s - < '%s' > /dev/null" % (BUILD, cmd, path)


def xargs(per_file, files):
    listing = os.path.join(WORK, "files.txt")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    return "xargs -a '%s' -P%d -I{} sh -c '%s' > /dev/null" % (listing, CORES, per_file.replace("'", "'\\''"))


def tools_for(job, files):
    out = OUT
    ext = EXT[job]
    o = '%s/$(basename {} .jpg).%s' % (out, ext)
    t = {}
    if job == "wm":
        t["floor"] = "WATERMARK='%s/watermark.png' '%s/floor' wm '%s' %s" % (PHOTOS, BIN, out, " ".join(files))
        t["tessera"] = tessera_command(job, files)
        t["vips"] = xargs("VIPSHOME=/nonexistent VIPS_CONCURRENCY=1 vips composite2 {} %s/wm_half.v "
                          "\"%s%s\" over --x 100 --y 100" % (WORK, o, JPG90), files)
        t["pillow"] = "/usr/bin/python3 '%s/bench/jobs_pil.py' wm '%s' '%s/watermark.png' %s" % (
            ROOT, out, PHOTOS, " ".join(files))
        t["imagemagick"] = xargs(
            "MAGICK_THREAD_LIMIT=1 convert-im6.q16 {} \\( %s/watermark.png -filter Lanczos -resize "
            "1000x400! -channel A -evaluate multiply 0.5 +channel \\) -geometry +100+100 -composite "
            "%s -quality 90 \"%s\"" % (PHOTOS, IM_JPG, o), files)
        t["graphicsmagick"] = xargs(
            "OMP_NUM_THREADS=1 gm composite -dissolve 50 -geometry +100+100 %s/wm_big.png {} %s "
            "-quality 90 \"%s\"" % (WORK, GM_JPG, o), files)
        return t
    floor_mode = job
    t["floor"] = "'%s/floor' %s '%s' %s" % (BIN, floor_mode, out, " ".join(files))
    t["floor+lanczos3"] = "'%s/floor-vips' %s '%s' %s" % (BIN, floor_mode, out, " ".join(files))
    t["tessera"] = tessera_command(job, files)
    vsave = {"reduce-jpg": JPG85, "reduce-png": "[compression=6,filter=all,strip=true]",
             "reduce-webp": "[Q=80,effort=4,strip=true]"}[job]
    t["vips"] = xargs("VIPSHOME=/nonexistent VIPS_CONCURRENCY=1 vips resize {} \"%s%s\" 0.5 "
                      "--kernel lanczos3" % (o, vsave), files)
    t["pillow"] = "/usr/bin/python3 '%s/bench/jobs_pil.py' %s '%s' - %s" % (ROOT, job, out, " ".join(files))
    im_out = {"reduce-jpg": IM_JPG + " -quality 85", "reduce-png": "-strip -quality 65",
              "reduce-webp": "-strip -quality 80 -define webp:method=4"}[job]
    gm_out = {"reduce-jpg": GM_JPG + " -quality 85", "reduce-png": "-strip -quality 65",
              "reduce-webp": "-strip -quality 80 -define webp:method=4"}[job]
    t["imagemagick"] = xargs("MAGICK_THREAD_LIMIT=1 convert-im6.q16 {} -filter Lanczos -resize 50%% %s \"%s\""
                             % (im_out, o), files)
    t["graphicsmagick"] = xargs("OMP_NUM_THREADS=1 gm convert {} -filter Lanczos -resize 50%% %s \"%s\""
                                % (gm_out, o), files)
    return t


def measure(cmd):
    """Wall seconds, CPU seconds (user + system) and peak RSS in MiB of the largest process."""
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT, exist_ok=True)
    start = time.perf_counter()
    proc = subprocess.Popen(["/bin/sh", "-c", cmd])
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        print("  failed (%d): %s" % (status, cmd[:200]), file=sys.stderr)
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0


def count_outputs():
    return len(os.listdir(OUT)) if os.path.isdir(OUT) else 0


def run_job(job, files):
    tools = tools_for(job, files)
    for name, cmd in tools.items():  # warm-up: file cache, and every tool checked to work
        measure(cmd)
        n = count_outputs()
        if n != len(files):
            print("  warning: %s wrote %d of %d files" % (name, n, len(files)), file=sys.stderr)
    rows = {name: [] for name in tools}
    for _ in range(RUNS):
        for name, cmd in tools.items():
            rows[name].append(measure(cmd))
    floor = "floor+lanczos3" if "floor+lanczos3" in tools else "floor"
    peers = ["vips", "pillow", "imagemagick", "graphicsmagick"]
    med = {n: statistics.median(w for w, _, _ in r) for n, r in rows.items()}
    fastest = min(peers, key=lambda n: med[n])
    print("\n%s (%d files, %d rounds, %d cores; ratios are medians of per-round ratios)"
          % (job, len(files), RUNS, CORES))
    print("%-16s %8s %8s %9s %14s %14s %12s" % ("tool", "wall s", "CPU s", "peak MiB",
                                                 "wall/" + floor, "CPU/" + floor, "wall/fastest"))
    for n, r in rows.items():
        wall = statistics.median(w for w, _, _ in r)
        cpu = statistics.median(c for _, c, _ in r)
        rss = max(m for _, _, m in r)
        to_floor = statistics.median(a[0] / b[0] for a, b in zip(r, rows[floor]))
        cpu_floor = statistics.median(a[1] / b[1] for a, b in zip(r, rows[floor]))
        to_peer = statistics.median(a[0] / b[0] for a, b in zip(r, rows[fastest]))
        mark = " (fastest peer)" if n == fastest else ""
        print("%-16s %8.2f %8.2f %9.0f %14.2f %14.2f %12.2f%s"
              % (n, wall, cpu, rss, to_floor, cpu_floor, to_peer, mark))
    return rows


def long_run(job, files):
    cmd = tessera_command(job, files, repeat=max(1, LONG // len(files) + (LONG % len(files) > 0)))
    wall, cpu, rss = measure(cmd)
    print("%-12s tessera, %d tasks: wall %.2f s, CPU %.2f s, peak %.0f MiB (%d files written)"
          % (job, count_outputs(), wall, cpu, rss, count_outputs()))


def main():
    setup()
    files = batch()
    for job in JOBS:
        run_job(job, files)
    if LONG:
        print("\nlong lists (peak memory should not grow with the list):")
        for job in JOBS:
            long_run(job, files)
    shutil.rmtree(OUT, ignore_errors=True)


if __name__ == "__main__":
    main()
