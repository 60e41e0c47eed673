"""End-to-end journeys: the real program (the test host with the product's pages) under a
private X server, driven through its own pages as a user drives it.

Each class is one session: its own display, home and program, ended at the close. Run one
with `python3 test_e2e.py CropJourneys`; TESSERA_TESTHOST names the test host binary and
TESSERA_E2E_ARTIFACTS the folder for the screenshots.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class Session(unittest.TestCase):
    """One display, one home, one running program for the tests of a class, in name order."""

    host_args = ()

    @classmethod
    def setUpClass(cls):
        if not h.TESTHOST or not os.access(h.TESTHOST, os.X_OK):
            raise unittest.SkipTest("TESSERA_TESTHOST does not name the test host")
        cls.work = tempfile.mkdtemp(prefix="tessera-e2e-")
        cls.home = os.path.join(cls.work, "home")
        cls.pics = os.path.join(cls.work, "pics")
        os.makedirs(cls.home)
        cls.x = h.Xvfb(cls.work)
        cls.host = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, args=None):
        cls.host = h.Host(cls.home, cls.x.display, list(cls.host_args if args is None else args))
        cls.host.wait_main_page()

    @classmethod
    def restart(cls, args=None):
        code = cls.host.quit()
        assert code == 0, f"the program ended with {code}"
        cls.start(args)

    @classmethod
    def tearDownClass(cls):
        if cls.host:
            cls.host.quit()
        cls.x.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    # What a user does.
    def eval(self, script, window="main"):
        return self.host.eval(script, window)

    def until(self, script, expected=True, **kw):
        return self.host.until(script, expected, **kw)

    def click_button(self, label):
        self.eval(f"return click(find('.btn', {json.dumps(label)}))")

    def click_row(self, label):
        self.eval(f"return click(row({json.dumps(label)}))")

    def set_row(self, label, on):
        if self.eval(f"return checked({json.dumps(label)})") != on:
            self.click_row(label)
        self.until(f"checked({json.dumps(label)})", on, what=f"the box of {label!r}")

    def type(self, label, value):
        self.eval(f"return type({json.dumps(label)}, {json.dumps(value)})")
        self.until(f"Number(spin({json.dumps(label)}).value)", value, what=f"the field {label!r}")

    def show_tab(self, name):
        self.eval(f"return tab({json.dumps(name)})")
        self.until("text(document.querySelector('.tab-btn--active'))", name)

    def open_with_dialog(self, button, path):
        """Clicks an open button and answers the file dialog it shows with `path`."""
        self.click_button(button)
        deadline = time.monotonic() + h.WAIT
        while not self.host.request({"op": "dialogs"})["ok"]:
            st = self.eval("return status()")
            if st.startswith("Dialog error"):
                self.fail(f"{button!r} showed no file dialog; the status line reads {st!r}")
            if time.monotonic() > deadline:
                self.fail(f"{button!r} showed no file dialog within {h.WAIT} s; status {st!r}")
            time.sleep(0.05)
        return self.host.answer_dialog(path)

    def preview_ready(self):
        """The preview window is open and its page shows the stored image."""
        self.host.until_windows(["main", "preview"])
        self.host.wait_loaded("preview")
        self.until("!!document.querySelector('img') && document.querySelector('img').complete",
                   window="preview", what="the preview image")
        self.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null",
                  "preview")

    def apply(self):
        self.until("!find('.btn--apply', 'APPLY').disabled", what="APPLY enabled")
        self.eval("return click(find('.btn--apply', 'APPLY'))")

    def status_becomes(self, text, timeout=h.WAIT):
        return self.until("status()", text, timeout=timeout, what="the status line")

    def popup_shows(self, count):
        self.until("popup()", [str(count), ("Image" if count == 1 else "Images") + " Saved"], what="the popup")
        self.eval("return closePopup()")
        self.until("popup()", None, what="the popup after OK")

    def items_become(self, names, timeout=h.WAIT):
        return self.until("items()", names, timeout=timeout, what="the image list")

    # Files.
    def folder(self, name, images):
        """A folder of images made by ImageMagick: {file name: (size, source)}."""
        d = os.path.join(self.pics, name)
        for file, (size, spec) in images.items():
            h.make_image(os.path.join(d, file), size, spec)
        return d

    def expected_crop(self, src, w, h_, x, y, name):
        out = os.path.join(self.work, "expected", name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        h.run(["convert", src, "-crop", f"{w}x{h_}+{x}+{y}", "+repage", out])
        return out

    def assert_same_pixels(self, got, expected):
        self.assertEqual(h.identify(got)[1:], h.identify(expected)[1:], f"size of {got}")
        self.assertEqual(h.differing_pixels(got, expected), 0, f"{got} differs from {expected}")


GRADIENT = "gradient:red-blue"
CHECKS = "pattern:checkerboard"


class CropJourneys(Session):
    """CROP: open one image, the Space preview, APPLY with "Keep original files" on and off,
    a whole folder as a bulk run, a drop of files."""

    def test_1_open_one_image_and_apply_keeping_the_original(self):
        d = self.folder("one", {"a.png": ("200x150", GRADIENT), "b.png": ("90x60", CHECKS)})
        src = os.path.join(d, "a.png")
        original = shutil.copy(src, os.path.join(self.work, "a-original.png"))
        self.open_with_dialog("Choose an Image", src)
        self.items_become(["a.png [200x150]"])
        # One image opened: its own half size at the top-left corner, and no status text.
        self.assertEqual(self.eval("return [status(), spin('Width: Max 200').value, spin('Height: Max 150').value,"
                                   " checked('Top-Left'), checked('All in the Folder')]"),
                         ["Ready", "100", "75", True, False])
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        out = os.path.join(d, "crp_pics", "a.png")
        self.assertEqual(h.identify(out), ("PNG", 100, 75))
        self.assert_same_pixels(out, self.expected_crop(original, 100, 75, 0, 0, "a-tl.png"))
        self.assertTrue(os.path.exists(src) and h.differing_pixels(src, original) == 0, "the source stays")
        # Again: a free name beside the first result.
        self.apply()
        self.until("status()", lambda s: s.startswith("Saved: ") and s != "Saved: a.png", what="a second free name")
        self.popup_shows(1)
        self.assertEqual(len(os.listdir(os.path.join(d, "crp_pics"))), 2)
        type(self).one = (d, original)

    def test_2_space_opens_and_closes_the_preview(self):
        d, original = self.one
        self.eval("return key('Space')")
        self.preview_ready()
        alt, src, hint = self.eval("const i = document.querySelector('img');"
                                   "return [i.alt, i.src, document.body.innerText.trim()]", "preview")
        self.assertEqual(alt, "Crop preview")
        self.assertIn("Space / Esc / click to close", hint)
        self.assertTrue(src.startswith("data:image/png;base64,"), src[:40])
        shown = os.path.join(self.work, "preview.png")
        with open(shown, "wb") as f:
            f.write(base64.b64decode(src.split(",", 1)[1]))
        self.assertEqual(h.identify(shown)[0], "PNG")
        self.assertEqual(h.identify(shown)[1] * 75, h.identify(shown)[2] * 100, "the preview keeps the crop's shape")
        self.host.snapshot("preview-crop", "preview")
        self.status_becomes("Ready")
        # Space in the main window again closes it.
        self.eval("return key('Space')")
        self.host.until_windows(["main"])
        # Opened again, it closes itself on Escape; the next Space opens a new one.
        self.eval("return key('Space')")
        self.preview_ready()
        self.host.fire("key('Escape')", "preview")
        self.host.until_windows(["main"])
        self.eval("return key('Space')")
        self.preview_ready()
        self.host.fire("document.querySelector('img').parentElement.click()", "preview")
        self.host.until_windows(["main"])

    def test_3_apply_without_keeping_the_original_replaces_it(self):
        d, original = self.one
        self.set_row("Keep original files", False)
        self.click_row("Bottom-Right")
        self.until("checked('Bottom-Right') && !checked('Top-Left')")
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        src = os.path.join(d, "a.png")
        self.assert_same_pixels(src, self.expected_crop(original, 100, 75, 100, 75, "a-br.png"))
        self.assertEqual(len(os.listdir(os.path.join(d, "crp_pics"))), 2, "nothing more in crp_pics")
        self.assertEqual(sorted(f for f in os.listdir(d) if f != "crp_pics"), ["a.png", "b.png"],
                         "no temporary file left")

    def test_4_a_failed_apply_shows_the_error_alone(self):
        d, _ = self.one
        os.remove(os.path.join(d, "a.png"))
        self.apply()
        status = self.until("status()", lambda s: s not in ("Ready", "Cropping…", "Saved: a.png"),
                            what="the error text")
        self.assertIn("a.png", status)
        self.assertFalse(status.startswith("Saved"), status)
        self.assertIsNone(self.eval("return popup()"))
        self.until("!find('.btn--apply', 'APPLY').disabled", what="APPLY enabled again")

    def test_5_a_whole_folder_in_one_bulk_run(self):
        self.click_button("Reset")
        self.status_becomes("Ready")
        self.items_become([])
        sizes = {"a.png": (200, 150), "b.bmp": (160, 120), "c.png": (120, 90)}
        d = self.folder("all", {n: (f"{w}x{hh}", GRADIENT if n != "c.png" else CHECKS)
                                for n, (w, hh) in sizes.items()})
        h.make_image(os.path.join(d, "notes.txt.png.txt"), "4x4", "xc:white")  # not an image name
        originals = {n: shutil.copy(os.path.join(d, n), os.path.join(self.work, "orig-" + n)) for n in sizes}
        self.open_with_dialog("Choose an Image", os.path.join(d, "b.bmp"))
        self.items_become(["b.bmp [160x120]"])
        self.click_row("All in the Folder")
        self.status_becomes("3 images loaded")
        self.assertEqual(sorted(self.eval("return items()")), ["a.png [200x150]", "b.bmp [160x120]", "c.png [120x90]"])
        # The crop fits every image of the folder: the limits are its smallest sizes.
        self.type("Width: Max 120", 80)
        self.type("Height: Max 90", 60)
        self.click_row("Center")
        self.apply()
        self.status_becomes("3 of 3 images cropped")
        self.popup_shows(3)
        out = os.path.join(d, "crp_pics")
        self.assertEqual(sorted(os.listdir(out)), sorted(sizes))
        for n, (W, H) in sizes.items():
            x, y = (W - 80) // 2, (H - 60) // 2
            self.assert_same_pixels(os.path.join(out, n), self.expected_crop(originals[n], 80, 60, x, y, "c-" + n))
        self.assertTrue(h.identify(os.path.join(out, "b.bmp"))[0].startswith("BMP"))
        # Without keeping the originals, every source is replaced by its crop.
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("3 of 3 images cropped")
        self.popup_shows(3)
        for n, (W, H) in sizes.items():
            x, y = (W - 80) // 2, (H - 60) // 2
            self.assert_same_pixels(os.path.join(d, n), self.expected_crop(originals[n], 80, 60, x, y, "c-" + n))
        self.assertEqual(len(os.listdir(out)), 3)
        # A task that fails only lowers the count.
        os.remove(os.path.join(d, "c.png"))
        self.set_row("Keep original files", True)
        self.apply()
        self.status_becomes("2 of 3 images cropped")
        self.popup_shows(2)
        self.assertEqual(len(os.listdir(out)), 5)

    def test_6_all_in_the_folder_keeps_the_opened_image_selected(self):
        self.click_button("Reset")
        self.items_become([])
        d = self.folder("select", {"a.png": ("100x80", GRADIENT), "b.png": ("60x40", CHECKS),
                                   "c.png": ("50x30", GRADIENT)})
        self.open_with_dialog("Choose an Image", os.path.join(d, "b.png"))
        self.items_become(["b.png [60x40]"])
        self.click_row("All in the Folder")
        self.status_becomes("3 images loaded")
        self.assertEqual(self.eval("return [text(all('.image-list__item--active')[0]),"
                                   " spin('Width: Max 50').value, spin('Height: Max 30').value]"),
                         ["b.png [60x40]", "30", "20"],
                         "the opened image stays selected and sets the crop size")
        # Off again: the opened image alone.
        self.click_row("All in the Folder")
        self.items_become(["b.png [60x40]"])

    def test_7_dropped_files(self):
        self.click_button("Reset")
        self.items_become([])
        d1 = self.folder("drop1", {"x.png": ("64x48", GRADIENT)})
        d2 = self.folder("drop2", {"Y.PNG": ("40x30", CHECKS)})
        with open(os.path.join(d2, "readme.txt"), "w") as f:
            f.write("not an image")
        paths = [os.path.join(d1, "x.png"), os.path.join(d2, "readme.txt"), os.path.join(d2, "Y.PNG")]
        # Files hovering over the window outline the list.
        r = self.host.request({"op": "drag", "window": "main", "kind": "enter", "paths": paths, "x": 100, "y": 200})
        self.assertIn("ok", r)
        self.until("all('.image-list')[0].classList.contains('drag-over')", what="the outline while dragging")
        self.host.drop(paths)
        self.status_becomes("2 images loaded")
        self.items_become(["x.png [64x48]", "Y.PNG [40x30]"])
        self.assertFalse(self.eval("return all('.image-list')[0].classList.contains('drag-over')"))
        # A bulk run writes into the folder of the first dropped file.
        self.apply()
        self.status_becomes("2 of 2 images cropped")
        self.popup_shows(2)
        self.assertEqual(sorted(os.listdir(os.path.join(d1, "crp_pics"))), ["Y.PNG", "x.png"])
        # "One by one" sends the selected image alone.
        self.click_row("One by one")
        self.eval("return click(all('.image-list__item')[1])")
        self.until("text(all('.image-list__item--active')[0])", "Y.PNG [40x30]")
        self.apply()
        self.until("status()", lambda s: s.startswith("Saved: Y"), what="the single run's answer")
        self.popup_shows(1)
        self.assertEqual(len(os.listdir(os.path.join(d1, "crp_pics"))), 3)
        # A drop while SETTINGS is shown changes nothing.
        self.show_tab("SETTINGS")
        self.host.drop([os.path.join(d1, "x.png")])
        time.sleep(0.5)
        self.show_tab("CROP")
        self.assertEqual(self.eval("return items()"), ["x.png [64x48]", "Y.PNG [40x30]"])


    def test_8_real_pointer_and_keys(self):
        """The same through the X server: a mouse click on a tab, Space in the main window and
        Escape in the preview window, with the pointer over each."""
        xi = h.XInput(self.x.display)
        wx, wy = xi.window_at("Tessera")
        bx, by = self.eval("const b = find('.tab-btn', 'WATERMARK', document).getBoundingClientRect();"
                           " return [b.x + b.width / 2, b.y + b.height / 2]")
        xi.click(wx + bx, wy + by)
        self.until("text(document.querySelector('.tab-btn--active'))", "WATERMARK", what="the tab after a click")
        bx, by = self.eval("const b = find('.tab-btn', 'CROP', document).getBoundingClientRect();"
                           " return [b.x + b.width / 2, b.y + b.height / 2]")
        xi.click(wx + bx, wy + by)
        self.until("text(document.querySelector('.tab-btn--active'))", "CROP", what="the tab after a click")
        # Away from any button, so that Space has no default action to take.
        xi.key(wx + 380, wy + 300, "space")
        self.preview_ready()
        px, py = xi.window_at("Crop Preview")
        xi.key(px + 550, py + 400, "Escape")
        self.host.until_windows(["main"])

    def test_9_a_preview_larger_than_web_storage_holds_is_shown(self):
        """Web storage holds 5 MiB per origin: the PNG data URL of a noisy 1600x1200 image is
        about 7.7 million characters, and its preview is shown all the same, pixel for pixel."""
        d = os.path.join(self.pics, "large")
        src = os.path.join(d, "noise.png")
        os.makedirs(d)
        h.run(["convert", "-size", "1600x1200", "-seed", "7", "xc:gray", "+noise", "Random",
               "-define", "png:color-type=2", src])
        self.set_row("All in the Folder", False)
        self.open_with_dialog("Choose an Image", src)
        self.items_become(["noise.png [1600x1200]"])
        self.type("Width: Max 1600", 1600)
        self.type("Height: Max 1200", 1200)
        self.eval("return key('Space')")
        self.preview_ready()
        self.status_becomes("Ready")
        size, corners = self.eval(
            "const i = document.querySelector('img'); await i.decode();"
            " const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;"
            " const g = c.getContext('2d'); g.drawImage(i, 0, 0);"
            " const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);"
            " return [[i.naturalWidth, i.naturalHeight], [at(0, 0), at(1599, 0), at(777, 555), at(1599, 1199)]]",
            "preview")
        self.assertEqual(size, [1600, 1200])
        self.assertEqual(corners, [list(h.pixel(src, x, y)) for x, y in ((0, 0), (1599, 0), (777, 555), (1599, 1199))])
        self.host.snapshot("preview-large", "preview")
        self.host.fire("key('Escape')", "preview")
        self.host.until_windows(["main"])
        # A preview that fits is stored as its data URL again.
        self.type("Width: Max 1600", 40)
        self.type("Height: Max 1200", 30)
        self.eval("return key('Space')")
        self.preview_ready()
        self.assertTrue(self.eval("return document.querySelector('img').src", "preview").startswith(
            "data:image/png;base64,"))
        self.eval("return key('Space')")
        self.host.until_windows(["main"])


class ReduceJourneys(Session):
    """REDUCE / RESIZE: single runs to JPEG, the source's own format and PDF, bulk runs to WebP
    and PNG, with "Keep original files" on and off."""

    def test_1_single_runs(self):
        self.show_tab("REDUCE / RESIZE")
        d = self.folder("one", {"a.png": ("400x300", GRADIENT)})
        src = os.path.join(d, "a.png")
        original = shutil.copy(src, os.path.join(self.work, "a-original.png"))
        self.open_with_dialog("Choose Image", src)
        self.items_become(["a.png [400x300]"])
        # Nothing to do yet at the defaults.
        self.assertTrue(self.eval("return find('.btn--apply', 'APPLY').disabled"))
        self.type("Resize %", -50)
        self.click_row("JPEG")
        self.until("checked('JPEG') && !checked('Original')")
        self.apply()
        self.status_becomes("Saved: a.jpg")
        self.popup_shows(1)
        out = os.path.join(d, "rds_pics", "a.jpg")
        self.assertEqual(h.identify(out), ("JPEG", 200, 150))
        ref = os.path.join(self.work, "ref-200.png")
        h.run(["convert", original, "-resize", "200x150!", ref])
        self.assertGreater(h.psnr(out, ref), 28)
        # A width with the ratio kept, in the source's own format, replacing the source.
        self.type("Resize %", 0)
        self.type("Width px", 100)
        self.assertTrue(self.eval("return spin('Height px').disabled"), "Keep ratio disables the height")
        self.click_row("Original")
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("Saved: a.png")
        self.popup_shows(1)
        self.assertEqual(h.identify(src), ("PNG", 100, 75))
        self.assertEqual(sorted(os.listdir(d)), ["a.png", "rds_pics"])
        # A one-page PDF, kept apart.
        self.set_row("Keep original files", True)
        self.click_row("PDF")
        self.apply()
        self.status_becomes("Saved: a.pdf")
        self.popup_shows(1)
        pdf = os.path.join(d, "rds_pics", "a.pdf")
        info = h.run(["pdfinfo", pdf])
        self.assertRegex(info, r"Pages:\s+1\n")
        page = os.path.join(self.work, "page")
        h.run(["pdfimages", "-png", pdf, page])
        self.assertEqual(h.identify(page + "-000.png")[1:], (100, 75))

    def test_2_bulk_runs(self):
        self.click_button("Reset")
        self.items_become([])
        sizes = {"a.png": (160, 120), "b.jpg": (120, 80), "c.bmp": (90, 60)}
        d = self.folder("all", {n: (f"{w}x{hh}", GRADIENT) for n, (w, hh) in sizes.items()})
        self.open_with_dialog("Choose Image", os.path.join(d, "a.png"))
        self.items_become(["a.png [160x120]"])
        self.click_row("All in the Folder")
        self.status_becomes("3 images loaded")
        self.click_row("WebP")
        self.type("Quality %", 20)
        self.apply()
        self.status_becomes("3 of 3 images reduced")
        self.popup_shows(3)
        out = os.path.join(d, "rds_pics")
        self.assertEqual(sorted(os.listdir(out)), ["a.webp", "b.webp", "c.webp"])
        for n, (W, H) in sizes.items():
            self.assertEqual(h.identify(os.path.join(out, n.split(".")[0] + ".webp")), ("WEBP", W, H))
        # Not kept: the results go beside the sources; the one in its own format replaces it.
        self.click_row("PNG")
        self.type("Resize %", 50)
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("3 of 3 images reduced")
        self.popup_shows(3)
        self.assertEqual(sorted(os.listdir(d)), ["a.png", "b.jpg", "b.png", "c.bmp", "c.png", "rds_pics"])
        for n, (W, H) in sizes.items():
            self.assertEqual(h.identify(os.path.join(d, n.split(".")[0] + ".png")), ("PNG", W * 3 // 2, H * 3 // 2))
        self.assertEqual(h.identify(os.path.join(d, "b.jpg")), ("JPEG", 120, 80), "other sources stay")


class WatermarkJourneys(Session):
    """WATERMARK: a base image and a watermark chosen in dialogs, the Space preview, single and
    bulk merges with "Keep original files" on and off; the written pixels are checked."""

    def box(self, W, H):
        # 30 % of the width, the watermark's ratio 2 kept, at the bottom-right corner.
        w = int(0.3 * W + 0.5)
        hh = int(w / 2 + 0.5)
        return W - w, H - hh, w, hh

    def assert_merged(self, path, W, H):
        self.assertEqual(h.identify(path)[1:], (W, H))
        x, y, w, hh = self.box(W, H)
        self.assertEqual(h.pixel(path, x + w // 2, y + hh // 2), (255, 0, 0, 255), f"watermark in {path}")
        self.assertEqual(h.pixel(path, 5, 5), (0, 0, 255, 255), f"base in {path}")
        self.assertEqual(h.pixel(path, max(0, x - 3), max(0, y - 3)), (0, 0, 255, 255), f"outside the box in {path}")

    def test_1_single_merges_and_preview(self):
        self.show_tab("WATERMARK")
        d = self.folder("bases", {"base.png": ("300x200", "xc:blue"), "small.png": ("150x100", "xc:blue")})
        wm = self.folder("marks", {"wm.png": ("60x30", "xc:red")})
        self.open_with_dialog("Choose Base Image", os.path.join(d, "base.png"))
        self.items_become(["base.png [300x200]"])
        self.assertTrue(self.eval("return find('.btn--apply', 'APPLY').disabled"), "no watermark yet")
        self.open_with_dialog("Choose Watermark", os.path.join(wm, "wm.png"))
        self.status_becomes("Watermark: wm.png")
        self.until("all('.btn--wm-loaded').length", 1)
        self.apply()
        self.status_becomes("Saved: base.png")
        self.popup_shows(1)
        self.assert_merged(os.path.join(d, "mrg_pics", "base.png"), 300, 200)
        self.assertEqual(h.pixel(os.path.join(d, "base.png"), 250, 180), (0, 0, 255, 255), "the source stays")
        # The preview window shows the merge.
        self.eval("return key('Space')")
        self.preview_ready()
        self.assertEqual(self.eval("return document.title", "preview"), "Tessera")
        self.host.snapshot("preview-watermark", "preview")
        self.host.fire("key('Space')", "preview")
        self.host.until_windows(["main"])
        # The next base-image dialog starts in the folder of the last one.
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("Saved: base.png")
        self.popup_shows(1)
        self.assert_merged(os.path.join(d, "base.png"), 300, 200)
        self.click_button("Choose Base Image")
        dialog = self.host.answer_dialog(None)
        self.assertEqual(dialog["folder"], d)
        # Cancelled: nothing changes, no status text.
        time.sleep(0.3)
        self.assertEqual(self.eval("return [status(), items()]"), ["Saved: base.png", ["base.png [300x200]"]])
        type(self).bases = d

    def test_2_bulk_merges(self):
        d = self.folder("bulk", {"p.png": ("300x200", "xc:blue"), "q.bmp": ("150x100", "xc:blue")})
        self.open_with_dialog("Choose Base Image", os.path.join(d, "p.png"))
        self.items_become(["p.png [300x200]"])
        self.set_row("Keep original files", True)
        self.click_row("All in the Folder")
        self.until("items().length", 2)
        self.assertIn("MASTER", self.eval("return text(all('.image-list__item')[0])"))
        self.apply()
        self.status_becomes("2 of 2 images merged")
        self.popup_shows(2)
        self.assertEqual(sorted(os.listdir(os.path.join(d, "mrg_pics"))), ["p.png", "q.bmp"])
        self.assert_merged(os.path.join(d, "mrg_pics", "p.png"), 300, 200)
        self.assert_merged(os.path.join(d, "mrg_pics", "q.bmp"), 150, 100)
        self.set_row("Keep original files", False)
        self.apply()
        self.status_becomes("2 of 2 images merged")
        self.popup_shows(2)
        self.assert_merged(os.path.join(d, "p.png"), 300, 200)
        self.assert_merged(os.path.join(d, "q.bmp"), 150, 100)


class SettingsJourneys(Session):
    """SETTINGS: the appearance chosen survives a restart of the program."""

    def theme(self):
        return self.eval("return [document.documentElement.dataset.theme, document.documentElement.dataset.style]")

    def test_appearance_survives_a_restart(self):
        store = os.path.join(self.home, "config", "dev.tessera.app", "settings.json")
        self.show_tab("SETTINGS")
        self.assertEqual(self.theme(), ["light", "neomorphic"])
        self.assertEqual(self.eval("return [checked('Dark mode'), checked('Plain theme'),"
                                   " checked('Auto mode (time-based)')]"), [False, False, False])
        self.assertFalse(os.path.exists(store), "nothing is written before a change")
        self.click_row("Dark mode")
        self.until("document.documentElement.dataset.theme", "dark")
        self.click_row("Plain theme")
        self.until("document.documentElement.dataset.style", "plain")
        deadline = time.monotonic() + h.WAIT
        while time.monotonic() < deadline:
            if os.path.exists(store):
                with open(store) as f:
                    stored = f.read()
                if json.loads(stored or "{}") == {"darkMode": True, "plainTheme": True}:
                    break
            time.sleep(0.05)
        else:
            self.fail(f"settings.json never held both choices; last: {stored if os.path.exists(store) else None}")
        self.assertEqual(stored, '{\n  "darkMode": true,\n  "plainTheme": true\n}')
        self.host.snapshot("settings-before-restart")
        self.restart()
        self.until("[document.documentElement.dataset.theme, document.documentElement.dataset.style]",
                   ["dark", "plain"], what="the look after the restart")
        self.show_tab("SETTINGS")
        self.until("[checked('Dark mode'), checked('Plain theme'), checked('Auto mode (time-based)')]",
                   [True, True, False])
        # Auto mode takes over the dark mode: its row is dimmed and a click on it does nothing.
        self.click_row("Auto mode (time-based)")
        self.until("row('Dark mode').classList.contains('settings-row--disabled')")
        dark = self.eval("return checked('Dark mode')")
        self.click_row("Dark mode")
        time.sleep(0.3)
        self.assertEqual(self.eval("return checked('Dark mode')"), dark)
        self.click_row("Auto mode (time-based)")
        self.until("!row('Dark mode').classList.contains('settings-row--disabled')")


INSTALLER = "#!/bin/sh\necho \"$0\" > '{marker}'\n# {padding}\n"


class UpdateJourneys(Session):
    """SETTINGS: an update from a feed on 127.0.0.1 over HTTPS, signed with a key made here:
    nothing newer, a download whose signature does not verify, and one that installs."""

    @classmethod
    def setUpClass(cls):
        cls.feed_work = tempfile.mkdtemp(prefix="tessera-feed-")
        cls.feed = h.Feed(cls.feed_work)
        cls.host_args = cls.feed.host_args()
        cls.serve("0.1.0", b"#!/bin/sh\nexit 0\n", None)
        try:
            super().setUpClass()
        except BaseException:
            cls.feed.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.feed.stop()
        shutil.rmtree(cls.feed_work, ignore_errors=True)

    @classmethod
    def serve(cls, version, installer, signature):
        cls.feed.files["/tessera/tessera.run"] = installer
        cls.feed.files["/tessera/latest.json"] = json.dumps({
            "version": version, "notes": "test", "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": cls.feed.base + "/tessera/tessera.run",
                                           "signature": signature or cls.feed.sign(installer)}},
        }).encode()

    def card(self):
        return self.eval("return all('.update-card')[0].innerText.replace(/\\s+/g, ' ').trim()")

    def check(self):
        self.show_tab("SETTINGS")
        self.click_button("Check for updates")

    def test_1_nothing_newer(self):
        self.check()
        self.until("text(all('.settings-feedback')[0])", "No updates available", what="the update card")
        self.assertIn("/tessera/latest.json", self.feed.requests)

    def test_2_a_bad_signature_installs_nothing(self):
        marker = os.path.join(self.feed_work, "installed")
        good = INSTALLER.format(marker=marker, padding="p" * 400000).encode()
        self.serve("0.2.0", good + b"tampered\n", self.feed.sign(good))
        self.restart()
        self.check()
        self.until("text(all('.settings-feedback')[0])", "New Version 0.2.0 available. Update?")
        self.host.snapshot("settings-update-available")
        self.click_button("Update")
        self.until("text(all('.settings-feedback')[0])", "No updates available", what="the refused download")
        self.assertIsNone(self.host.proc.poll(), "the program keeps running")
        self.assertFalse(os.path.exists(marker))

    def test_3_a_signed_update_installs_and_ends_the_program(self):
        marker = os.path.join(self.feed_work, "installed")
        installer = INSTALLER.format(marker=marker, padding="p" * 400000).encode()
        self.serve("0.2.0", installer, None)
        self.restart()
        self.check()
        self.until("text(all('.settings-feedback')[0])", "New Version 0.2.0 available. Update?")
        self.feed.gate = threading.Semaphore(0)
        try:
            self.click_button("Update")
            # The first chunk is in: the card shows the share of the whole, in the text and the
            # bar alike. The chunk may arrive in pieces, so both are read in one look.
            def shown(v):
                hint, width = v if isinstance(v, list) else ("", "")
                m = re.fullmatch(r"Downloading update\.\.\. (\d+)%", hint or "")
                return m is not None and 0 < int(m[1]) < 100 and width == m[1] + "%"
            self.until("[text(all('.settings-hint')[0]), all('.update-progress-bar')[0]?.style.width]",
                       shown, what="the download's progress in the text and the bar")
            self.host.snapshot("settings-update-downloading")
        finally:
            self.feed.gate.release(100)
        code = self.host.wait_exit(h.WAIT)
        self.assertEqual(code, 0, f"exit code; stderr:\n{self.host.errors()}")
        type(self).host = None
        deadline = time.monotonic() + 10
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(marker) as f:
            ran = f.read().strip()
        self.assertTrue(ran.endswith("/tessera.run"), ran)


class LiveWindowJourneys(Session):
    """A bulk job on many large photos keeps the window live: the busy text is painted at once,
    real clicks on tabs and options take effect while it runs, and at its end the status line and
    the popup come. Closing the window during a job ends the program once the tasks that run have
    written their files whole; the tasks not yet started are left undone."""

    def setUp(self):
        self.xi = h.XInput(self.x.display)

    def photos(self, name, per_processor=2):
        """A folder of 12 MP JPEG photos, `per_processor` per processor (links to one file), so
        that a reduce to WebP runs in that many rounds of the worker pool."""
        photo = os.path.join(self.work, "photo.jpg")
        if not os.path.exists(photo):
            h.run(["convert", "-size", "4000x3000", "gradient:#d08030-#3050a0", "-attenuate", "0.4",
                   "+noise", "Gaussian", "-quality", "90", photo])
        d = os.path.join(self.pics, name)
        os.makedirs(d)
        count = max(4, per_processor * len(os.sched_getaffinity(0)))
        for i in range(count):
            os.link(photo, os.path.join(d, f"photo-{i:02}.jpg"))
        return d, count

    def screen_xy(self, element_js):
        """The screen point at the middle of a page element."""
        wx, wy = self.xi.window_at("Tessera")
        bx, by = self.eval(f"const b = ({element_js}).getBoundingClientRect();"
                           " return [b.x + b.width / 2, b.y + b.height / 2]")
        return wx + bx, wy + by

    def real_click(self, element_js):
        self.xi.click(*self.screen_xy(element_js))

    def status_area(self):
        """The screen rectangle of the status line: the right end of the tab bar."""
        wx, wy = self.xi.window_at("Tessera")
        x, y, w, hh = self.eval("const bar = document.querySelector('.tab-bar').getBoundingClientRect();"
                                " const s = document.querySelector('.tab-status').getBoundingClientRect();"
                                " return [bar.right - 380, s.y, 380, s.height].map(Math.round)")
        return f"{w}x{hh}+{wx + x}+{wy + y}"

    def status_pixels(self, name, area):
        """What the screen shows of the status line, as the X server has it."""
        out = os.path.join(self.work, name + ".png")
        h.run(["import", "-window", "root", "-crop", area, "+repage", out], env=self.xi.env)
        return out

    def assert_whole_webp(self, path):
        """The file is as long as its RIFF header says: written to its end."""
        with open(path, "rb") as f:
            head = f.read(12)
        self.assertEqual((head[:4], head[8:12]), (b"RIFF", b"WEBP"), path)
        self.assertEqual(int.from_bytes(head[4:8], "little") + 8, os.path.getsize(path), path)

    def running(self):
        return self.eval("return status()") == "Reducing…"

    def start_reduce(self, d, count):
        self.show_tab("REDUCE / RESIZE")
        self.click_button("Reset")
        self.items_become([])
        self.open_with_dialog("Choose Image", os.path.join(d, "photo-00.jpg"))
        self.items_become(["photo-00.jpg [4000x3000]"])
        self.set_row("All in the Folder", True)
        self.status_becomes(f"{count} images loaded")
        self.click_row("WebP")
        self.until("checked('WebP')", what="the WebP row")
        self.type("Quality %", 20)
        self.set_row("Keep original files", True)
        self.until("!find('.btn--apply', 'APPLY').disabled", what="APPLY enabled")
        area = self.status_area()
        before = self.status_pixels("status-before", area)
        self.real_click("find('.btn--apply', 'APPLY')")
        return area, before

    def test_1_the_window_stays_live_during_a_bulk_job(self):
        d, count = self.photos("live")
        # The job waits until the clicks are done, on a machine of any speed.
        self.host.hold("reduce_bulk")
        area, before = self.start_reduce(d, count)
        self.host.wait_held("reduce_bulk")
        # The busy text, in the page and on the screen.
        self.status_becomes("Reducing…")
        deadline = time.monotonic() + h.WAIT
        while h.differing_pixels(self.status_pixels("status-busy", area), before) == 0:
            self.assertLess(time.monotonic(), deadline, "the busy text was never painted")
            time.sleep(0.05)
        self.assertTrue(self.running(), "the page stopped waiting for the held job")
        # Real clicks during the run: another tab, an option there, a further tab.
        self.real_click("find('.tab-btn', 'CROP', document)")
        self.until("text(document.querySelector('.tab-btn--active'))", "CROP", what="the tab after a click")
        was = self.eval("return checked('Keep original files')")
        self.real_click("row('Keep original files')")
        self.until("checked('Keep original files')", not was, what="the option after a click")
        self.real_click("find('.tab-btn', 'SETTINGS', document)")
        self.until("text(document.querySelector('.tab-btn--active'))", "SETTINGS", what="the tab after a click")
        self.assertTrue(self.running(), "the page stopped waiting for the held job")
        self.host.release("reduce_bulk")
        # The end of the job, on a hidden tab: the status line, then its popup once it is shown.
        self.status_becomes(f"{count} of {count} images reduced", timeout=200)
        self.real_click("find('.tab-btn', 'REDUCE / RESIZE', document)")
        self.until("text(document.querySelector('.tab-btn--active'))", "REDUCE / RESIZE")
        self.popup_shows(count)
        out = os.path.join(d, "rds_pics")
        self.assertEqual(sorted(os.listdir(out)), [f"photo-{i:02}.webp" for i in range(count)])
        self.assertEqual(h.identify(os.path.join(out, "photo-00.webp")), ("WEBP", 4000, 3000))
        # The option clicked during the run is still as it was left.
        self.real_click("find('.tab-btn', 'CROP', document)")
        self.until("checked('Keep original files')", not was)

    def test_2_closing_the_window_during_a_job_ends_it_soon(self):
        # Six rounds of the worker pool: when the window closes after the first results, most
        # tasks have not started.
        d, count = self.photos("closing", per_processor=6)
        names = [f"photo-{i:02}" for i in range(count)]
        with open(os.path.join(d, "photo-00.jpg"), "rb") as f:
            source = f.read()
        self.start_reduce(d, count)
        applied = time.monotonic()
        self.status_becomes("Reducing…")
        r = subprocess.run([h.tool("xdotool"), "search", "--onlyvisible", "--name", "^Tessera$"],
                           capture_output=True, text=True, env=self.xi.env, timeout=20)
        out = os.path.join(d, "rds_pics")

        def written():
            return [n for n in (os.listdir(out) if os.path.isdir(out) else []) if n.endswith(".webp")]

        # The close comes once the first results are there.
        deadline = time.monotonic() + 200
        while not written():
            self.assertLess(time.monotonic(), deadline, "no result was written")
            time.sleep(0.02)
        first_round = time.monotonic() - applied
        self.assertTrue(self.running(), "the job ended before the window was closed; use more photos")
        for wid in r.stdout.split():
            h.close_window(self.x.display, int(wid))
        closed = time.monotonic()
        # The window goes at once; the running tasks end; then the program, with 0.
        self.assertEqual(self.host.wait_exit(200), 0, self.host.errors())
        ended = time.monotonic() - closed
        results = sorted(os.listdir(out))
        self.assertLess(len(results), count, "the tasks not started when the window closed ran")
        self.assertTrue(set(results) <= {n + ".webp" for n in names}, f"no temporary or claim left: {results}")
        for name in results:
            self.assert_whole_webp(os.path.join(out, name))
        self.assertEqual(h.identify(os.path.join(out, results[0])), ("WEBP", 4000, 3000))
        self.assertEqual(sorted(os.listdir(d)), sorted([n + ".jpg" for n in names] + ["rds_pics"]))
        with open(os.path.join(d, "photo-00.jpg"), "rb") as f:
            self.assertEqual(f.read(), source, "the sources are untouched")
        # Only the tasks that ran at the close were waited for: about one round, not the five
        # rounds left of the whole job.
        self.assertLess(ended, 3 * first_round + 5, f"the program ended {ended:.1f} s after the close")


class TheProgram(unittest.TestCase):
    """The product itself, as the README starts it: its window appears and closing it ends the
    program with exit code 0."""

    def test_window_appears_and_closing_it_ends_the_program(self):
        program = os.environ.get("TESSERA_PROGRAM", "")
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest("TESSERA_PROGRAM does not name the program")
        work = tempfile.mkdtemp(prefix="tessera-e2e-")
        x = h.Xvfb(work)
        err = open(os.path.join(work, "program.err"), "wb")
        proc = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env=h.headless_env(os.path.join(work, "home"), x.display), start_new_session=True)
        try:
            xi = h.XInput(x.display)
            deadline = time.monotonic() + h.WAIT
            main = None
            while main is None:
                r = subprocess.run([h.tool("xdotool"), "search", "--onlyvisible", "--name", "^Tessera$"],
                                   capture_output=True, text=True, env=xi.env, timeout=20)
                for wid in r.stdout.split():
                    if "Geometry: 1400x600" in xi.xdo("getwindowgeometry", wid):
                        main = int(wid)
                self.assertIsNone(proc.poll(), "the program ended early")
                if main is None:
                    self.assertLess(time.monotonic(), deadline, "no 1400x600 window titled Tessera")
                    time.sleep(0.1)
            # The page has painted once the window shows more than its background.
            os.makedirs(h.ARTIFACTS, exist_ok=True)
            shot = os.path.join(h.ARTIFACTS, "program-window.png")
            wx, wy = xi.window_at("Tessera")
            while True:
                h.run(["import", "-window", "root", "-crop", f"1400x600+{wx}+{wy}", "+repage", shot], env=xi.env)
                colours = int(h.run(["convert", shot, "-format", "%k", "info:"]))
                if colours > 50:
                    break
                self.assertLess(time.monotonic(), deadline + h.WAIT, "the window never showed its page")
                time.sleep(0.2)
            h.close_window(x.display, main)
            self.assertEqual(proc.wait(h.WAIT), 0)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.wait(5)
            err.close()
            x.stop()
            shutil.rmtree(work, ignore_errors=True)


LOOKS = [  # (name, dark mode, plain theme)
    ("light-raised", False, False), ("dark-raised", True, False),
    ("dark-plain", True, True), ("light-plain", False, True)]
TABS = [("crop", "CROP"), ("watermark", "WATERMARK"), ("reduce", "REDUCE / RESIZE"), ("settings", "SETTINGS")]


class Looks(Session):
    """Screenshots of every tab in each of the four looks, with images loaded."""

    def test_screenshots(self):
        self.host.snapshot("start-crop-empty")
        d = self.folder("looks", {"photo.png": ("640x400", "gradient:#d08030-#3050a0"),
                                  "second.png": ("300x300", CHECKS), "third.png": ("200x320", GRADIENT)})
        wm = self.folder("marks", {"logo.png": ("120x60", "gradient:white-red")})
        self.open_with_dialog("Choose an Image", os.path.join(d, "photo.png"))
        self.items_become(["photo.png [640x400]"])
        self.click_row("All in the Folder")
        self.status_becomes("3 images loaded")
        self.click_row("Center")
        self.show_tab("WATERMARK")
        self.open_with_dialog("Choose Base Image", os.path.join(d, "photo.png"))
        self.items_become(["photo.png [640x400]"])
        self.click_row("All in the Folder")
        self.until("items().length", 3)
        self.open_with_dialog("Choose Watermark", os.path.join(wm, "logo.png"))
        self.status_becomes("Watermark: logo.png")
        self.show_tab("REDUCE / RESIZE")
        self.host.drop([os.path.join(d, "photo.png"), os.path.join(d, "third.png")])
        self.status_becomes("2 images loaded")
        self.click_row("WebP")
        for look, dark, plain in LOOKS:
            self.show_tab("SETTINGS")
            self.set_row("Dark mode", dark)
            self.set_row("Plain theme", plain)
            self.until("[document.documentElement.dataset.theme, document.documentElement.dataset.style]",
                       ["dark" if dark else "light", "plain" if plain else "neomorphic"])
            for name, label in TABS:
                self.show_tab(label)
                self.host.snapshot(f"{look}-{name}")
        # The saved-images card over the tab.
        self.show_tab("REDUCE / RESIZE")
        self.apply()
        self.status_becomes("2 of 2 images reduced")
        self.until("popup()", ["2", "Images Saved"])
        self.host.snapshot("light-plain-reduce-popup")



def tz_at(hour):
    """A time zone in which the local time is now within the given hour (a zone name that the
    page's script engine knows as well as the C library: Etc/GMT-5 is five hours ahead)."""
    off = ((hour - time.gmtime().tm_hour + 11) % 24) - 11
    return f"Etc/GMT{-off:+d}" if off else "Etc/GMT"


class FirstPaint(Session):
    """From the first frame the window shows, it is in the stored look, also in auto mode and in
    an empty home; nothing changes when the page has read its settings. The top rows of the
    window (the tab bar's margin, the page's background in every look) are read straight from
    the screen while the program starts and for a while after its page is ready."""

    # [settings.json or None, the local hour, the background of the look]
    CASES = [
        (None, 12, "#e0e0e0"),
        ({"darkMode": False}, 12, "#e0e0e0"),
        ({"darkMode": True}, 12, "#2b2b2b"),
        ({"plainTheme": True}, 12, "#f3f3f3"),
        ({"darkMode": True, "plainTheme": True}, 12, "#202020"),
        ({"autoMode": True, "darkMode": False}, 0, "#2b2b2b"),
        ({"autoMode": True, "darkMode": True}, 12, "#e0e0e0"),
        ({"autoMode": True, "plainTheme": True}, 21, "#202020"),
        ("{ not json", 12, "#e0e0e0"),
    ]
    COLUMNS = range(200, 1400, 100)

    @classmethod
    def start(cls, args=None):
        pass  # each case starts the program itself

    def frames_of_a_start(self, env):
        """The colours of the sampled row, each time they change, from before the program
        starts until two seconds after its page is ready."""
        line = h.ScreenLine(self.x.display, 3, 1400)
        line.clear()
        frames, stop = [], threading.Event()

        def sample():
            last = None
            while not stop.is_set():
                now = line.read(self.COLUMNS)
                if now != last:
                    frames.append(now)
                    last = now

        t = threading.Thread(target=sample, daemon=True)
        t.start()
        try:
            type(self).host = h.Host(self.home, self.x.display, env=env)
            self.host.wait_main_page()
            time.sleep(2)
        finally:
            stop.set()
            t.join()
            line.close()
        return frames

    def test_looks_from_the_first_frame(self):
        store = os.path.join(self.home, "config", "dev.tessera.app", "settings.json")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        for settings, hour, background in self.CASES:
            with self.subTest(settings=settings, hour=hour):
                if settings is None:
                    shutil.rmtree(os.path.join(self.home, "config", "dev.tessera.app"), ignore_errors=True)
                else:
                    os.makedirs(os.path.dirname(store), exist_ok=True)
                    with open(store, "w") as f:
                        f.write(settings if isinstance(settings, str) else json.dumps(settings))
                try:
                    frames = self.frames_of_a_start({"TZ": tz_at(hour)})
                    self.assertEqual(h.XInput(self.x.display).window_at("Tessera"), (0, 0))
                finally:
                    code = self.host.quit()
                    type(self).host = None
                self.assertEqual(code, 0)
                # The bare screen (black) until the window shows, then only the look's background.
                seen = [f[0] if len(set(f)) == 1 else "mixed" for f in frames]
                while seen and seen[0] == "#000000":
                    seen.pop(0)
                self.assertEqual(seen, [background], "the colours of the start, first to last")

if __name__ == "__main__":
    unittest.main(verbosity=2)
