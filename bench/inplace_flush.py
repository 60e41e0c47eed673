#!/usr/bin/env python3
"""What an in-place bulk crop of the photo batch costs, before and after a change, beside
ImageMagick's mogrify (which overwrites its files in place without flushing them).

  bench/inplace_flush.py BUILD_DIR [BASE_BUILD_DIR] [--rounds N]

Each round copies the 24 photos of $PERF/photos/jpg (bench/batch.sh) into a fresh folder per
contender, drops nothing from the page cache, and times one crop_bulk with keepOriginal off (every
result replaces its source) through tessera-cmd; the contenders run interleaved, in a rotating
order, and the medians are reported with their ratios. The file system of the folder is printed:
the cost of flushing depends on it and on the disk under it.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PERF = os.environ.get("PERF", "/tmp/perf")
PHOTOS = os.path.join(PERF, "photos", "jpg")


def tasks_for(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))
    paths = [os.path.join(folder, n) for n in names]
    return [{"src_path": p, "x1": 200, "y1": 150, "x2": 2600, "y2": 1950, "save_path": p} for p in paths]


def run_tessera(build, folder):
    args = json.dumps({"tasks": tasks_for(folder), "keepOriginal": False, "outputFolder": ""})
    cmd = [os.path.join(build, "tools", "tessera-cmd", "tessera-cmd"), "crop_bulk", "-"]
    start = time.perf_counter()
    out = subprocess.run(cmd, input=args, capture_output=True, text=True, check=True).stdout
    took = time.perf_counter() - start
    assert out.strip() == str(len(tasks_for(folder))), out
    return took


def run_mogrify(folder):
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".jpg"))
    start = time.perf_counter()
    subprocess.run(["mogrify", "-crop", "2400x1800+200+150", "+repage", "-quality", "90", *files],
                   check=True)
    return time.perf_counter() - start


def main():
    argv = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = 7
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
        argv = [a for a in argv if a != str(rounds)]
    if not argv:
        sys.exit(__doc__)
    contenders = {"after": lambda f: run_tessera(argv[0], f)}
    if len(argv) > 1:
        contenders["before"] = lambda f: run_tessera(argv[1], f)
    if shutil.which("mogrify"):
        contenders["mogrify"] = run_mogrify
    work = tempfile.mkdtemp(prefix="tessera-inplace-", dir=os.environ.get("BENCH_DIR", "/tmp"))
    # stat -f names ext4 "ext2/ext3" (one magic number): ask the mount table instead.
    fstype = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", work], capture_output=True,
                            text=True).stdout
    print(f"folder {work} on {fstype.strip()}; load {os.getloadavg()[0]:.1f}; {rounds} rounds")
    times = {k: [] for k in contenders}
    names = list(contenders)
    try:
        for r in range(rounds):
            order = names[r % len(names):] + names[: r % len(names)]
            for name in order:
                folder = os.path.join(work, f"{name}-{r}")
                shutil.copytree(PHOTOS, folder)
                subprocess.run(["sync"], check=True)  # the copies' own writes are not counted
                times[name].append(run_contender(contenders[name], folder))
                shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        ratio = f"  x{med[k] / med['before']:.3f} of before" if "before" in med else ""
        print(f"{k:8s} median {med[k] * 1000:8.0f} ms  (min {min(v) * 1000:.0f}, max {max(v) * 1000:.0f}){ratio}")
    print(f"load at the end {os.getloadavg()[0]:.1f}")


def run_contender(fn, folder):
    return fn(folder)


if __name__ == "__main__":
    main()
