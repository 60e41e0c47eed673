#include "imaging/image.h"

#include "imaging/io.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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

// 8 MiB of RGBA: a mapped buffer, which a reuse scope keeps.
constexpr uint32_t kSide = 1448;

TEST(PixelReuse, AScopeHandsAReleasedBufferToTheNextImageThatFits) {
  const PixelReuse scope;
  const uint8_t* first;
  {
    Image a(kSide, kSide, ColorType::Rgba8);
    std::memset(a.data(), 7, a.size_bytes());
    first = a.data();
  }
  EXPECT_GE(PixelReuse::spare_bytes(), size_t(kSide) * kSide * 4);
  Image b(kSide, kSide - 10, ColorType::Rgb8);  // smaller: fits in the kept buffer
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(PixelReuse::spare_bytes(), 0u);
  std::memset(b.data(), 1, b.size_bytes());  // writable throughout
  Image c(kSide, kSide, ColorType::Rgba8);   // nothing kept any more: a fresh buffer
  EXPECT_NE(c.data(), first);
}

TEST(PixelReuse, NothingIsKeptOutsideAScopeAndAllIsGivenBackWhenTheLastEnds) {
  { Image a(kSide, kSide, ColorType::Rgba8); }
  EXPECT_EQ(PixelReuse::spare_bytes(), 0u);
  {
    const PixelReuse outer;
    {
      const PixelReuse inner;
      { Image a(kSide, kSide, ColorType::Rgba8); }
    }
    EXPECT_GT(PixelReuse::spare_bytes(), 0u);  // the outer scope still keeps it
  }
  EXPECT_EQ(PixelReuse::spare_bytes(), 0u);
}

TEST(PixelReuse, KeepsAtMostItsCapacityWhateverTheNumberOfImages) {
  const PixelReuse scope;
  const size_t n = PixelReuse::capacity() + 5;
  size_t largest = 0;
  {
    std::vector<Image> many;
    for (size_t i = 0; i < n; ++i) {
      many.emplace_back(kSide, kSide + uint32_t(i) * 100, ColorType::Rgba8);
      largest = std::max(largest, many.back().size_bytes());
    }
  }
  EXPECT_LE(PixelReuse::spare_bytes(), PixelReuse::capacity() * (largest + (size_t(2) << 20)));
  // Images of other sizes go on working, and a larger one than any kept takes a fresh buffer.
  for (size_t i = 0; i < 3 * n; ++i) {
    Image img(kSide + uint32_t(i % 7) * 300, kSide, ColorType::Rgba8);
    std::memset(img.data(), int(i), img.size_bytes());
    largest = std::max(largest, img.size_bytes());
  }
  EXPECT_LE(PixelReuse::spare_bytes(), PixelReuse::capacity() * (largest + (size_t(2) << 20)));
}

TEST(PixelReuse, AThreadKeepsItsReusableBufferOnlyWithinAScope) {
  EXPECT_EQ(reusable_buffer(1000), nullptr);
  {
    const PixelReuse scope;
    uint8_t* a = reusable_buffer(size_t(3) << 20);
    ASSERT_NE(a, nullptr);
    std::memset(a, 5, size_t(3) << 20);
    EXPECT_EQ(reusable_buffer(1000), a);  // smaller: the same buffer
    uint8_t* b = reusable_buffer(size_t(5) << 20);
    ASSERT_NE(b, nullptr);
    std::memset(b, 6, size_t(5) << 20);
  }
  EXPECT_EQ(reusable_buffer(1000), nullptr);
}

// The JPEG encoder writes into the kept buffer in a bulk run: the bytes do not depend on it, nor
// on what an earlier, larger output left there.
TEST(PixelReuse, JpegOutputIsTheSameInAScope) {
  auto make = [](uint32_t w, uint32_t h, int seed) {
    Image img(w, h, ColorType::Rgb8);
    for (size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = uint8_t((i * 7 + seed) % 251);
    return img;
  };
  const Image big = make(640, 480, 3), small = make(200, 120, 9);
  auto big_alone = encode_jpeg(big, 90), small_alone = encode_jpeg(small, 90);
  ASSERT_TRUE(big_alone && small_alone);
  const PixelReuse scope;
  for (int round = 0; round < 2; ++round) {
    auto b = encode_jpeg(big, 90);
    auto s = encode_jpeg(small, 90);
    ASSERT_TRUE(b && s);
    EXPECT_EQ(*b, *big_alone);
    EXPECT_EQ(*s, *small_alone);
  }
}
