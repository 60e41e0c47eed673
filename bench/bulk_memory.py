#!/usr/bin/python3
"""Peak resident memory of a bulk reduce whose tasks each need gigabytes: TASKS (default 8) small
photographs resized up to SIDE x SIDE (default 16383, the largest WebP) and written as lossy WebP,
one tools/tessera-cmd process per build, beside the process-wide ceiling (half the machine).

    bench/bulk_memory.py [BUILD_DIR [BASE_BUILD_DIR ...]]

Each task holds about 2.7 GB at its peak (10 bytes a pixel): eight at once would need far more
than the ceiling. CPUS (a taskset list, default all) limits the worker pool, so that a build that
does not bound its tasks can be measured without taking the whole machine. The run is refused
when the memory available is below what it may take (for the first build, which is meant to
bound its tasks, the ceiling; for the others, a task's peak on every thread). Not part of the test run.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILDS = [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.join(ROOT, "build")]
TASKS = int(os.environ.get("TASKS", "8"))
SIDE = int(os.environ.get("SIDE", "16383"))
CPUS = os.environ.get("CPUS", "")


def meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ceiling = meminfo("MemTotal") // 2
    threads = int(subprocess.run(["taskset", "-c", CPUS, "nproc"] if CPUS else ["nproc"],
                                 capture_output=True, text=True, check=True).stdout)
    per_task = SIDE * SIDE * 10
    work = tempfile.mkdtemp()
    src = os.path.join(work, "src.png")
    subprocess.run(["convert", "-size", "512x512", "plasma:fractal", "-seed", "3", "-depth", "8",
                    src], check=True, stderr=subprocess.DEVNULL)
    out = os.path.join(work, "out")
    tasks = [{"src_path": src, "save_path": os.path.join(out, "%d.webp" % k), "resize_pct": 0,
              "resize_w": SIDE, "resize_h": SIDE, "keep_ratio": False, "quality_pct": 10,
              "output_format": "webp"} for k in range(TASKS)]
    path = os.path.join(work, "tasks.json")
    with open(path, "w") as f:
        json.dump({"tasks": tasks, "keepOriginal": False, "outputFolder": out}, f)
    print("%d tasks of %d x %d WebP, about %.1f GiB each; %d threads; ceiling %.1f GiB" %
          (TASKS, SIDE, SIDE, per_task / 2**30, threads, ceiling / 2**30))
    print("%-40s %10s %10s %8s %s" % ("build", "peak GiB", "/ ceiling", "wall s", "answer"))
    for i, build in enumerate(BUILDS):
        # Unbounded, a run takes a task's peak on every thread: only the first build is taken to
        # stay under the ceiling.
        need = min(TASKS, threads) * per_task
        if i == 0:
            need = min(need, ceiling)
        avail = meminfo("MemAvailable")
        if avail < need + (1 << 30):
            print("%-40s skipped: %.1f GiB available" % (build, avail / 2**30))
            continue
        shutil.rmtree(out, ignore_errors=True)
        cmd = [os.path.join(build, "tools", "tessera-cmd", "tessera-cmd"), "reduce_bulk", "-"]
        if CPUS:
            cmd = ["taskset", "-c", CPUS] + cmd
        t0 = time.perf_counter()
        with open(path) as stdin:
            proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, text=True)
            answer = proc.stdout.read().strip()
            _, status, ru = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t0
        peak = ru.ru_maxrss * 1024
        print("%-40s %10.2f %10.2f %8.1f %s" % (build, peak / 2**30, peak / ceiling, wall,
                                                answer if status == 0 else "failed"))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
