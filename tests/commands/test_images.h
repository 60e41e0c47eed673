#pragma once
// Helpers for the command tests: a scratch folder, fixtures made with ImageMagick, and decoding
// of files and data URLs for checks.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/io.h"

namespace tessera::commands::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/tessera-cmd-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs ImageMagick's convert with `args` (shell words) to make a fixture.
inline void magick(const std::string& args) {
  std::string cmd = "convert " + args + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A w x h RGB image of one colour written with the library's own encoder, for tests where the
// file only has to be a valid image of a known size (faster than starting ImageMagick).
inline void write_image(const std::string& path, uint32_t w, uint32_t h, imaging::Format format) {
  imaging::Image img(w, h, imaging::ColorType::Rgb8);
  std::fill(img.bytes().begin(), img.bytes().end(), uint8_t{90});
  auto bytes = imaging::encode_image(img, format);
  ASSERT_TRUE(bytes) << bytes.error();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline imaging::Image decode_file(const std::string& path) {
  std::string bytes = read_text(path);
  auto image = imaging::decode_image({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                     std::nullopt);
  EXPECT_TRUE(image) << path << ": " << image.error();
  return image ? std::move(*image) : imaging::Image();
}

// The PNG inside a data URL, decoded.
inline imaging::Image decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  std::string b64 = url.substr(prefix.size());
  std::vector<uint8_t> bin(b64.size());
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bin.resize(len);
  EXPECT_EQ(imaging::detect_format(bin, std::nullopt).value_or(imaging::Format::Bmp),
            imaging::Format::Png);
  auto image = imaging::decode_image(bin, std::nullopt);
  EXPECT_TRUE(image) << image.error();
  return image ? std::move(*image) : imaging::Image();
}

// An 8-bit image whose every sample differs with x, y and the channel.
inline imaging::Image pattern(uint32_t w, uint32_t h, imaging::ColorType type) {
  imaging::Image img(w, h, type);
  const int bps = imaging::bytes_per_sample(type);
  const int ch = imaging::channels(type);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        uint8_t* p = img.row(y) + (size_t(x) * ch + c) * bps;
        const uint32_t v = (x * 37 + y * 11 + uint32_t(c) * 60 + 5) & 0xff;
        if (bps == 1) {
          *p = uint8_t(v);
        } else if (bps == 2) {
          const uint16_t s = uint16_t(v * 257 + x);
          std::memcpy(p, &s, 2);
        } else {
          const float f = float(v) / 255.0f;
          std::memcpy(p, &f, 4);
        }
      }
  return img;
}

}  // namespace tessera::commands::testing
