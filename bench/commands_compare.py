#!/usr/bin/python3
"""The commands the pages wait for, and the bulk runs' memory, side by side with the peers in one
run, ratios printed. Not part of the test run.

    bench/commands_compare.py [BUILD_DIR [BASE_BUILD_DIR]]

Measurement groups (BENCH_GROUPS, default "previews folder crop crop-png memory"):
  previews  get_crop_preview and get_merge_preview of a 12 MP photo into 1920 x 1200, beside
            get_image_thumbnail of the same photo (into 256 x 256, which costs about its decode,
            and into the same box) in one process (bench/commands_bench), and beside a libvips
            thumbnail (vipsthumbnail, whole process) and Pillow (open, fit, PNG, Base64 in this
            process) of the same photo;
  folder    get_folder_images and get_folder_stats over a folder of 1,000 images, in process and
            as a whole tessera-cmd run, beside vipsheader and ImageMagick's identify -ping over
            the same files (one process each) and Pillow's header read;
  crop      crop_single of 100 x 100 at the top left, the centre and the bottom right of the
            photo, and of 2000 x 1500, in process, beside `vips crop` (whole process, it stops
            reading after the last row it needs) and Pillow (open, crop, save);
  crop-png  crop_bulk of the batch's 24 PNG copies to PNG (tools/tessera-cmd, one process for the
            batch), a 2000 x 1500 rectangle at (800, 600) and one at each image's bottom right,
            beside libvips' `vips crop` of the same rectangles through `xargs -P<cores>` (one
            process per file, loader modules off, zlib level 6 and every row filter tried, as
            the program's writer, libspng with its defaults, does); output bytes summed;
  memory    peak resident memory, wall and system time of crop_bulk, merge_bulk and reduce_bulk
            over 24, 240 and 480 tasks of the photo batch (tools/tessera-cmd, one process per run).

BASE_BUILD_DIR (optional): a build of another commit (for instance the one this work started
from, in a `git worktree`), run on the same cases in the same rounds, for before/after figures.
Environment: PERF (default /tmp/perf; bench/batch.sh makes the inputs there), ROUNDS (default 5),
TASKS (default "24 240 480").
"""
import base64
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
BASE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
PERF = os.environ.get("PERF", "/tmp/perf")
ROUNDS = int(os.environ.get("ROUNDS", "5"))
GROUPS = os.environ.get("BENCH_GROUPS", "previews folder crop crop-png memory").split()
TASKS = [int(n) for n in os.environ.get("TASKS", "24 240 480").split()]
PHOTO = os.path.join(PERF, "photos", "single", "photo_4000x3000.jpg")
WATERMARK = os.path.join(PERF, "photos", "watermark.png")
FOLDER = os.path.join(PERF, "folder1k")
PEERS_APT = ["libvips-tools", "imagemagick", "python3-pil"]
med = statistics.median


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def setup():
    missing = [p for p in PEERS_APT
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if missing:
        sudo = "" if os.getuid() == 0 else "sudo "
        sh(sudo + "apt-get install -y -qq --no-install-recommends " + " ".join(missing))
    sh("'%s/bench/batch.sh'" % ROOT)
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        sh("cmake -S '%s' -B '%s' -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSERA_SHELL=OFF "
           "-DTESSERA_FRONTEND=OFF >/dev/null" % (ROOT, BUILD))
    for b in [BUILD] + ([BASE] if BASE else []):
        sh("cmake --build '%s' --target commands_bench tessera-cmd >/dev/null" % b)


def builds():
    return [("tessera", BUILD)] + ([("base", BASE)] if BASE else [])


def bench_lines(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "commands_bench")] + list(args),
                         capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        parts = line.split()
        rows[parts[0]] = (float(parts[1]), float(parts[3]) if len(parts) > 3 else 0.0)
    return rows


def wall(cmd, check=True, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return (time.perf_counter() - t0) * 1000


def pillow():
    from PIL import Image  # installed by setup()
    return Image


def table(title, rows, ref_name):
    print("\n" + title)
    ref = rows[ref_name]
    print("%-44s %10s %10s" % ("", "median ms", "/ " + ref_name))
    for name, values in rows.items():
        print("%-44s %10.1f %10.2f" % (name, med(values), med(a / b for a, b in zip(values, ref))))


def previews():
    Image = pillow()
    rows = {}
    work = tempfile.mkdtemp()

    def add(name, v):
        rows.setdefault(name, []).append(v)

    def pil_thumb():
        t0 = time.perf_counter()
        im = Image.open(PHOTO)
        im.thumbnail((1920, 1200), Image.BILINEAR)
        buf = io.BytesIO()
        im.save(buf, "PNG", compress_level=1)
        base64.b64encode(buf.getvalue())
        return (time.perf_counter() - t0) * 1000

    def pil_full():  # the crop preview's road: whole decode, triangle fit, PNG, Base64
        t0 = time.perf_counter()
        im = Image.open(PHOTO)
        im.load()
        w, h = im.size
        s = min(1920 / w, 1200 / h, 1)
        im = im.resize((round(w * s), round(h * s)), Image.BILINEAR)
        buf = io.BytesIO()
        im.save(buf, "PNG", compress_level=1)
        base64.b64encode(buf.getvalue())
        return (time.perf_counter() - t0) * 1000

    lengths = {}
    for _ in range(ROUNDS):
        for label, build in builds():
            r = bench_lines(build, "previews", PHOTO, WATERMARK, "3")
            for name, (ms, _) in r.items():
                if name.endswith("_bytes"):
                    lengths["%s %s" % (label, name[:-len("_bytes")])] = int(ms)
                else:
                    add("%s %s" % (label, name), ms)
        add("vipsthumbnail 1920x1200 PNG (process)",
            wall(["vipsthumbnail", PHOTO, "-s", "1920x1200", "-o",
                  os.path.join(work, "t.png[compression=1]")], env=dict(os.environ, VIPS_CONCURRENCY="1")))
        add("Pillow thumbnail 1920x1200 (draft)", pil_thumb())
        add("Pillow decode+fit+PNG", pil_full())
    shutil.rmtree(work, ignore_errors=True)
    table("Previews of a 12 MP photo into 1920 x 1200 (%d rounds)" % ROUNDS, rows,
          "tessera thumbnail_256")
    print("\nData URL lengths (characters)")
    for name, n in sorted(lengths.items()):
        print("%-44s %10d" % (name, n))
    print("\nStages of a whole-image crop preview (%s)" % ", ".join(l for l, _ in builds()))
    for label, build in builds():
        for name, (ms, ratio) in bench_lines(build, "stages", PHOTO, str(3 * ROUNDS)).items():
            print("%-44s %10.1f %10.2f of the decode" % ("%s %s" % (label, name), ms, ratio))


def folder():
    Image = pillow()
    files = sorted(os.path.join(FOLDER, f) for f in os.listdir(FOLDER)
                   if f.lower().rsplit(".", 1)[-1] in ("png", "jpg", "jpeg", "bmp", "webp")
                   and os.path.isfile(os.path.join(FOLDER, f)))
    listing = os.path.join(tempfile.mkdtemp(), "files.txt")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    rows = {}

    def add(name, v):
        rows.setdefault(name, []).append(v)

    def pil_headers():
        t0 = time.perf_counter()
        for p in files:
            with Image.open(p) as im:
                im.size
            os.stat(p)
        return (time.perf_counter() - t0) * 1000

    for _ in range(ROUNDS):
        for label, build in builds():
            r = bench_lines(build, "folder", FOLDER, "3")
            add("%s get_folder_images (in process)" % label, r["get_folder_images"][0])
            add("%s get_folder_stats (in process)" % label, r["get_folder_stats"][0])
            cmd = os.path.join(build, "tools", "tessera-cmd", "tessera-cmd")
            add("%s get_folder_images (process)" % label,
                wall([cmd, "get_folder_images", json.dumps({"folder": FOLDER})]))
            add("%s get_folder_stats (process)" % label,
                wall([cmd, "get_folder_stats", json.dumps({"folder": FOLDER})]))
        # libvips reads no BMP without its ImageMagick module: those 50 files fail, quickly.
        add("vipsheader (process)", wall("xargs -a '%s' vipsheader" % listing, check=False,
                                         shell=True))
        add("identify -ping (process)",
            wall("xargs -a '%s' identify -ping -format '%%w %%h\\n'" % listing, shell=True))
        add("Pillow open+size (in process)", pil_headers())
    first = "tessera get_folder_images (in process)"
    table("Folder of %d images (%d rounds)" % (len(files), ROUNDS), rows, first)


def crop():
    Image = pillow()
    rows = {}
    work = tempfile.mkdtemp()
    W, H = 4000, 3000

    def add(name, v):
        rows.setdefault(name, []).append(v)

    def pil_crop(x, y, w, h):
        t0 = time.perf_counter()
        im = Image.open(PHOTO)
        im.crop((x, y, x + w, y + h)).save(os.path.join(work, "p.jpg"), quality=90)
        return (time.perf_counter() - t0) * 1000

    places = {"100_top_left": (0, 0, 100, 100), "100_centre": (W // 2, H // 2, 100, 100),
              "100_bottom_right": (W - 100, H - 100, 100, 100), "2000x1500": (800, 600, 2000, 1500)}
    env = dict(os.environ, VIPS_CONCURRENCY="1", VIPSHOME="/nonexistent")
    for _ in range(ROUNDS):
        for label, build in builds():
            r = bench_lines(build, "crop", PHOTO, work, "3")
            for name, (ms, _) in r.items():
                add("%s %s" % (label, name), ms)
        for name, (x, y, w, h) in places.items():
            add("vips crop %s (process)" % name,
                wall(["vips", "crop", PHOTO, os.path.join(work, "v.jpg[Q=90]"), str(x), str(y),
                      str(w), str(h)], env=env))
            add("Pillow crop %s" % name, pil_crop(x, y, w, h))
    shutil.rmtree(work, ignore_errors=True)
    table("crop_single of a 12 MP JPEG (%d rounds)" % ROUNDS, rows, "tessera crop_whole")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def crop_png():
    folder = os.path.join(PERF, "photos", "png")
    photos = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".png"))
    work = tempfile.mkdtemp()
    out = os.path.join(work, "out")
    places = {
        "2000x1500 at (800,600)": lambda w, h: (800, 600, 2000, 1500),
        "2000x1500 bottom right": lambda w, h: (w - 2000, h - 1500, 2000, 1500),
    }
    env = dict(os.environ, VIPS_CONCURRENCY="1", VIPSHOME="/nonexistent")
    rows, sizes = {}, {}

    def add(name, v):
        rows.setdefault(name, []).append(v)

    def output_bytes():
        return sum(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out))

    jobs = {}
    for place, rect in places.items():
        tasks, lines = [], []
        for src in photos:
            x, y, w, h = rect(*png_size(src))
            save = os.path.join(out, os.path.basename(src))
            tasks.append({"src_path": src, "x1": x, "y1": y, "x2": x + w, "y2": y + h,
                          "save_path": save})
            lines.append("%s %s[compression=6,filter=all,strip=true] %d %d %d %d"
                         % (src, save, x, y, w, h))
        path = os.path.join(work, "%d.json" % len(jobs))
        with open(path, "w") as f:
            json.dump({"tasks": tasks, "keepOriginal": False, "outputFolder": out}, f)
        listing = os.path.join(work, "%d.txt" % len(jobs))
        with open(listing, "w") as f:
            f.write("\n".join(lines) + "\n")
        jobs[place] = (path, listing)

    for _ in range(ROUNDS + 1):  # the first round warms the page cache and is not counted
        for place, (path, listing) in jobs.items():
            for label, build in builds():
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                cmd = os.path.join(build, "tools", "tessera-cmd", "tessera-cmd")
                with open(path) as stdin:
                    ms = wall([cmd, "crop_bulk", "-"], stdin=stdin)
                sizes["%s %s" % (label, place)] = output_bytes()
                add("%s crop_bulk %s" % (label, place), ms)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            ms = wall("xargs -a '%s' -P %d -L 1 vips crop" % (listing, os.cpu_count()),
                      shell=True, env=env)
            sizes["vips %s" % place] = output_bytes()
            add("vips crop %s (xargs -P%d)" % (place, os.cpu_count()), ms)
    rows = {k: v[1:] for k, v in rows.items()}
    shutil.rmtree(work, ignore_errors=True)
    for place in places:
        table("Crop of the %d PNG copies to PNG, %s (%d rounds)" % (len(photos), place, ROUNDS),
              {k: v for k, v in rows.items() if place in k},
              "vips crop %s (xargs -P%d)" % (place, os.cpu_count()))
    print("\nOutput bytes (all files)")
    for name, n in sizes.items():
        print("%-44s %12d" % (name, n))


def memory():
    photos = sorted(os.path.join(PERF, "photos", "jpg", f)
                    for f in os.listdir(os.path.join(PERF, "photos", "jpg")))
    work = tempfile.mkdtemp()
    out = os.path.join(work, "out")

    def tasks(job, n):
        t = []
        for k in range(n):
            src = photos[k % len(photos)]
            save = os.path.join(out, "%d.%s" % (k, "png" if job == "reduce" else "jpg"))
            if job == "crop":
                t.append({"src_path": src, "x1": 800, "y1": 600, "x2": 2800, "y2": 2100,
                          "save_path": save})
            elif job == "merge":
                t.append({"base_path": src, "wm_path": WATERMARK, "wm_w": 1000, "wm_h": 400,
                          "x": 100, "y": 100, "opacity": 0.5, "rotate_z": 0, "rotate_x": 0,
                          "rotate_y": 0, "mirror": False, "perspective": 1, "save_path": save})
            else:
                t.append({"src_path": src, "save_path": save[:-3] + "jpg", "resize_pct": -50,
                          "resize_w": 0, "resize_h": 0, "keep_ratio": False, "quality_pct": 10,
                          "output_format": "jpg"})
        return t

    print("\nBulk runs over the photo batch: peak resident memory of the whole process, wall and "
          "system time (one run each)")
    print("%-8s %-8s %6s %10s %8s %8s" % ("build", "job", "tasks", "peak MiB", "wall s", "sys s"))
    for job in ("crop", "merge", "reduce"):
        for n in TASKS:
            path = os.path.join(work, "%s%d.json" % (job, n))
            with open(path, "w") as f:
                json.dump({"tasks": tasks(job, n), "keepOriginal": False, "outputFolder": out}, f)
            for label, build in builds():
                shutil.rmtree(out, ignore_errors=True)
                cmd = os.path.join(build, "tools", "tessera-cmd", "tessera-cmd")
                t0 = time.perf_counter()
                with open(path) as stdin:
                    proc = subprocess.Popen([cmd, job + "_bulk", "-"], stdin=stdin,
                                            stdout=subprocess.DEVNULL)
                    _, status, ru = os.wait4(proc.pid, 0)
                elapsed = time.perf_counter() - t0
                if status != 0:
                    print("  %s %s_bulk failed" % (label, job), file=sys.stderr)
                print("%-8s %-8s %6d %10.0f %8.2f %8.2f" % (label, job, n, ru.ru_maxrss / 1024,
                                                          elapsed, ru.ru_stime))
    shutil.rmtree(work, ignore_errors=True)


def main():
    setup()
    for group in GROUPS:
        globals()[group.replace("-", "_")]()


if __name__ == "__main__":
    main()
