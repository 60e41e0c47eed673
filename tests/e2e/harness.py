"""Helpers of the end-to-end suite: a private X server, a private home, the test host driven
over its control channel, page actions as a user makes them, an HTTPS release feed on
127.0.0.1 and image checks by independent tools.

Only the standard library: the suite runs on Debian's python3 with nothing installed.
"""

import base64
import ctypes
import ctypes.util
import http.server
import json
import os
import queue
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time

TESTHOST = os.environ.get("TESSERA_TESTHOST", "")
ARTIFACTS = os.environ.get("TESSERA_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "tessera-e2e"))
# Generous on a loaded 2-core machine; every wait still ends with a message.
WAIT = float(os.environ.get("TESSERA_E2E_WAIT", "30"))


class E2EError(AssertionError):
    pass


# Debian's own tools, whatever else PATH holds.
TOOL_PATH = "/usr/bin:/bin"


def tool(name):
    found = shutil.which(name, path=TOOL_PATH)
    if not found:
        raise E2EError(f"{name} is not installed (scripts/deps.sh installs it)")
    return found


def run(cmd, **kw):
    """Runs a tool and gives its stdout; fails with its stderr."""
    cmd = [tool(cmd[0]), *cmd[1:]]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)
    if r.returncode != 0:
        raise E2EError(f"{cmd!r} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


class Xvfb:
    """A private X server on a free display (the server picks it: -displayfd)."""

    def __init__(self, log_dir):
        r, w = os.pipe()
        self.log = open(os.path.join(log_dir, "xvfb.log"), "wb")
        self.proc = subprocess.Popen(
            [tool("Xvfb"), "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 15
        with os.fdopen(r, "rb", buffering=0) as f:
            os.set_blocking(r, False)
            while time.monotonic() < deadline:
                try:
                    c = f.read(1)
                except BlockingIOError:
                    c = None
                if c is None:
                    time.sleep(0.02)
                    continue
                if c in (b"", b"\n"):
                    break
                number += c
        if not number:
            self.stop()
            raise E2EError("Xvfb gave no display")
        self.display = ":" + number.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()


def headless_env(home, display):
    for d in ("config", "data", "cache", "run", "tmp"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    os.chmod(os.path.join(home, "run"), 0o700)
    env = {
        "PATH": TOOL_PATH,
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "NO_AT_BRIDGE": "1",
        "GSETTINGS_BACKEND": "memory",
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "TMPDIR": os.path.join(home, "tmp"),
    }
    if display:
        env["DISPLAY"] = display
    return env


# Page helpers, put in front of every script that runs in a page. They find controls by the
# text a user reads, only in the shown tab, and act on them with the events a user's action
# gives the page.
PAGE_HELPERS = r"""
const shown = () => [...document.querySelectorAll('.tab-content')].find(t => t.style.display !== 'none') || document;
const visible = el => !!el && el.getClientRects().length > 0;
const all = (sel, root) => [...(root || shown()).querySelectorAll(sel)].filter(visible);
const text = el => (el ? el.textContent.trim() : null);
const find = (sel, t, root) => {
  const hits = all(sel, root).filter(el => text(el) === t);
  if (hits.length !== 1) throw new Error(`${hits.length} elements ${sel} read ${JSON.stringify(t)}`);
  return hits[0];
};
const click = el => { el.click(); return true; };
const row = t => {
  const hits = all('.option-row, .preset-row, .preset-center-row, .format-row, .settings-row, .size-constraint-row')
    .filter(el => text(el.querySelector('.option-label, .preset-label, .format-label')) === t);
  if (hits.length !== 1) throw new Error(`${hits.length} rows read ${JSON.stringify(t)}`);
  return hits[0];
};
const checked = t => row(t).querySelector('input').checked;
const spin = t => {
  const hits = all('.spin-row').filter(el => text(el.querySelector('.spin-label')) === t);
  if (hits.length !== 1) throw new Error(`${hits.length} fields read ${JSON.stringify(t)}`);
  return hits[0].querySelector('input');
};
const type = (t, v) => {
  const input = spin(t);
  input.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(v));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
};
const status = () => text(document.querySelector('.tab-status'));
const items = () => all('.image-list__item').map(text);
const popup = () => {
  const p = [...document.querySelectorAll('.saved-popup')].filter(visible);
  if (p.length === 0) return null;
  return [text(p[0].querySelector('.saved-popup__count')), text(p[0].querySelector('.saved-popup__caption'))];
};
const closePopup = () => click(all('.saved-popup__ok')[0]);
const key = (code, target) => {
  const t = target || window;
  const init = { code, key: code === 'Space' ? ' ' : code, bubbles: true, cancelable: true };
  const down = new KeyboardEvent('keydown', init);
  (t === window ? document.body : t).dispatchEvent(down);
  (t === window ? document.body : t).dispatchEvent(new KeyboardEvent('keyup', init));
  return down.defaultPrevented;
};
const tab = t => click(find('.tab-btn', t, document));
"""


class Host:
    """The test host with the product's pages, driven over its control channel."""

    def __init__(self, home, display, args=(), name="host", env=None):
        self.home = home
        self.err_path = os.path.join(home, f"{name}.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [TESTHOST, "--pages", "product", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.err, env=dict(headless_env(home, display), **(env or {})),
            start_new_session=True)
        self.lines = queue.Queue()
        self.replies = {}
        self.events = []
        self.next_id = 1
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                j = json.loads(raw)
            except ValueError:
                continue
            self.lines.put(j)
        self.lines.put(None)

    def errors(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")[-3000:]

    def _pump(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            j = self.lines.get(timeout=min(left, 0.2))
        except queue.Empty:
            return True
        if j is None:
            raise E2EError(f"the test host ended (code {self.proc.poll()}); stderr:\n{self.errors()}")
        if "event" in j:
            self.events.append(j)
        elif "id" in j:
            self.replies[j["id"]] = j
        return True

    def wait_event(self, match, timeout=WAIT, what="event"):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if match(e):
                    return self.events.pop(i)
            try:
                if not self._pump(deadline):
                    raise E2EError(f"no {what} within {timeout} s; stderr:\n{self.errors()}")
            except E2EError:
                for i, e in enumerate(self.events):
                    if match(e):
                        return self.events.pop(i)
                raise

    def wait_loaded(self, window="main", timeout=WAIT):
        return self.wait_event(lambda e: e.get("event") == "loaded" and e.get("window") == window,
                               timeout, f"page load in window {window}")

    def wait_main_page(self, timeout=WAIT):
        """The main window's page loaded and drawn: its four tab buttons are there."""
        self.wait_loaded("main", timeout)
        self.until("all('.tab-btn', document).map(text)", ["CROP", "WATERMARK", "REDUCE / RESIZE", "SETTINGS"],
                   timeout=timeout, what="the tab bar")

    def request(self, req, timeout=WAIT):
        rid = self.next_id
        self.next_id += 1
        req = dict(req, id=rid)
        try:
            self.proc.stdin.write((json.dumps(req) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise E2EError(f"the test host is gone; stderr:\n{self.errors()}")
        deadline = time.monotonic() + timeout
        while rid not in self.replies:
            if not self._pump(deadline):
                raise E2EError(f"no reply to {req['op']} within {timeout} s; stderr:\n{self.errors()}")
        return self.replies.pop(rid)

    def eval(self, script, window="main", timeout=WAIT):
        r = self.request({"op": "eval", "window": window, "script": PAGE_HELPERS + script}, timeout)
        if "err" in r:
            raise E2EError(f"script in {window} failed: {r['err']}\n--- script:\n{script.strip()}")
        return r["ok"]

    def fire(self, script, window="main"):
        """Runs a script that ends its own window; an answer lost with the window is no failure."""
        self.request({"op": "eval", "window": window,
                      "script": PAGE_HELPERS + "setTimeout(() => { " + script + " }, 100); return null"})

    def until(self, script, expected=True, window="main", timeout=WAIT, what=None):
        """Polls a page expression until it gives `expected` (or, for a callable, passes it)."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = self.eval("return " + script, window)
            except E2EError as e:
                last = f"<{e}>".splitlines()[0]
            ok = expected(last) if callable(expected) else last == expected
            if ok:
                return last
            if time.monotonic() > deadline:
                raise E2EError(f"{what or script} gave {last!r} for {timeout} s, expected "
                               f"{'a matching value' if callable(expected) else repr(expected)}")
            time.sleep(0.05)

    def windows(self):
        return self.request({"op": "windows"})["ok"]

    def until_windows(self, expected, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            w = sorted(self.windows())
            if w == sorted(expected):
                return
            if time.monotonic() > deadline:
                raise E2EError(f"windows {w}, expected {sorted(expected)}")
            time.sleep(0.05)

    def answer_dialog(self, path, timeout=WAIT):
        """Waits for the one open file dialog and answers it with `path` (None: cancel)."""
        deadline = time.monotonic() + timeout
        while True:
            d = self.request({"op": "dialogs"})["ok"]
            if len(d) == 1:
                break
            if time.monotonic() > deadline:
                raise E2EError(f"expected one open file dialog, found {d}")
            time.sleep(0.05)
        r = self.request({"op": "dialog_finish", "index": 0, "path": path})
        if "err" in r:
            raise E2EError(f"dialog_finish: {r['err']}")
        return d[0]

    def drop(self, paths, window="main"):
        for step in ({"kind": "enter", "paths": paths, "x": 120, "y": 160},
                     {"kind": "over", "x": 130, "y": 170},
                     {"kind": "drop", "paths": paths, "x": 130, "y": 170}):
            r = self.request(dict(step, op="drag", window=window))
            if "err" in r:
                raise E2EError(f"drag: {r['err']}")

    def snapshot(self, name, window="main"):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        # Let a change of look or of the list paint before the picture is taken.
        self.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  " await new Promise(r => setTimeout(r, 120)); return null", window)
        r = self.request({"op": "snapshot", "window": window, "path": path})
        if "err" in r:
            raise E2EError(f"snapshot of {window}: {r['err']}")
        if os.path.getsize(path) < 2000:
            raise E2EError(f"snapshot {path} is nearly empty")
        return path

    def hold(self, command):
        """The next call of `command` waits, before it runs, until release(command): the page
        then waits for its job as long as the test needs, however fast the machine is."""
        r = self.request({"op": "hold", "command": command})
        if "err" in r:
            raise E2EError(f"hold: {r['err']}")

    def wait_held(self, command, timeout=WAIT):
        """The held call of `command` has come and waits."""
        self.wait_event(lambda e: e.get("event") == "hold" and e.get("name") == command
                        and e.get("phase") == "start", timeout, f"the held call of {command}")

    def release(self, command):
        r = self.request({"op": "release", "name": command})
        if "err" in r:
            raise E2EError(f"release: {r['err']}")

    def quit(self, timeout=20):
        """Ends the host by its own way out and gives its exit code."""
        if self.proc.poll() is None:
            try:
                self.request({"op": "quit", "code": 0}, timeout=10)
            except E2EError:
                pass
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=20):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            code = None
        self.kill()
        return code

    def kill(self):
        """Ends whatever is left of the host's process group."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        self.err.close()


class XInput:
    """Real pointer and key input through the X server (XTEST, by xdotool). With no window
    manager, keys go to the window under the pointer."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def xdo(self, *args):
        return run(["xdotool", *args], env=self.env)

    def window_at(self, title, timeout=WAIT):
        """The screen position of the window with that title."""
        deadline = time.monotonic() + timeout
        while True:
            r = subprocess.run([tool("xdotool"), "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, env=self.env, timeout=20)
            for wid in r.stdout.split():
                geo = self.xdo("getwindowgeometry", wid)
                pos = geo.split("Position:")[1].split()[0]
                x, y = (int(v) for v in pos.split(","))
                return x, y
            if time.monotonic() > deadline:
                raise E2EError(f"no visible window titled {title!r}")
            time.sleep(0.1)

    def click(self, x, y):
        self.xdo("mousemove", "--sync", str(int(x)), str(int(y)))
        self.xdo("click", "1")

    def key(self, x, y, name):
        self.xdo("mousemove", "--sync", str(int(x)), str(int(y)))
        self.xdo("key", name)


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class ScreenLine:
    """Reads one row of screen pixels on a 24-bit display, as often as it is asked (XGetImage
    through libX11: far quicker than a screenshot tool, so that no frame of a start is missed)."""

    def __init__(self, display, y, width):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise E2EError(f"cannot open display {display}")
        self.root = self.x11.XDefaultRootWindow(self.dpy)
        self.y, self.width = y, width

    def read(self, xs):
        """The row's pixels at the columns xs, as "#rrggbb" texts."""
        img = self.x11.XGetImage(self.dpy, self.root, 0, self.y, self.width, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            raise E2EError("XGetImage failed")
        try:
            im = img.contents
            if im.bits_per_pixel != 32 or im.byte_order != 0:
                raise E2EError(f"unexpected screen format: {im.bits_per_pixel} bits, order {im.byte_order}")
            raw = ctypes.string_at(im.data, 4 * self.width)
        finally:
            self.x11.XFree(img.contents.data)
            self.x11.XFree(img)
        return [f"#{raw[4 * x + 2]:02x}{raw[4 * x + 1]:02x}{raw[4 * x]:02x}" for x in xs]

    def clear(self):
        """Paints the bare screen black again (the root window keeps what windows left)."""
        self.x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XSetWindowBackground(self.dpy, self.root, 0)
        self.x11.XClearWindow(self.dpy, self.root)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

def close_window(display, window_id):
    """Asks a window to close as a window manager does when the user closes it: the
    WM_DELETE_WINDOW message of the WM_PROTOCOLS protocol (libX11 through ctypes)."""
    import ctypes

    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise E2EError(f"cannot open display {display}")
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window_id
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, window_id, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


class Feed:
    """A release feed over HTTPS on 127.0.0.1 with a certificate and a minisign key made here.

    Files are served from memory; large bodies go out in a few chunks with short pauses, so that
    the page's download progress has steps to show.
    """

    def __init__(self, work):
        self.dir = os.path.join(work, "feed")
        os.makedirs(self.dir)
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", key, "-out", self.cert])
        self.pub = os.path.join(self.dir, "minisign.pub")
        self.sec = os.path.join(self.dir, "minisign.key")
        run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec])
        with open(self.pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.files = {}
        self.requests = []
        # When set, a chunked download waits for a release of this semaphore before every chunk
        # after the first, so that a test can look at the progress between chunks.
        self.gate = None
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = max(1, len(body) // 4) if len(body) > 100000 else len(body)
                for i in range(0, len(body), step):
                    if i and feed.gate is not None and not feed.gate.acquire(timeout=WAIT):
                        return
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    if step < len(body) and feed.gate is None:
                        time.sleep(0.15)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def sign(self, data):
        """The Base64 text of a minisign signature file of `data`, as a manifest carries it."""
        path = os.path.join(self.dir, "signed.bin")
        with open(path, "wb") as f:
            f.write(data)
        run(["minisign", "-S", "-s", self.sec, "-m", path, "-x", path + ".minisig"], input="")
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def host_args(self):
        return ["--updater-endpoint", self.base + "/tessera/latest.json", "--updater-ca", self.cert,
                "--updater-pubkey", self.pubkey]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Image checks, by ImageMagick (an independent decoder).

def identify(path):
    """(format, width, height) of an image file."""
    out = run(["identify", "-format", "%m %w %h\n", path]).split("\n")[0].split()
    return out[0], int(out[1]), int(out[2])


def differing_pixels(a, b):
    """The number of pixels in which two images differ (alpha included); sizes must agree."""
    r = subprocess.run([tool("compare"), "-metric", "AE", a, b, "null:"], capture_output=True, text=True, timeout=60)
    if r.returncode > 1:
        raise E2EError(f"compare {a} {b}: {r.stderr.strip()}")
    return float(r.stderr.split()[0])


def psnr(a, b):
    r = subprocess.run([tool("compare"), "-metric", "PSNR", a, b, "null:"], capture_output=True, text=True, timeout=60)
    if r.returncode > 1:
        raise E2EError(f"compare {a} {b}: {r.stderr.strip()}")
    v = r.stderr.split()[0]
    return float("inf") if v == "inf" else float(v)


def pixel(path, x, y):
    """One pixel as (r, g, b, a), 8 bits each."""
    r = subprocess.run([tool("convert"), path, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgba:-"],
                       capture_output=True, timeout=60)
    if r.returncode != 0 or len(r.stdout) != 4:
        raise E2EError(f"pixel ({x}, {y}) of {path}: {r.stderr.decode(errors='replace').strip()}")
    return tuple(r.stdout)


def make_image(path, size, spec):
    """An image made by ImageMagick from a size such as '200x150' and a source such as
    'gradient:red-blue'; the format follows the file name."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run(["convert", "-size", size, spec, path])
    return path


def copy_tree(src, dst):
    shutil.copytree(src, dst)
    return dst
