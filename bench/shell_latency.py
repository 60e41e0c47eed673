#!/usr/bin/python3
"""Start-up and preview latency of the desktop shell, under a private X server.

    bench/shell_latency.py [BUILD_DIR ...]

Each BUILD_DIR holds a built test host (tools/tessera-testhost/tessera-testhost) with the product's
pages; several are measured side by side, in turn within each round, so that a drifting machine
affects them alike (for instance a build before and after a change). Default: build-live.

What is measured (wall clock, from timestamps that the page itself takes):
  start-up, used home   the process is started with a home that a previous start filled;
                        until the main page's first contentful paint (the rendered page)
  start-up, empty home  the same with a new, empty home each time
  preview               a real Space key (xdotool) in the CROP tab with a 12 MP photo opened,
                        until the preview window's image has been decoded and two frames
                        have passed

Each figure comes with where its time goes:
  start-up: process start to the page's navigation start (libraries, GTK, the web context,
            the window, the web process), to its first contentful paint (the page is empty
            until its script has rendered it), to two frames later (the first frame has then
            reached the screen)
  preview:  the key to the stored preview (the preview command and its answer), to the preview
            page's navigation start (the window, its view and web process), to its scripts run
            (DOMContentLoaded: the page has built its content), to its first paint, to the
            image shown; then each stage on its own, and all after the stored preview, which
            leaves the command out

Environment: RUNS (rounds, default 5); BENCH_GROUPS ("startup preview", the default, or
either); PHOTO, the 4000 x 3000 JPEG to preview (default
$PERF/photos/single/photo_4000x3000.jpg from the benchmark batch script gen_data.sh, PERF
defaulting to /tmp/perf; without it a noisy stand-in is made). Not part of the test run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness as h  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
GROUPS = os.environ.get("BENCH_GROUPS", "startup preview").split()
# A 4000 x 3000 photograph; the benchmark batch script (gen_data.sh) makes one.
PHOTO = os.environ.get("PHOTO", os.path.join(os.environ.get("PERF", "/tmp/perf"), "photos", "single",
                                             "photo_4000x3000.jpg"))

# The page's own clock, in milliseconds since the epoch: its navigation start, its first
# contentful paint, and "now" after two more frames.
PAINT_TIMES = """
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const fcp = () => new Promise(resolve => {
  const found = performance.getEntriesByName('first-contentful-paint')[0];
  if (found) return resolve(found.startTime);
  new PerformanceObserver((list, obs) => {
    const e = list.getEntriesByName('first-contentful-paint')[0];
    if (e) { obs.disconnect(); resolve(e.startTime); }
  }).observe({ type: 'paint', buffered: true });
});
"""


def host_binary(build):
    path = os.path.join(os.path.abspath(build), "tools", "tessera-testhost", "tessera-testhost")
    if not os.access(path, os.X_OK):
        sys.exit(f"no test host in {build}")
    return path


def start(binary, home, display):
    h.TESTHOST = binary
    os.makedirs(home, exist_ok=True)
    t0 = time.time() * 1000
    host = h.Host(home, display)
    host.wait_loaded("main")
    origin, first, painted = host.eval(
        PAINT_TIMES + "while (!document.querySelector('.tab-btn')) await frames();"
        " const f = await fcp(); await frames();"
        " return [performance.timeOrigin, performance.timeOrigin + f, performance.timeOrigin + performance.now()]")
    return host, {"to navigation": origin - t0, "to first paint": first - t0, "to two frames": painted - t0}


def startup(binary, display, home):
    host, t = start(binary, home, display)
    code = host.quit()
    if code != 0:
        sys.exit(f"{binary} ended with {code}")
    return t


def preview_round(host, xi):
    # Stamps the moment the main page stores the preview (the command has answered).
    host.eval("if (!window.__stamped) { const set = Storage.prototype.setItem;"
              " Storage.prototype.setItem = function (k, v) {"
              " if (k === 'tessera_preview') window.__stored = performance.timeOrigin + performance.now();"
              " return set.call(this, k, v); }; window.__stamped = true; } return null")
    wx, wy = xi.window_at("Tessera")
    xi.xdo("mousemove", "--sync", str(wx + 380), str(wy + 300))
    t0 = time.time() * 1000
    xi.xdo("key", "space")
    host.wait_loaded("preview")
    origin, built, first, shown = host.eval(
        PAINT_TIMES + "let img; while (!(img = document.querySelector('img'))) await frames();"
        " await img.decode(); const f = await fcp(); await frames();"
        " const nav = performance.getEntriesByType('navigation')[0];"
        " return [performance.timeOrigin, performance.timeOrigin + nav.domContentLoadedEventEnd,"
        " performance.timeOrigin + f, performance.timeOrigin + performance.now()]",
        "preview")
    stored = host.eval("return window.__stored")
    host.fire("key('Escape')", "preview")
    host.until_windows(["main"])
    host.until("status()", "Ready")
    # A user looks at the main window a while before the next preview (the shell prepares the
    # next window's view meanwhile).
    time.sleep(1.5)
    return {"to stored preview": stored - t0, "to navigation": origin - t0, "to scripts run": built - t0,
            "to first paint": first - t0, "to image shown": shown - t0}


def open_photo(host, photo):
    host.until("all('.tab-btn', document).length", 4)
    host.eval("return click(find('.btn', 'Choose an Image'))")
    deadline = time.monotonic() + h.WAIT
    while not host.request({"op": "dialogs"})["ok"]:
        if time.monotonic() > deadline:
            sys.exit("no file dialog")
        time.sleep(0.05)
    host.answer_dialog(photo)
    host.until("items()", ["photo.jpg [4000x3000]"])


def report(title, rows, stages=False):
    print(f"\n{title} (median of {RUNS}, ms; min-max of the last column)")
    for build, samples in rows.items():
        keys = list(samples[0])
        parts = [f"{k} {statistics.median(s[k] for s in samples):.0f}" for k in keys]
        last = [s[keys[-1]] for s in samples]
        print(f"  {build}: " + ", ".join(parts) + f"  [{min(last):.0f}-{max(last):.0f}]")
    if not stages:
        return
    # Each stage on its own (medians of the per-round differences), so that the first one, the
    # command, can be told apart from the window's part after it.
    print("  by stage:")
    for build, samples in rows.items():
        keys = list(samples[0])
        parts = [f"{keys[0][3:]} {statistics.median(s[keys[0]] for s in samples):.0f}"]
        parts += [f"{a[3:]} → {b[3:]} {statistics.median(s[b] - s[a] for s in samples):.0f}"
                  for a, b in zip(keys, keys[1:])]
        parts.append(f"after the stored preview {statistics.median(s[keys[-1]] - s[keys[0]] for s in samples):.0f}")
        print(f"  {build}: " + ", ".join(parts))


def main():
    builds = sys.argv[1:] or [os.path.join(ROOT, "build-live")]
    binaries = {b: host_binary(b) for b in builds}
    print("load average at the start: %.1f %.1f %.1f" % os.getloadavg())
    work = tempfile.mkdtemp(prefix="tessera-latency-")
    x = h.Xvfb(work)
    xi = h.XInput(x.display)
    try:
        photo = os.path.join(work, "pics", "photo.jpg")
        os.makedirs(os.path.dirname(photo))
        if os.path.exists(PHOTO):
            shutil.copy(PHOTO, photo)
        else:  # a noisy stand-in, harder on the preview's PNG than a photograph
            h.run(["convert", "-size", "4000x3000", "gradient:#d08030-#3050a0", "-attenuate", "0.4",
                   "+noise", "Gaussian", "-quality", "90", photo])
        homes = {}
        for b, binary in binaries.items():
            homes[b] = os.path.join(work, "home-" + str(len(homes)))
            startup(binary, x.display, homes[b])  # fills the used home
        used = {b: [] for b in builds}
        empty = {b: [] for b in builds}
        preview = {b: [] for b in builds}
        for r in range(RUNS if "startup" in GROUPS else 0):
            for b, binary in binaries.items():
                used[b].append(startup(binary, x.display, homes[b]))
                fresh = os.path.join(work, f"empty-{r}-{len(empty[b])}-{os.path.basename(b)}")
                empty[b].append(startup(binary, x.display, fresh))
                shutil.rmtree(fresh, ignore_errors=True)
        for b, binary in binaries.items() if "preview" in GROUPS else ():
            host, _ = start(binary, homes[b], x.display)
            open_photo(host, photo)
            preview_round(host, xi)  # the first preview of a run is not counted
            for _ in range(RUNS):
                preview[b].append(preview_round(host, xi))
            host.quit()
        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
        if "startup" in GROUPS:
            report("start-up, used home", used)
            report("start-up, empty home", empty)
        if "preview" in GROUPS:
            report("preview of a 12 MP photo, from the Space key", preview, stages=True)
    finally:
        x.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
