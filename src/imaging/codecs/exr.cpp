// OpenEXR through the Imf library, on the file in memory. Reading gives 32-bit float RGB, or
// RGBA when the file has an A channel; a file with only a Y (luminance) channel reads as grey
// spread over R, G and B, one with luminance and chroma (Y, RY, BY) as the RGB they stand for.
// Writing stores float R, G, B (and A) channels with ZIP compression; integer images are scaled to
// [0, 1] and grey is spread to RGB.
//
// Alpha: OpenEXR defines its colour channels as associated with alpha (premultiplied), while
// the decoded image holds straight alpha. Reading divides the colours by alpha where alpha is
// above 0, writing multiplies them, so colours under a fully transparent pixel are stored as 0.
#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include <ImfRgbaFile.h>
#include <ImfVersion.h>

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

class MemoryIn : public Imf::IStream {
 public:
  explicit MemoryIn(std::span<const uint8_t> file) : Imf::IStream("memory"), file_(file) {}
  bool read(char c[], int n) override {
    if (n < 0 || pos_ > file_.size() || file_.size() - pos_ < size_t(n))
      throw std::runtime_error("the file is truncated");
    std::memcpy(c, file_.data() + pos_, size_t(n));
    pos_ += size_t(n);
    return pos_ < file_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::span<const uint8_t> file_;
  uint64_t pos_ = 0;
};

class MemoryOut : public Imf::OStream {
 public:
  explicit MemoryOut(Bytes& out) : Imf::OStream("memory"), out_(out) {}
  void write(const char c[], int n) override {
    if (pos_ + uint64_t(n) > out_.size()) out_.resize(pos_ + uint64_t(n));
    std::memcpy(out_.data() + pos_, c, size_t(n));
    pos_ += uint64_t(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }

 private:
  Bytes& out_;
  uint64_t pos_ = 0;
};

struct Window {
  Imath::Box2i box;
  uint32_t width, height;
};

Result<Window> window_of(const Imf::Header& header) {
  const Imath::Box2i& dw = header.dataWindow();
  const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX)
    return fail("OpenEXR decoding failed: the data window is empty or damaged");
  return Window{dw, uint32_t(w), uint32_t(h)};
}

// The library sizes buffers from numbers in the header before it knows whether the file holds
// that much (an attribute's byte count, a preview's sides, the line offset and tile tables of
// every part), and its attribute readers trust the byte count only for some types. Walk the
// headers first, the way the library will, and refuse any file whose numbers disagree with
// themselves or with the file's length, or whose parts (when `budget` is set) are larger than
// the budget allows.
constexpr const char* kDamaged = "OpenEXR decoding failed: the header is damaged or truncated";
constexpr const char* kTooLarge = "Memory limit exceeded";

// The fault of the headers, or null when they are sound.
const char* header_fault(std::span<const uint8_t> file, int version, uint64_t budget) {
  const size_t max_name = (version & 0x400) ? 255 : 31;
  const bool multipart = Imf::isMultiPart(version);
  size_t pos = 8;
  auto text = [&](const uint8_t* base, size_t limit, size_t& at, std::string& out) {
    const size_t start = at;
    while (at < limit && base[at] != 0 && at - start < max_name) ++at;
    if (at >= limit || base[at] != 0) return false;
    out.assign(reinterpret_cast<const char*>(base) + start, at - start);
    ++at;
    return true;
  };
  // Known types whose reader takes a fixed number of bytes.
  static const std::pair<const char*, int> fixed[] = {
      {"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
      {"compression", 1}, {"double", 8},   {"envmap", 1},
      {"float", 4},       {"int", 4},      {"keycode", 28},
      {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
      {"m44f", 64},       {"m44d", 128},   {"rational", 8},
      {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
      {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
      {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1}};
  for (int header = 0; header < 1024; ++header) {
    int64_t window_w = 0, window_h = 0;
    uint32_t tile_w = 0, tile_h = 0;
    for (int attribute = 0;; ++attribute) {
      if (attribute > 100000) return kDamaged;
      std::string name, type;
      if (!text(file.data(), file.size(), pos, name)) return kDamaged;
      if (name.empty()) break;  // end of this header
      if (!text(file.data(), file.size(), pos, type) || file.size() - pos < 4) return kDamaged;
      const int32_t size = int32_t(pixels::load_u32le(file.data() + pos));
      pos += 4;
      if (size < 0 || uint64_t(size) > file.size() - pos) return kDamaged;
      const uint8_t* value = file.data() + pos;
      for (const auto& [fixed_type, fixed_size] : fixed)
        if (type == fixed_type && size != fixed_size) return kDamaged;
      if (type == "chlist") {
        // Channels until an empty name, 16 bytes after each name: exactly `size` bytes.
        size_t at = 0;
        std::string channel;
        while (true) {
          if (!text(value, size_t(size), at, channel)) return kDamaged;
          if (channel.empty()) break;
          if (size_t(size) - at < 16) return kDamaged;
          at += 16;
        }
        if (at != size_t(size)) return kDamaged;
      } else if (type == "preview") {
        if (size < 8) return kDamaged;
        const uint64_t w = pixels::load_u32le(value), h = pixels::load_u32le(value + 4);
        if (w > (1u << 16) || h > (1u << 16) || 8 + w * h * 4 != uint64_t(size)) return kDamaged;
      } else if (type == "stringvector") {
        for (int32_t at = 0; at < size;) {
          if (size - at < 4) return kDamaged;
          const int32_t length = int32_t(pixels::load_u32le(value + at));
          at += 4;
          if (length < 0 || length > size - at) return kDamaged;
          at += length;
        }
      } else if (name == "dataWindow" && type == "box2i") {
        int32_t box[4];  // x min, y min, x max, y max
        std::memcpy(box, value, sizeof box);
        window_w = int64_t(box[2]) - box[0] + 1;
        window_h = int64_t(box[3]) - box[1] + 1;
      } else if (name == "tiles" && type == "tiledesc") {
        tile_w = pixels::load_u32le(value);
        tile_h = pixels::load_u32le(value + 4);
      }
      pos += size_t(size);
    }
    if (budget) {
      if (window_w <= 0 || window_h <= 0) return kDamaged;
      // Every part gets a table of chunk offsets: at most one chunk per line, or per tile.
      if (uint64_t(window_w) > budget / 4 / uint64_t(window_h)) return kTooLarge;
      if (tile_w || tile_h) {
        if (!tile_w || !tile_h) return kDamaged;
        const uint64_t tiles = (uint64_t(window_w) + tile_w - 1) / tile_w *
                               ((uint64_t(window_h) + tile_h - 1) / tile_h);
        if (tiles > budget / 64) return kTooLarge;
      }
    }
    // A multi-part file lists its headers one after another and ends the list with an empty one.
    if (!multipart) return nullptr;
    if (pos < file.size() && file[pos] == 0) return nullptr;
  }
  return kDamaged;
}

// The first header, read on its own: the size check comes before the library builds its tables
// (line offsets, tile buffers) from the header's numbers.
Result<Imf::Header> read_header(std::span<const uint8_t> file, uint64_t budget) {
  static std::once_flag once;
  // Real tiles are a few hundred pixels wide; a damaged header must not size a huge buffer.
  std::call_once(once, [] { Imf::Header::setMaxTileSize(16384, 16384); });
  static const uint8_t magic[4] = {0x76, 0x2F, 0x31, 0x01};
  if (file.size() < 8 || std::memcmp(file.data(), magic, 4) != 0)
    return fail("OpenEXR decoding failed: the file does not start with the OpenEXR signature");
  int version = int(pixels::load_u32le(file.data() + 4));
  if (const char* fault = header_fault(file, version, budget)) return fail(fault);
  MemoryIn in(file);
  in.seekg(8);
  Imf::Header header;
  header.readFrom(in, version);
  header.sanityCheck(Imf::isTiled(version), Imf::isMultiPart(version));
  return header;
}

Result<Size> size_exr(std::span<const uint8_t> file) {
  try {
    auto header = read_header(file, 0);
    if (!header) return fail(header.error());
    auto win = window_of(*header);
    if (!win) return fail(win.error());
    return Size{win->width, win->height};
  } catch (const std::exception& e) {
    return fail(std::string("OpenEXR decoding failed: ") + e.what());
  } catch (...) {
    return fail("OpenEXR decoding failed: damaged file");
  }
}

// What the library holds beside the pixels while it reads: a compressed and an uncompressed
// chunk of every channel the file stores (a chunk is a band of lines, or a tile), and, for a
// tiled file read line by line, a band of whole tile rows of the four float channels asked for.
// A damaged header can make these far larger than the image.
uint64_t working_bytes(const Imf::Header& header, uint32_t width) {
  uint64_t per_pixel = 0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
    per_pixel += c.channel().type == Imf::HALF ? 2 : 4;
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tiles = header.tileDescription();
    return uint64_t(tiles.ySize) * width * 16 + 2 * uint64_t(tiles.xSize) * tiles.ySize * per_pixel;
  }
  uint64_t lines = 1;
  switch (header.compression()) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      lines = 16;
      break;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      lines = 32;
      break;
    case Imf::DWAB_COMPRESSION:
      lines = 256;
      break;
    default:
      break;
  }
  return 2 * lines * width * per_pixel;
}

// Luminance with (usually subsampled) chroma: the library's RGBA interface turns it into RGB,
// one line at a time, in half floats.
Result<Image> read_luminance_chroma(std::span<const uint8_t> file, const Window& win, bool alpha,
                                    uint64_t budget) {
  const ColorType type = alpha ? ColorType::Rgba32F : ColorType::Rgb32F;
  if (auto ok = check_budget(win.width, win.height, type, budget); !ok) return fail(ok.error());
  MemoryIn in(file);
  Imf::RgbaInputFile exr(in);
  Image im(win.width, win.height, type);
  std::vector<Imf::Rgba> line(win.width);
  // The library addresses pixel (x, y) as base + x (every line lands in `line`).
  const uintptr_t base = reinterpret_cast<uintptr_t>(line.data()) -
                         uintptr_t(int64_t(win.box.min.x)) * sizeof(Imf::Rgba);
  exr.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, 0);
  const int n = channels(type);
  for (uint32_t row = 0; row < win.height; ++row) {
    exr.readPixels(win.box.min.y + int(row));
    float* p = reinterpret_cast<float*>(im.row(row));
    for (uint32_t x = 0; x < win.width; ++x, p += n) {
      const Imf::Rgba& px = line[x];
      const float a = px.a;
      const float scale = alpha && a > 0.0f ? 1.0f / a : 1.0f;
      p[0] = float(px.r) * scale, p[1] = float(px.g) * scale, p[2] = float(px.b) * scale;
      if (alpha) p[3] = a;
    }
  }
  return im;
}

Result<Image> decode_exr(std::span<const uint8_t> file, uint64_t budget) {
  try {
    auto first = read_header(file, budget);
    if (!first) return fail(first.error());
    auto win = window_of(*first);
    if (!win) return fail(win.error());
    const bool alpha_hint = first->channels().findChannel("A") != nullptr;
    // The budget admits by the pixels; buffers of the library's own beyond the whole budget
    // come only from tiles far larger than the image, and are refused all the same.
    const uint64_t working = working_bytes(*first, win->width);
    if (working > budget) return fail("Memory limit exceeded");
    auto claim = claim_budget(win->width, win->height,
                              alpha_hint ? ColorType::Rgba32F : ColorType::Rgb32F, budget, working);
    if (!claim) return fail(claim.error());
    MemoryIn in(file);
    Imf::InputFile exr(in);
    const Imf::Header& header = exr.header();
    win = window_of(header);
    if (!win) return fail(win.error());
    const Imf::ChannelList& list = header.channels();
    auto usable = [&](const char* name) {
      const Imf::Channel* c = list.findChannel(name);
      return c && c->xSampling == 1 && c->ySampling == 1;
    };
    const bool colour = usable("R") || usable("G") || usable("B");
    if (!colour && list.findChannel("Y") && (list.findChannel("RY") || list.findChannel("BY")))
      return read_luminance_chroma(file, *win, list.findChannel("A") != nullptr, budget);
    const bool luminance = !colour && usable("Y");
    if (!colour && !luminance)
      return fail("OpenEXR image not supported: it has no full-resolution R, G, B or Y channel");
    const bool alpha = usable("A");
    const ColorType type = alpha ? ColorType::Rgba32F : ColorType::Rgb32F;
    if (auto ok = check_budget(win->width, win->height, type, budget); !ok) return fail(ok.error());

    Image im(win->width, win->height, type);
    const int n = channels(type);
    const size_t xs = sizeof(float) * n, ys = xs * win->width;
    char* base = reinterpret_cast<char*>(im.data());
    Imf::FrameBuffer fb;
    if (luminance) {
      fb.insert("Y", Imf::Slice::Make(Imf::FLOAT, base, win->box, xs, ys, 1, 1, 0.0));
    } else {
      fb.insert("R", Imf::Slice::Make(Imf::FLOAT, base, win->box, xs, ys, 1, 1, 0.0));
      fb.insert("G", Imf::Slice::Make(Imf::FLOAT, base + 4, win->box, xs, ys, 1, 1, 0.0));
      fb.insert("B", Imf::Slice::Make(Imf::FLOAT, base + 8, win->box, xs, ys, 1, 1, 0.0));
    }
    if (alpha) fb.insert("A", Imf::Slice::Make(Imf::FLOAT, base + 12, win->box, xs, ys, 1, 1, 1.0));
    exr.setFrameBuffer(fb);
    exr.readPixels(win->box.min.y, win->box.max.y);

    float* p = reinterpret_cast<float*>(im.data());
    const size_t count = size_t(win->width) * win->height;
    for (size_t i = 0; i < count; ++i, p += n) {
      if (luminance) p[1] = p[2] = p[0];
      if (alpha && p[3] > 0.0f)
        for (int c = 0; c < 3; ++c) p[c] /= p[3];
    }
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding an OpenEXR image");
  } catch (const std::exception& e) {
    return fail(std::string("OpenEXR decoding failed: ") + e.what());
  } catch (...) {
    return fail("OpenEXR decoding failed: damaged file");
  }
}

Result<void> check_exr(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("Cannot write OpenEXR: the image has no pixels");
  if (width > INT32_MAX || height > INT32_MAX)
    return fail("Cannot write OpenEXR: the image is too large");
  return {};
}

Result<Bytes> encode_exr(const Image& im) {
  if (auto ok = check_exr(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  try {
    const bool alpha = has_alpha(im.type());
    const ColorType type = alpha ? ColorType::Rgba32F : ColorType::Rgb32F;
    Image planar = im.type() == type ? im.clone() : pixels::widen(im, type);
    const int n = channels(type);
    if (alpha) {
      float* p = reinterpret_cast<float*>(planar.data());
      const size_t count = size_t(im.width()) * im.height();
      for (size_t i = 0; i < count; ++i, p += 4)
        for (int c = 0; c < 3; ++c) p[c] *= p[3];
    }
    Bytes out;
    {
      MemoryOut stream(out);
      Imf::Header header(int(im.width()), int(im.height()));
      header.compression() = Imf::ZIP_COMPRESSION;
      static const char* names[] = {"R", "G", "B", "A"};
      for (int c = 0; c < n; ++c) header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
      Imf::OutputFile exr(stream, header);
      Imf::FrameBuffer fb;
      char* base = reinterpret_cast<char*>(planar.data());
      const size_t xs = sizeof(float) * n, ys = xs * im.width();
      for (int c = 0; c < n; ++c) fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + 4 * c, xs, ys));
      exr.setFrameBuffer(fb);
      exr.writePixels(int(im.height()));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding an OpenEXR image");
  } catch (const std::exception& e) {
    return fail(std::string("OpenEXR encoding failed: ") + e.what());
  }
}

}  // namespace
const Codec exr_codec{"OpenEXR", size_exr, decode_exr, encode_exr, check_exr};
}  // namespace tessera::imaging
