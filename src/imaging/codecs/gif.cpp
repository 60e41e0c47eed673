// GIF through giflib. Reading gives the first frame drawn on the logical screen: as 8-bit RGBA
// when the frame declares a transparent colour or leaves part of the screen uncovered (uncovered
// and transparent pixels are 0, 0, 0, 0), else as 8-bit RGB. A file whose logical screen is
// empty takes the size of its first frame.
//
// Writing reduces the image to one palette of at most 256 colours: the colours themselves when
// there are few enough, else a median cut over a 15-bit histogram, without dithering. An image
// with alpha reserves one palette entry for pixels whose alpha is below 128.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

struct MemoryInput {
  std::span<const uint8_t> file;
  size_t pos = 0;
};

int read_memory(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  if (n <= 0) return 0;
  size_t k = std::min(size_t(n), in->file.size() - in->pos);
  std::memcpy(buf, in->file.data() + in->pos, k);
  in->pos += k;
  return int(k);
}

struct DecoderCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Decoder = std::unique_ptr<GifFileType, DecoderCloser>;

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return std::string("GIF decoding failed: ") + (text ? text : "damaged file");
}

struct FirstFrame {
  Decoder gif;
  MemoryInput input;
  int transparent = NO_TRANSPARENT_COLOR;
  uint32_t screen_w = 0, screen_h = 0;
};

// Opens the file and reads up to the first image descriptor (extensions before it included).
Result<void> open_first_frame(std::span<const uint8_t> file, FirstFrame& ff) {
  ff.input.file = file;
  int error = 0;
  ff.gif.reset(DGifOpen(&ff.input, read_memory, &error));
  if (!ff.gif) return fail(gif_error(error));
  GifFileType* g = ff.gif.get();
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail(gif_error(g->Error));
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) return fail(gif_error(g->Error));
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail(gif_error(g->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
          ff.transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail(gif_error(g->Error));
      }
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return fail("GIF decoding failed: the file holds no image");
    return fail("GIF decoding failed: unknown record in the file");
  }
  ff.screen_w = uint32_t(std::max(0, g->SWidth));
  ff.screen_h = uint32_t(std::max(0, g->SHeight));
  if (ff.screen_w == 0 || ff.screen_h == 0) {
    ff.screen_w = uint32_t(std::max(0, g->Image.Width));
    ff.screen_h = uint32_t(std::max(0, g->Image.Height));
  }
  return {};
}

Result<Size> size_gif(std::span<const uint8_t> file) {
  FirstFrame ff;
  if (auto ok = open_first_frame(file, ff); !ok) return fail(ok.error());
  return Size{ff.screen_w, ff.screen_h};
}

Result<Image> decode_gif(std::span<const uint8_t> file, uint64_t budget) {
  try {
    FirstFrame ff;
    if (auto ok = open_first_frame(file, ff); !ok) return fail(ok.error());
    GifFileType* g = ff.gif.get();
    const GifImageDesc& d = g->Image;
    if (ff.screen_w == 0 || ff.screen_h == 0)
      return fail("GIF decoding failed: the image is empty");
    const bool covers = d.Left == 0 && d.Top == 0 && uint32_t(d.Width) >= ff.screen_w &&
                        uint32_t(d.Height) >= ff.screen_h;
    const bool alpha = ff.transparent != NO_TRANSPARENT_COLOR || !covers;
    const ColorType type = alpha ? ColorType::Rgba8 : ColorType::Rgb8;
    auto claim = claim_budget(ff.screen_w, ff.screen_h, type, budget);
    if (!claim) return fail(claim.error());
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || !map->Colors) return fail("GIF decoding failed: the image has no colour table");

    // Only the frame's part on the screen is delivered. The rows are coded one after another,
    // so each row up to the last one shown must still be decoded, whatever its width; the rest
    // of the frame is never read. A frame far larger than the screen could still ask for
    // billions of pixels from a small file (interlaced, its rows on screen come in every pass):
    // beyond a bound set by what the screen shows, it is refused.
    const int fw = std::max(0, d.Width), fh = std::max(0, d.Height);
    const int shown_rows = int(std::clamp<int64_t>(int64_t(ff.screen_h) - d.Top, 0, fh));
    const int shown_cols = int(std::clamp<int64_t>(int64_t(ff.screen_w) - d.Left, 0, fw));
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    auto rows_in = [](int end, int pass) {  // rows of interlace `pass` among rows 0 to end - 1
      return end > start[pass] ? (end - start[pass] + step[pass] - 1) / step[pass] : 0;
    };
    uint64_t rows_needed = 0;  // in the order the file codes them
    if (shown_rows > 0 && shown_cols > 0) {
      if (!d.Interlace) {
        rows_needed = uint64_t(shown_rows);
      } else {
        uint64_t before = 0;
        for (int pass = 0; pass < 4; ++pass) {
          if (const int shown = rows_in(shown_rows, pass)) rows_needed = before + shown;
          before += uint64_t(rows_in(fh, pass));
        }
      }
    }
    const uint64_t screen_pixels = uint64_t(ff.screen_w) * ff.screen_h;
    if (rows_needed * uint64_t(fw) > std::max<uint64_t>(4 * screen_pixels, uint64_t(1) << 26))
      return fail("GIF decoding failed: the first frame is far larger than the logical screen");

    Image im(ff.screen_w, ff.screen_h, type);
    std::memset(im.data(), 0, im.size_bytes());
    const int n = alpha ? 4 : 3;
    std::vector<GifPixelType> line(size_t(fw) + 1);
    auto put_row = [&](int fy) {
      int64_t y = int64_t(d.Top) + fy;
      if (y < 0 || y >= int64_t(ff.screen_h)) return;
      uint8_t* row = im.row(uint32_t(y));
      for (int fx = 0; fx < shown_cols; ++fx) {
        int64_t x = int64_t(d.Left) + fx;
        const int index = line[fx];
        if (index == ff.transparent) continue;
        uint8_t* p = row + x * n;
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
        } else {
          p[0] = p[1] = p[2] = 0;  // an index past the table shows black
        }
        if (alpha) p[3] = 255;
      }
    };
    uint64_t decoded = 0;
    for (int pass = 0; pass < (d.Interlace ? 4 : 1) && decoded < rows_needed; ++pass) {
      const int first = d.Interlace ? start[pass] : 0, stride = d.Interlace ? step[pass] : 1;
      for (int fy = first; fy < fh && decoded < rows_needed; fy += stride, ++decoded) {
        if (DGifGetLine(g, line.data(), fw) == GIF_ERROR) return fail(gif_error(g->Error));
        put_row(fy);
      }
    }
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding a GIF image");
  }
}

// ---- writing

struct Palette {
  std::vector<std::array<uint8_t, 3>> colors;
  std::unordered_map<uint32_t, uint8_t> exact;  // filled when the image has few colours
  std::vector<uint8_t> nearest;                 // 15-bit colour -> entry, for the median cut
};

uint32_t key24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
uint32_t key15(const uint8_t* p) {
  return uint32_t(p[0] >> 3) << 10 | uint32_t(p[1] >> 3) << 5 | (p[2] >> 3);
}

// Median cut over a histogram of 15-bit colours, each box split on its widest axis at the
// median of its pixel count, the box with the most pixels (times its extent) first.
void median_cut(const Image& rgba, const std::vector<uint8_t>& opaque, size_t limit, Palette& pal) {
  std::vector<uint32_t> count(32768, 0);
  std::vector<std::array<uint64_t, 3>> sum(32768, {0, 0, 0});
  const size_t n = size_t(rgba.width()) * rgba.height();
  for (size_t i = 0; i < n; ++i) {
    if (!opaque[i]) continue;
    const uint8_t* p = rgba.data() + i * 4;
    uint32_t k = key15(p);
    ++count[k];
    for (int c = 0; c < 3; ++c) sum[k][c] += p[c];
  }
  std::vector<uint16_t> bins;
  for (uint32_t k = 0; k < 32768; ++k)
    if (count[k]) bins.push_back(uint16_t(k));
  struct Box {
    size_t begin, end;  // range in `bins`
    uint64_t pixels;
    int axis, extent;
  };
  auto comp = [](uint16_t k, int axis) { return (k >> (10 - 5 * axis)) & 31; };
  auto measure = [&](Box& b) {
    int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
    b.pixels = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], comp(bins[i], a));
        hi[a] = std::max(hi[a], comp(bins[i], a));
      }
      b.pixels += count[bins[i]];
    }
    b.axis = 0;
    for (int a = 1; a < 3; ++a)
      if (hi[a] - lo[a] > hi[b.axis] - lo[b.axis]) b.axis = a;
    b.extent = hi[b.axis] - lo[b.axis];
  };
  std::vector<Box> boxes{{0, bins.size(), 0, 0, 0}};
  measure(boxes[0]);
  while (boxes.size() < limit) {
    size_t best = SIZE_MAX;
    uint64_t best_score = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      uint64_t score = boxes[i].pixels * uint64_t(boxes[i].extent);
      if (boxes[i].end - boxes[i].begin > 1 && score > best_score) best = i, best_score = score;
    }
    if (best == SIZE_MAX) break;
    Box b = boxes[best];
    std::sort(bins.begin() + b.begin, bins.begin() + b.end,
              [&](uint16_t x, uint16_t y) { return comp(x, b.axis) < comp(y, b.axis); });
    uint64_t half = b.pixels / 2, acc = 0;
    size_t cut = b.begin;
    while (cut < b.end - 1 && acc + count[bins[cut]] <= half) acc += count[bins[cut++]];
    if (cut == b.begin) ++cut;
    Box left{b.begin, cut, 0, 0, 0}, right{cut, b.end, 0, 0, 0};
    measure(left);
    measure(right);
    boxes[best] = left;
    boxes.push_back(right);
  }
  for (const Box& b : boxes) {
    uint64_t s[3] = {0, 0, 0}, px = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int c = 0; c < 3; ++c) s[c] += sum[bins[i]][c];
      px += count[bins[i]];
    }
    if (!px) continue;
    pal.colors.push_back({uint8_t((s[0] + px / 2) / px), uint8_t((s[1] + px / 2) / px),
                          uint8_t((s[2] + px / 2) / px)});
  }
  if (pal.colors.empty()) pal.colors.push_back({0, 0, 0});
  pal.nearest.assign(32768, 0);
  for (uint32_t k = 0; k < 32768; ++k) {
    if (!count[k]) continue;
    // The bin's mean colour against every entry.
    int mean[3];
    for (int c = 0; c < 3; ++c) mean[c] = int(sum[k][c] / count[k]);
    int best = 0, best_d = INT32_MAX;
    for (size_t e = 0; e < pal.colors.size(); ++e) {
      int dr = mean[0] - pal.colors[e][0], dg = mean[1] - pal.colors[e][1],
          db = mean[2] - pal.colors[e][2];
      int dist = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
      if (dist < best_d) best_d = dist, best = int(e);
    }
    pal.nearest[k] = uint8_t(best);
  }
}

struct EncoderCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};

// giflib is C: nothing may be thrown through it. A short count makes it fail the write.
int write_memory(GifFileType* gif, const GifByteType* buf, int n) noexcept {
  auto* out = static_cast<Bytes*>(gif->UserData);
  try {
    out->insert(out->end(), buf, buf + n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::string gif_write_error(int code) {
  const char* text = GifErrorString(code);
  return std::string("GIF encoding failed: ") + (text ? text : "unknown fault");
}

Result<void> check_gif(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("Cannot write GIF: the image has no pixels");
  if (width > 65535 || height > 65535)
    return fail("Cannot write GIF: sides are limited to 65535 pixels");
  return {};
}

Result<Bytes> encode_gif(const Image& im) {
  if (auto ok = check_gif(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  try {
    Image converted;
    const Image* rgba = &im;
    if (im.type() != ColorType::Rgba8) {
      converted = pixels::widen(im, ColorType::Rgba8);
      rgba = &converted;
    }
    const size_t n = size_t(im.width()) * im.height();
    std::vector<uint8_t> opaque(n);
    bool transparent = false;
    for (size_t i = 0; i < n; ++i) {
      opaque[i] = rgba->data()[i * 4 + 3] >= 128;
      transparent |= !opaque[i];
    }
    const size_t limit = transparent ? 255 : 256;
    Palette pal;
    bool few = true;
    for (size_t i = 0; i < n && few; ++i) {
      if (!opaque[i]) continue;
      const uint8_t* p = rgba->data() + i * 4;
      auto [it, fresh] = pal.exact.try_emplace(key24(p), uint8_t(pal.colors.size()));
      if (fresh) {
        if (pal.colors.size() == limit)
          few = false;
        else
          pal.colors.push_back({p[0], p[1], p[2]});
      }
    }
    if (!few) {
      pal.colors.clear();
      pal.exact.clear();
      median_cut(*rgba, opaque, limit, pal);
    }
    if (pal.colors.empty()) pal.colors.push_back({0, 0, 0});
    const int transparent_index = transparent ? int(pal.colors.size()) : NO_TRANSPARENT_COLOR;
    const size_t used = pal.colors.size() + (transparent ? 1 : 0);
    int bits = 1;
    while ((size_t(1) << bits) < used) ++bits;
    std::vector<GifColorType> colors(size_t(1) << bits, GifColorType{0, 0, 0});
    for (size_t e = 0; e < pal.colors.size(); ++e)
      colors[e] = GifColorType{pal.colors[e][0], pal.colors[e][1], pal.colors[e][2]};
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
        GifMakeMapObject(1 << bits, colors.data()), GifFreeMapObject);
    if (!map) return fail("GIF encoding failed: could not build the colour table");

    Bytes out;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(&out, write_memory, &error));
    if (!gif) return fail(gif_write_error(error));
    GifFileType* g = gif.get();
    EGifSetGifVersion(g, transparent);
    if (EGifPutScreenDesc(g, int(im.width()), int(im.height()), bits, 0, map.get()) == GIF_ERROR)
      return fail(gif_write_error(g->Error));
    if (transparent) {
      GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent_index};
      GifByteType ext[4];
      size_t len = EGifGCBToExtension(&gcb, ext);
      if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(len), ext) == GIF_ERROR)
        return fail(gif_write_error(g->Error));
    }
    if (EGifPutImageDesc(g, 0, 0, int(im.width()), int(im.height()), false, nullptr) == GIF_ERROR)
      return fail(gif_write_error(g->Error));
    std::vector<GifPixelType> line(im.width());
    for (uint32_t y = 0; y < im.height(); ++y) {
      for (uint32_t x = 0; x < im.width(); ++x) {
        const size_t i = size_t(y) * im.width() + x;
        const uint8_t* p = rgba->data() + i * 4;
        line[x] = !opaque[i] ? GifPixelType(transparent_index)
                  : few      ? pal.exact[key24(p)]
                             : pal.nearest[key15(p)];
      }
      if (EGifPutLine(g, line.data(), int(im.width())) == GIF_ERROR)
        return fail(gif_write_error(g->Error));
    }
    GifFileType* raw = gif.release();
    if (EGifCloseFile(raw, &error) == GIF_ERROR) return fail(gif_write_error(error));
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding a GIF image");
  }
}

}  // namespace
const Codec gif_codec{"GIF", size_gif, decode_gif, encode_gif, check_gif};
}  // namespace tessera::imaging
