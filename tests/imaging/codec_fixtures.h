#pragma once
// Shared by the codec tests: a deterministic test picture in any colour type, a small PAM
// reader and writer of the tests' own (independent of the codec under test), and a way to run
// the independent tools (ImageMagick, netpbm, libavif's tools) that write and check fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"

namespace tessera::imaging::codec_testing {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_bytes(const std::filesystem::path& p, std::span<const uint8_t> data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A fresh folder per test, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info ? info->test_suite_name() : "t") + "_" +
                       (info ? info->name() : "x") + "_" + std::to_string(::getpid());
    for (char& c : name)
      if (c == '/') c = '_';
    path = std::filesystem::temp_directory_path() / ("tessera_codec_" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}
// ImageMagick's convert itself, not a wrapper earlier in PATH.
inline std::string convert_tool() {
  return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}
inline int run(const std::string& command) {
  int rc = std::system((command + " 2>/dev/null").c_str());
  if (rc != 0) std::system((command + " 1>&2").c_str());
  return rc;
}

// A missing oracle fails the test: a skip would let a machine set up short pass unchecked.
#define TESSERA_NEED_TOOL(name)                                                  \
  do {                                                                           \
    if (!::tessera::imaging::codec_testing::have_tool(name))                     \
      GTEST_FAIL() << name << " is not installed (scripts/deps.sh installs it)"; \
  } while (0)

// Sample `c` of pixel (x, y) of the test picture in 16 bits: gradients with a high-frequency
// part; alpha (c == 3) has fully transparent and fully opaque columns and values in between.
inline uint16_t pattern16(uint32_t x, uint32_t y, int c) {
  if (c == 3) {
    if (x % 5 == 0) return 0;
    if (x % 5 == 1) return 65535;
  }
  uint32_t h = (x * 1237u + y * 3571u + uint32_t(c) * 7919u) * 2654435761u;
  return uint16_t((x * 1500u + y * 900u + uint32_t(c) * 20000u + (h >> 20)) & 0xFFFF);
}

// The test picture in colour type `t`; `levels` > 0 limits every sample to that many values.
inline Image pattern(uint32_t w, uint32_t h, ColorType t, int levels = 0) {
  Image im(w, h, t);
  const int n = channels(t);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < n; ++c) {
        const int source = (n == 2 && c == 1) ? 3 : c;  // grey+alpha uses the alpha rule
        uint32_t v = pattern16(x, y, source);
        if (levels > 0) v = (v * uint32_t(levels) >> 16) * 65535u / uint32_t(levels - 1);
        const size_t i = (size_t(y) * w + x) * n + c;
        if (bytes_per_sample(t) == 1) {
          im.data()[i] = uint8_t(v >> 8);
        } else if (bytes_per_sample(t) == 2) {
          uint16_t s = uint16_t(v);
          std::memcpy(im.data() + 2 * i, &s, 2);
        } else {
          float f = float(v) / 65535.0f;
          std::memcpy(im.data() + 4 * i, &f, 4);
        }
      }
  return im;
}

// Sample `c` of pixel i as a double in [0, 1] (or beyond for floats).
inline double sample(const Image& im, size_t i, int c) {
  const size_t k = i * channels(im.type()) + c;
  if (bytes_per_sample(im.type()) == 1) return im.data()[k] / 255.0;
  if (bytes_per_sample(im.type()) == 2) {
    uint16_t s;
    std::memcpy(&s, im.data() + 2 * k, 2);
    return s / 65535.0;
  }
  float f;
  std::memcpy(&f, im.data() + 4 * k, 4);
  return f;
}

// The largest difference between two images of the same size, as RGBA with grey spread and a
// missing alpha taken as 1, in units of 1/65535. Pixels whose alpha is 0 in both are compared on
// alpha only when `ignore_hidden` is set.
inline double max_diff(const Image& a, const Image& b, bool ignore_hidden = false) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  if (a.width() != b.width() || a.height() != b.height()) return 1e9;
  auto rgba = [](const Image& im, size_t i, double out[4]) {
    const int n = channels(im.type());
    for (int c = 0; c < 4; ++c) {
      if (n <= 2)
        out[c] = c < 3 ? sample(im, i, 0) : (n == 2 ? sample(im, i, 1) : 1.0);
      else
        out[c] = c < n ? sample(im, i, c) : 1.0;
    }
  };
  double worst = 0;
  const size_t count = size_t(a.width()) * a.height();
  for (size_t i = 0; i < count; ++i) {
    double pa[4], pb[4];
    rgba(a, i, pa);
    rgba(b, i, pb);
    const bool hidden = ignore_hidden && pa[3] == 0 && pb[3] == 0;
    for (int c = hidden ? 3 : 0; c < 4; ++c)
      worst = std::max(worst, std::fabs(pa[c] - pb[c]) * 65535.0);
  }
  return worst;
}

// PAM (P7) of an integer image, written by the tests themselves.
inline std::vector<uint8_t> to_pam(const Image& im) {
  const int n = channels(im.type());
  const bool wide = bytes_per_sample(im.type()) == 2;
  static const char* types[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::string head = "P7\nWIDTH " + std::to_string(im.width()) + "\nHEIGHT " +
                     std::to_string(im.height()) + "\nDEPTH " + std::to_string(n) + "\nMAXVAL " +
                     (wide ? "65535" : "255") + "\nTUPLTYPE " + types[n] + "\nENDHDR\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  const size_t samples = size_t(im.width()) * im.height() * n;
  for (size_t k = 0; k < samples; ++k) {
    if (wide) {
      uint16_t s;
      std::memcpy(&s, im.data() + 2 * k, 2);
      out.push_back(uint8_t(s >> 8));
      out.push_back(uint8_t(s));
    } else {
      out.push_back(im.data()[k]);
    }
  }
  return out;
}

// A PAM, PGM (P5) or PPM (P6) file as an integer image (maxval 255 or 65535 only).
inline Image from_pnm(const std::vector<uint8_t>& file) {
  std::string text(file.begin(), file.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  uint32_t w = 0, h = 0, depth = 0, maxval = 0;
  if (magic == "P7") {
    std::string key;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> w;
      else if (key == "HEIGHT")
        in >> h;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else
        std::getline(in, key);
    }
  } else {
    in >> w >> h >> maxval;
    depth = magic == "P6" ? 3 : 1;
  }
  in.get();  // the single blank after the header
  size_t pos = size_t(in.tellg());
  const bool wide = maxval > 255;
  static const ColorType narrow_types[] = {ColorType::L8, ColorType::La8, ColorType::Rgb8,
                                           ColorType::Rgba8};
  static const ColorType wide_types[] = {ColorType::L16, ColorType::La16, ColorType::Rgb16,
                                         ColorType::Rgba16};
  if (depth < 1 || depth > 4 || (maxval != 255 && maxval != 65535)) {
    ADD_FAILURE() << "unexpected PNM from a tool: " << magic << " depth " << depth << " maxval "
                  << maxval;
    return Image();
  }
  Image im(w, h, (wide ? wide_types : narrow_types)[depth - 1]);
  const size_t samples = size_t(w) * h * depth;
  if (file.size() < pos + samples * (wide ? 2 : 1)) {
    ADD_FAILURE() << "truncated PNM from a tool";
    return Image();
  }
  for (size_t k = 0; k < samples; ++k) {
    if (wide) {
      uint16_t s = uint16_t(file[pos + 2 * k] << 8 | file[pos + 2 * k + 1]);
      std::memcpy(im.data() + 2 * k, &s, 2);
    } else {
      im.data()[k] = file[pos + k];
    }
  }
  return im;
}

// Decodes `file` with an independent tool into an image: `command` gets the input path as {in}
// and must write a PAM/PGM/PPM to {out}.
inline Image tool_decode(const TempDir& dir, const std::vector<uint8_t>& file,
                         const std::string& in_name, const std::string& command) {
  const std::string in = dir / in_name, out = dir / "tool_out.pam";
  write_bytes(in, file);
  std::string cmd = command;
  for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}})
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
  EXPECT_EQ(run(cmd), 0) << cmd;
  return from_pnm(read_bytes(out));
}

}  // namespace tessera::imaging::codec_testing
