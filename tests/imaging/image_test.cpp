#include "imaging/image.h"

#include <gtest/gtest.h>
#include <cstring>
#include <new>

using namespace tessera::imaging;

TEST(Image, LayoutFollowsColourType) {
  struct Case {
    ColorType type;
    int bpp;
    bool alpha;
  };
  for (auto c : {Case{ColorType::L8, 1, false}, Case{ColorType::La16, 4, true},
                 Case{ColorType::Rgb16, 6, false}, Case{ColorType::Rgba32F, 16, true}}) {
    Image img(3, 2, c.type);
    EXPECT_EQ(img.row_bytes(), 3u * c.bpp);
    EXPECT_EQ(img.size_bytes(), 6u * c.bpp);
    EXPECT_EQ(has_alpha(c.type), c.alpha);
  }
}

TEST(Image, BufferBeyondAvailableMemoryIsRefusedNotOvercommitted) {
  // 2^31 x 2^14 x 16 bytes = 512 TiB: no machine has it, and the kernel would happily map it.
  EXPECT_THROW(Image(1u << 31, 1u << 14, ColorType::Rgba32F), std::bad_alloc);
  // More bytes than 64 bits can count must not wrap around to a small buffer.
  EXPECT_THROW(Image(UINT32_MAX, UINT32_MAX, ColorType::Rgba32F), std::bad_alloc);
  Image big(4096, 1024, ColorType::Rgba8);  // 16 MiB: a mapped buffer, writable throughout
  std::memset(big.data(), 1, big.size_bytes());
  EXPECT_EQ(big.data()[big.size_bytes() - 1], 1);
  Image moved = std::move(big);
  EXPECT_EQ(moved.clone().data()[12345], 1);
}
