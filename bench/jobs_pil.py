#!/usr/bin/env python3
"""Pillow with a pool of one process per core: the batch jobs as a Python user would script them.

    jobs_pil.py JOB OUT_DIR WATERMARK FILE...

JOB: wm (watermark 1000x400 Lanczos3, alpha x 0.5, source-over at (100, 100), JPEG q90),
reduce-jpg (50 % Lanczos3, JPEG q85), reduce-png (PNG zlib 6), reduce-webp (WebP q80, method 4).
JPEG output is 4:2:0, baseline, without Huffman optimisation.
"""
import os
import sys
from multiprocessing import Pool

from PIL import Image

JOB, OUT, WM = sys.argv[1], sys.argv[2], sys.argv[3]


def out_name(src, ext):
    return os.path.join(OUT, os.path.splitext(os.path.basename(src))[0] + "." + ext)


def one(src):
    im = Image.open(src)
    im.load()
    if JOB == "wm":
        mark = Image.open(WM).convert("RGBA").resize((1000, 400), Image.LANCZOS)
        alpha = mark.getchannel("A").point(lambda a: (a + 1) // 2)
        mark.putalpha(alpha)
        im = im.convert("RGB")
        im.paste(mark, (100, 100), mark)
        im.save(out_name(src, "jpg"), quality=90, subsampling=2, optimize=False, progressive=False)
        return
    im = im.resize((round(im.width * 0.5), round(im.height * 0.5)), Image.LANCZOS)
    if JOB == "reduce-jpg":
        im.save(out_name(src, "jpg"), quality=85, subsampling=2, optimize=False, progressive=False)
    elif JOB == "reduce-png":
        im.save(out_name(src, "png"), compress_level=6)
    elif JOB == "reduce-webp":
        im.save(out_name(src, "webp"), quality=80, method=4)


if __name__ == "__main__":
    with Pool(os.cpu_count()) as pool:
        for _ in pool.imap_unordered(one, sys.argv[4:]):
            pass
