"""End-to-end journeys of the pages in the real program: numbers typed with real keys through
the X server, the preview canvases after tab switches with large photos, and the list after
runs that replace their sources.

Each class is one session, as in test_e2e.py; run one with `python3 test_pages.py TypedNumbers`.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from test_e2e import GRADIENT, Session  # noqa: E402


class TypedNumbers(Session):
    """Numbers typed into the fields with the keyboard, as a user types them: a sign over the
    selected value, an emptied field, "-0" and decimals, in every field with a negative range."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.xi = h.XInput(cls.x.display)

    def keys(self, label, *keys):
        """Clicks into the field with the pointer, then presses the keys (xdotool key names)."""
        wx, wy = self.xi.window_at("Tessera")
        x, y = self.eval(f"const r = spin({json.dumps(label)}).getBoundingClientRect();"
                         " return [r.x + r.width / 2, r.y + r.height / 2]")
        # One xdotool run: the X server takes the move and the click in this order. (A synced
        # move to where the pointer already is would wait for ever.)
        self.xi.xdo("mousemove", str(int(wx + x)), str(int(wy + y)), "click", "1")
        self.until(f"document.activeElement === spin({json.dumps(label)})", what=f"the focus in {label!r}")
        self.xi.xdo("key", "--delay", "40", *keys)

    def shown(self, label):
        return self.eval(f"return spin({json.dumps(label)}).value")

    def leave(self, label):
        """Tab moves the focus on; the field then shows the value that the tab holds."""
        self.xi.xdo("key", "Tab")
        self.until(f"document.activeElement !== spin({json.dumps(label)})", what=f"the focus leaving {label!r}")
        return self.shown(label)

    def check_field(self, label, decimals=True):
        cases = [
            (("ctrl+a", "minus", "5"), "-5", "-5"),
            (("ctrl+a", "BackSpace"), "", "0"),
            (("ctrl+a", "BackSpace", "minus", "2", "5"), "-25", "-25"),
            (("ctrl+a", "minus", "0"), "-0", "0"),
        ]
        if decimals:
            cases.append((("ctrl+a", "minus", "2", "period", "5"), "-2.5", "-2.5"))
        for keys, typing, after in cases:
            self.keys(label, "ctrl+a", "1", "0")
            self.assertEqual(self.leave(label), "10", label)
            self.keys(label, *keys)
            self.until(f"spin({json.dumps(label)}).value", typing, what=f"{label!r} after {keys}")
            self.assertEqual(self.leave(label), after, f"{label!r} after {keys} and Tab")

    def test_1_resize_percent_reduces(self):
        self.show_tab("REDUCE / RESIZE")
        d = self.folder("reduce", {"a.png": ("400x300", GRADIENT)})
        self.open_with_dialog("Choose Image", os.path.join(d, "a.png"))
        self.items_become(["a.png [400x300]"])
        self.click_row("PNG")
        self.check_field("Resize %")
        # Over 10, "-" and "5" make -5: the result is smaller, not larger.
        self.keys("Resize %", "ctrl+a", "1", "0")
        self.leave("Resize %")
        self.keys("Resize %", "ctrl+a", "minus", "5", "0")
        self.assertEqual(self.leave("Resize %"), "-50")
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        self.assertEqual(h.identify(os.path.join(d, "rds_pics", "a.png")), ("PNG", 200, 150))

    def test_2_tilts_and_rotation(self):
        self.show_tab("WATERMARK")
        d = self.folder("bases", {"base.png": ("300x200", "xc:blue")})
        self.open_with_dialog("Choose Base Image", os.path.join(d, "base.png"))
        self.items_become(["base.png [300x200]"])
        for label in ("Tilt X°", "Tilt Y°", "Rotate Z°"):
            self.check_field(label)

    def test_3_crop_position_outside_the_image(self):
        self.show_tab("CROP")
        d = self.folder("crop", {"a.png": ("400x300", GRADIENT)})
        src = os.path.join(d, "a.png")
        h.run(["convert", src, "-depth", "8", src])  # 8 bits, so that the pixels compare exactly
        self.open_with_dialog("Choose an Image", src)
        self.items_become(["a.png [400x300]"])
        self.click_row("Size constraints:")
        self.until("!checked('Size constraints:')")
        # The limits are the longer side, 400; the crop is 200 by 150.
        self.check_field("X : max 200", decimals=False)
        self.check_field("Y : max 250", decimals=False)
        self.keys("X : max 200", "ctrl+a", "minus", "5", "0")
        self.assertEqual(self.leave("X : max 200"), "-50")
        self.keys("Y : max 250", "ctrl+a", "minus", "4", "0")
        self.assertEqual(self.leave("Y : max 250"), "-40")
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        out = os.path.join(d, "crp_pics", "a.png")
        self.assertEqual(h.identify(out)[1:], (200, 150))
        # The part left of and above the image is transparent; the rest is the image's corner.
        self.assertEqual(h.pixel(out, 10, 10)[3], 0)
        self.assertEqual(h.pixel(out, 60, 50), h.pixel(src, 10, 10))


    def rect_left(self, w, hh):
        """The left edge, in image pixels, of the crop rectangle that the CROP canvas shows over
        a solid w x hh image, as the screen shows it: on the row through the rectangle, the first
        pixel that differs from the row below it, which lies outside the rectangle."""
        c = self.eval("const c = all('.preview-canvas')[0]; const r = c.getBoundingClientRect();"
                      " return [Math.round(r.x), Math.round(r.y), c.width, c.height]")
        x, y, cw, ch = c
        s = min(cw / w, ch / hh)
        off_x, off_y = round((cw - round(w * s)) / 2), round((ch - round(hh * s)) / 2)
        shot = self.host.snapshot("typed-numbers")
        rows = []
        for image_row in (hh // 4, hh * 3 // 4):
            rows.append(subprocess.run(
                [h.tool("convert"), shot, "-crop", f"{cw}x1+{x}+{y + off_y + round(image_row * s)}",
                 "-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=60).stdout)
        inside, outside = rows
        for col in range(cw):
            a, b = inside[3 * col:3 * col + 3], outside[3 * col:3 * col + 3]
            if max(abs(p - q) for p, q in zip(a, b)) > 30:
                return round((col - off_x) / s)
        return None

    def poll(self, read, want, what):
        deadline = time.monotonic() + h.WAIT
        while (got := read()) != want:
            if time.monotonic() > deadline:
                self.fail(f"{what} gave {got!r} for {h.WAIT} s, expected {want!r}")
            time.sleep(0.05)
        return got

    def key_by_key(self, label, keys, texts, used, used_now):
        """Presses the keys one by one into the focused field; after each, what the field shows
        (None while it holds no number yet, as after a lone "-") and the value the page uses,
        read by `used_now` once the key has been taken."""
        self.eval("window.__keys = 0; if (!window.__counting) { window.__counting = true;"
                  " document.addEventListener('keyup', () => window.__keys++, true); } return null")
        seen = []
        for n, k in enumerate(keys, 1):
            self.xi.xdo("key", k)
            self.until("window.__keys", n, what=f"the key {k!r} taken by {label!r}")
            text = self.eval(f"const i = spin({json.dumps(label)}); return i.validity.badInput ? null : i.value")
            want = used[len(seen)]
            self.poll(used_now, want, f"the value used after {keys[:n]} in {label!r}")
            seen.append((text, want))
        self.assertEqual(seen, list(zip(texts, used)), f"{label!r} typed {keys}")

    def test_4_crop_fields_key_by_key(self):
        """As a user types them: every key leaves the field showing the value the crop uses."""
        self.show_tab("CROP")
        # Tall and narrow: the canvas shows it with room on both sides for a rectangle that
        # starts left of the image.
        d = self.folder("keys", {"blue.png": ("20x200", "xc:blue")})
        self.open_with_dialog("Choose an Image", os.path.join(d, "blue.png"))
        self.items_become(["blue.png [20x200]"])
        self.set_row("Size constraints:", True)
        # The crop is 10 by 100 at (0, 0): X runs from 0 to 10.
        rect = lambda: self.rect_left(20, 200)  # noqa: E731
        self.poll(rect, 0, "the crop rectangle")
        self.keys("X : max 10", "ctrl+a")
        self.key_by_key("X : max 10", ["minus", "5", "0"], [None, "0", "0"], [0, 0, 0], rect)
        self.assertEqual(self.leave("X : max 10"), "0")

        # Width runs from 1: an emptied field holds 1 and shows it. The X row's limit, 20 less
        # the width, tells the width that the crop uses.
        width = lambda: self.eval(  # noqa: E731
            "return Number(all('.spin-label').map(text).find(t => t.startsWith('X : max')).slice(8))")
        self.keys("Width: Max 20", "ctrl+a")
        self.key_by_key("Width: Max 20", ["BackSpace", "7", "BackSpace", "BackSpace"],
                        ["1", "17", "1", "1"], [19, 3, 19, 19], width)
        self.assertEqual(self.leave("Width: Max 20"), "1")
        self.keys("Width: Max 20", "ctrl+a", "1", "0")
        self.leave("Width: Max 20")
        self.poll(width, 10, "the width back at 10")

        # Without the constraints X runs from -200 to 190: the sign and the digits are kept.
        self.click_row("Size constraints:")
        self.until("!checked('Size constraints:')")
        room = self.eval("const c = all('.preview-canvas')[0]; const s = Math.min(c.width / 20, c.height / 200);"
                         " return Math.floor((c.width - Math.round(20 * s)) / 2 / s)")
        self.assertGreater(room, 55, "the canvas shows 55 image pixels left of the image")
        self.keys("X : max 190", "ctrl+a")
        self.key_by_key("X : max 190", ["minus", "5", "0"], [None, "-5", "-50"], [0, -5, -50], rect)
        self.assertEqual(self.leave("X : max 190"), "-50")

class CanvasesShownAgain(Session):
    """The CROP and WATERMARK canvases showing 12 MP photos, after a switch to another tab and
    back: the same picture, also when the hidden canvas has lost its pixels meanwhile (as the
    web view may drop a hidden canvas's backing store)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.photos = os.path.join(cls.work, "photos")
        for name, spec in (("a.jpg", "gradient:#2050b0-#d09040"), ("b.jpg", "gradient:#b02050-#40d090")):
            h.make_image(os.path.join(cls.photos, name), "4000x3000", spec)
        cls.mark = h.make_image(os.path.join(cls.work, "marks", "wm.png"), "200x100", "xc:red")

    def canvas_shot(self, name):
        """The shown tab's canvas as the screen shows it, cut out of a snapshot of the window."""
        x, y, w, hh = self.eval("const c = all('.preview-canvas')[0]; const r = c.getBoundingClientRect();"
                                " return [Math.round(r.x), Math.round(r.y), c.width, c.height]")
        shot = self.host.snapshot(name)
        out = os.path.join(self.work, name + "-canvas.png")
        h.run(["convert", shot, "-crop", f"{w}x{hh}+{x}+{y}", "+repage", out])
        return out

    def spread(self, path):
        return float(h.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"]))

    def shot_until(self, name, ok, what):
        deadline = time.monotonic() + h.WAIT
        while True:
            shot = self.canvas_shot(name)
            if ok(shot):
                return shot
            if time.monotonic() > deadline:
                self.fail(f"the canvas never showed {what}; last seen in {shot}")
            time.sleep(0.3)

    def check_tab(self, tab, button):
        self.show_tab(tab)
        self.open_with_dialog(button, os.path.join(self.photos, "a.jpg"))
        self.items_become(["a.jpg [4000x3000]"])
        self.click_row("All in the Folder")
        self.until("items().length", 2)
        if tab == "WATERMARK":
            self.open_with_dialog("Choose Watermark", self.mark)
            self.status_becomes("Watermark: wm.png")
        name = tab.lower()
        # The photo drawn: a picture that no longer changes.
        last = [None]

        def settled(shot):
            same = last[0] is not None and h.differing_pixels(shot, last[0]) == 0
            last[0] = shot if not same else last[0]
            if not same:
                os.replace(shot, shot + ".last.png")
                last[0] = shot + ".last.png"
            return same and self.spread(shot) > 0.05

        before = self.shot_until(f"{name}-before", settled, "the photo")
        shown = lambda shot: h.differing_pixels(shot, before) == 0  # noqa: E731
        self.show_tab("REDUCE / RESIZE")
        self.show_tab(tab)
        self.shot_until(f"{name}-again", shown, "the same photo after a tab switch")
        # The hidden canvas loses its pixels.
        self.show_tab("REDUCE / RESIZE")
        self.eval("for (const c of document.querySelectorAll('.preview-canvas'))"
                  " c.getContext('2d').clearRect(0, 0, c.width, c.height); return null")
        self.show_tab(tab)
        self.shot_until(f"{name}-redrawn", shown, "the same photo after its pixels were dropped")

    def test_1_crop(self):
        self.check_tab("CROP", "Choose an Image")

    def test_2_watermark(self):
        self.check_tab("WATERMARK", "Choose Base Image")


class InPlaceRuns(Session):
    """Runs with "Keep original files" off replace their sources; the list then shows the new
    sizes, and the next run works on the image as it now is."""

    def test_1_crop_twice(self):
        d = self.folder("crop", {"photo.jpg": ("4000x3000", "gradient:#2050b0-#d09040")})
        src = os.path.join(d, "photo.jpg")
        self.open_with_dialog("Choose an Image", src)
        self.items_become(["photo.jpg [4000x3000]"])
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("Saved: photo.jpg")
        self.popup_shows(1)
        self.assertEqual(h.identify(src), ("JPEG", 2000, 1500))
        first = shutil.copy(src, os.path.join(self.work, "first.jpg"))
        self.items_become(["photo.jpg [2000x1500]"])
        self.assertEqual(self.eval("return [spin('Width: Max 2000').value, spin('Height: Max 1500').value]"),
                         ["1000", "750"])
        # The bottom-right quarter of the image as it now is, not a rectangle beside it.
        self.click_row("Bottom-Right")
        self.until("checked('Bottom-Right')")
        self.apply()
        self.status_becomes("Saved: photo.jpg")
        self.popup_shows(1)
        self.assertEqual(h.identify(src), ("JPEG", 1000, 750))
        self.items_become(["photo.jpg [1000x750]"])
        ref = os.path.join(self.work, "ref.png")
        h.run(["convert", first, "-crop", "1000x750+1000+750", "+repage", ref])
        self.assertGreater(h.psnr(src, ref), 30)

    def test_2_reduce_in_the_source_format(self):
        self.show_tab("REDUCE / RESIZE")
        d = self.folder("reduce", {"a.png": ("400x300", GRADIENT)})
        src = os.path.join(d, "a.png")
        self.open_with_dialog("Choose Image", src)
        self.items_become(["a.png [400x300]"])
        self.type("Resize %", -50)
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        self.assertEqual(h.identify(src), ("PNG", 200, 150))
        self.items_become(["a.png [200x150]"])
        # The preview shows the file as it now is.
        self.until("all('.preview-img')[0].complete && all('.preview-img')[0].naturalWidth", 200,
                   what="the preview's picture")


class ClicksDuringARun(Session):
    """Real clicks while a bulk crop replaces large photos take effect at once; at the end the
    status line is written, and the popup shows when its tab is shown again; the list and the
    canvas then show the files as they now are."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.xi = h.XInput(cls.x.display)

    def real_click(self, element_js):
        wx, wy = self.xi.window_at("Tessera")
        x, y = self.eval(f"const b = ({element_js}).getBoundingClientRect();"
                         " return [b.x + b.width / 2, b.y + b.height / 2]")
        self.xi.xdo("mousemove", str(int(wx + x)), str(int(wy + y)), "click", "1")

    def running(self):
        return self.eval("return status()") == "Cropping…"

    def test_crop_in_place(self):
        # Noisy 12 MP PNGs, two per processor (links to one file).
        photo = os.path.join(self.work, "photo.png")
        h.run(["convert", "-size", "4000x3000", "xc:gray50", "-attenuate", "0.6", "+noise", "Gaussian", photo])
        d = os.path.join(self.pics, "run")
        os.makedirs(d)
        count = max(4, 2 * len(os.sched_getaffinity(0)))
        names = [f"photo-{i:02}.png" for i in range(count)]
        for n in names:
            os.link(photo, os.path.join(d, n))
        self.open_with_dialog("Choose an Image", os.path.join(d, names[0]))
        self.items_become([names[0] + " [4000x3000]"])
        self.set_row("All in the Folder", True)
        self.status_becomes(f"{count} images loaded")
        self.type("Width: Max 4000", 3990)
        self.type("Height: Max 3000", 2990)
        self.set_row("Keep original files", False)
        # The job waits until the clicks are done, on a machine of any speed.
        self.host.hold("crop_bulk")
        self.real_click("find('.btn--apply', 'APPLY')")
        self.host.wait_held("crop_bulk")
        self.status_becomes("Cropping…")
        # During the run: another row, another tab and an option there.
        self.real_click("all('.image-list__item')[2]")
        self.until("text(all('.image-list__item--active')[0])", names[2] + " [4000x3000]",
                   what="the row clicked during the run")
        self.real_click("find('.tab-btn', 'WATERMARK', document)")
        self.until("text(document.querySelector('.tab-btn--active'))", "WATERMARK")
        self.real_click("row('Keep original files')")
        self.until("checked('Keep original files')", False, what="the option clicked during the run")
        self.assertTrue(self.running(), "the page stopped waiting for the held job")
        self.host.release("crop_bulk")
        # The end, on the hidden tab: the status line; the popup once CROP is shown again.
        self.status_becomes(f"{count} of {count} images cropped", timeout=200)
        self.assertIsNone(self.eval("return popup()"), "no popup over another tab")
        self.real_click("find('.tab-btn', 'CROP', document)")
        self.until("text(document.querySelector('.tab-btn--active'))", "CROP")
        self.popup_shows(count)
        self.assertEqual(h.identify(os.path.join(d, names[0])), ("PNG", 3990, 2990))
        # The list as the files now are, the clicked row still selected, its crop from its size.
        self.items_become([n + " [3990x2990]" for n in names])
        self.assertEqual(self.eval("return [text(all('.image-list__item--active')[0]),"
                                   " spin('Width: Max 3990').value, spin('Height: Max 2990').value]"),
                         [names[2] + " [3990x2990]", "1995", "1495"])
        self.host.snapshot("crop-after-run")
        self.real_click("find('.tab-btn', 'WATERMARK', document)")
        self.until("checked('Keep original files')", False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
