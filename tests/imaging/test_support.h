#pragma once
// Test helpers: deterministic test images, PAM files for the independent tools (ImageMagick,
// netpbm, libwebp's tools), running those tools and reading back what they write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/io.h"

namespace tessera::imaging::testing {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline fs::path scratch_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessera-imaging-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    fs::path d(made ? made : tmpl);
    static struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        if (!std::getenv("TESSERA_KEEP_SCRATCH")) fs::remove_all(dir, ec);
      }
    } cleanup{d};
    return d;
  }();
  return dir;
}

inline fs::path scratch(const std::string& name) {
  return scratch_dir() / name;
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline bool has_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// ImageMagick's convert itself, not a wrapper that may stand earlier in PATH.
inline std::string convert_cmd() {
  return fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

// Runs a shell command quietly; true when it succeeded.
inline bool run(const std::string& cmd) {
  std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

// A missing oracle fails the test: a skip would let a machine set up short pass unchecked.
#define REQUIRE_TOOL(name)                          \
  if (!::tessera::imaging::testing::has_tool(name)) \
  GTEST_FAIL() << name << " is not installed (scripts/deps.sh installs it)"

// Samples of pixel i, channel c of a test pattern: gradients, a high-frequency channel, alpha
// running through 0 and the full range.
inline double pattern_value(uint32_t x, uint32_t y, int c, int nc, uint32_t w, uint32_t h) {
  bool alpha = nc == 2 || nc == 4;
  if (alpha && c == nc - 1) {
    if ((x + y) % 7 == 0) return 0.0;
    return double((x * 37 + y * 11) % 256) / 255.0;
  }
  switch (c) {
    case 0:
      return double(x) / (w > 1 ? w - 1 : 1) * 0.8 + double(y) / (h > 1 ? h - 1 : 1) * 0.2;
    case 1:
      return double(y) / (h > 1 ? h - 1 : 1);
    default:
      return ((x * 13 + y * 7) % 5) / 4.0;
  }
}

inline Image pattern(uint32_t w, uint32_t h, ColorType type) {
  Image img(w, h, type);
  int nc = channels(type);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < nc; ++c) {
        double v = pattern_value(x, y, c, nc, w, h);
        size_t i = (size_t(y) * w + x) * nc + c;
        switch (bytes_per_sample(type)) {
          case 1:
            img.data()[i] = uint8_t(std::lround(v * 255));
            break;
          case 2: {
            // Low byte differs from the high byte, so a lost byte or byte swap shows.
            uint16_t s = uint16_t(std::lround(v * 65535)) ^ uint16_t((x * 3 + c) & 0x0f);
            std::memcpy(img.data() + i * 2, &s, 2);
            break;
          }
          default: {
            float f = float(v);
            std::memcpy(img.data() + i * 4, &f, 4);
          }
        }
      }
    }
  }
  return img;
}

inline const char* tupltype(int nc) {
  switch (nc) {
    case 1:
      return "GRAYSCALE";
    case 2:
      return "GRAYSCALE_ALPHA";
    case 3:
      return "RGB";
    default:
      return "RGB_ALPHA";
  }
}

// A PAM file of an integer image (samples big-endian, as PAM stores them).
inline Bytes to_pam(const Image& img) {
  int nc = channels(img.type()), bps = bytes_per_sample(img.type());
  std::ostringstream hdr;
  hdr << "P7\nWIDTH " << img.width() << "\nHEIGHT " << img.height() << "\nDEPTH " << nc
      << "\nMAXVAL " << (bps == 2 ? 65535 : 255) << "\nTUPLTYPE " << tupltype(nc) << "\nENDHDR\n";
  std::string h = hdr.str();
  Bytes out(h.begin(), h.end());
  size_t n = size_t(img.width()) * img.height() * nc;
  for (size_t i = 0; i < n; ++i) {
    if (bps == 1) {
      out.push_back(img.data()[i]);
    } else {
      uint16_t s;
      std::memcpy(&s, img.data() + i * 2, 2);
      out.push_back(uint8_t(s >> 8));
      out.push_back(uint8_t(s));
    }
  }
  return out;
}

// Reads P5, P6 and P7 files with maxval 255 or 65535 into an image.
inline Image parse_pnm(const Bytes& f) {
  std::string s(f.begin(), f.end());
  size_t pos = 0;
  auto token = [&]() {
    while (pos < s.size()) {
      if (std::isspace(uint8_t(s[pos])))
        ++pos;
      else if (s[pos] == '#')
        while (pos < s.size() && s[pos] != '\n') ++pos;
      else
        break;
    }
    size_t start = pos;
    while (pos < s.size() && !std::isspace(uint8_t(s[pos]))) ++pos;
    return s.substr(start, pos - start);
  };
  std::string magic = token();
  uint32_t w = 0, h = 0, depth = 0, maxval = 0;
  if (magic == "P7") {
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH")
        w = std::stoul(token());
      else if (t == "HEIGHT")
        h = std::stoul(token());
      else if (t == "DEPTH")
        depth = std::stoul(token());
      else if (t == "MAXVAL")
        maxval = std::stoul(token());
      else if (t == "TUPLTYPE")
        token();
    }
  } else if (magic == "P5" || magic == "P6") {
    w = std::stoul(token());
    h = std::stoul(token());
    maxval = std::stoul(token());
    depth = magic == "P5" ? 1 : 3;
  } else {
    ADD_FAILURE() << "not a PNM file: " << magic;
    return {};
  }
  ++pos;  // the single blank after the header
  bool deep = maxval > 255;
  ColorType types8[] = {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8};
  ColorType types16[] = {ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16};
  if (depth < 1 || depth > 4) {
    ADD_FAILURE() << "bad depth " << depth;
    return {};
  }
  Image img(w, h, deep ? types16[depth - 1] : types8[depth - 1]);
  size_t n = size_t(w) * h * depth;
  if (s.size() < pos + n * (deep ? 2 : 1)) {
    ADD_FAILURE() << "short PNM file";
    return {};
  }
  for (size_t i = 0; i < n; ++i) {
    if (!deep) {
      img.data()[i] = uint8_t(s[pos + i]);
    } else {
      uint16_t v = uint16_t(uint8_t(s[pos + 2 * i]) << 8 | uint8_t(s[pos + 2 * i + 1]));
      std::memcpy(img.data() + 2 * i, &v, 2);
    }
  }
  return img;
}

inline double sample_at(const Image& img, size_t i) {
  switch (bytes_per_sample(img.type())) {
    case 1:
      return img.data()[i];
    case 2: {
      uint16_t v;
      std::memcpy(&v, img.data() + 2 * i, 2);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, img.data() + 4 * i, 4);
      return v;
    }
  }
}

// The largest difference between two images of the same size and channel count.
inline double max_diff(const Image& a, const Image& b) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  EXPECT_EQ(channels(a.type()), channels(b.type()));
  if (a.width() != b.width() || a.height() != b.height() ||
      channels(a.type()) != channels(b.type()))
    return INFINITY;
  double m = 0;
  size_t n = size_t(a.width()) * a.height() * channels(a.type());
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(sample_at(a, i) - sample_at(b, i)));
  return m;
}

// The pixels of `whole` from (x, y) on must be exactly those of `part`, colour type included.
inline void expect_same_pixels(const Image& whole, const Image& part, uint32_t x, uint32_t y) {
  ASSERT_EQ(part.type(), whole.type());
  ASSERT_LE(uint64_t(x) + part.width(), whole.width());
  ASSERT_LE(uint64_t(y) + part.height(), whole.height());
  const size_t bpp = size_t(bytes_per_pixel(whole.type()));
  for (uint32_t r = 0; r < part.height(); ++r)
    ASSERT_EQ(std::memcmp(part.row(r), whole.row(y + r) + x * bpp, part.row_bytes()), 0)
        << "row " << r;
}

// decode_image_part of the rectangle x1 <= x < x2, y1 <= y < y2 gives exactly its intersection
// with the image, with the pixels of `whole`, the file's whole decode.
inline void expect_part_matches(const Image& whole, const Bytes& file, std::string_view extension,
                                int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  SCOPED_TRACE(std::to_string(x1) + "," + std::to_string(y1) + " - " + std::to_string(x2) + "," +
               std::to_string(y2));
  auto part = decode_image_part(file, extension, x1, y1, x2, y2);
  ASSERT_TRUE(part) << part.error();
  const int64_t w = whole.width(), h = whole.height();
  ASSERT_EQ(part->x, uint32_t(std::clamp<int64_t>(x1, 0, w)));
  ASSERT_EQ(part->y, uint32_t(std::clamp<int64_t>(y1, 0, h)));
  ASSERT_EQ(part->image.width(), uint32_t(std::clamp<int64_t>(x2, 0, w) - part->x));
  ASSERT_EQ(part->image.height(), uint32_t(std::clamp<int64_t>(y2, 0, h) - part->y));
  expect_same_pixels(whole, part->image, part->x, part->y);
}

// Replaces about one byte in `one_in` by a pseudo-random value, the same for the same seed.
inline void add_noise(Image& img, uint32_t seed, uint32_t one_in) {
  for (uint8_t& b : img.bytes()) {
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 16) % one_in == 0) b = uint8_t(seed >> 24);
  }
}

inline double psnr8(const Image& a, const Image& b) {
  double se = 0;
  size_t n = size_t(a.width()) * a.height() * channels(a.type());
  for (size_t i = 0; i < n; ++i) {
    double d = sample_at(a, i) - sample_at(b, i);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / n));
}

}  // namespace tessera::imaging::testing
