#include "imaging/image.h"

#include <gtest/gtest.h>

using namespace tessera::imaging;

TEST(Image, LayoutFollowsColourType) {
  struct Case { ColorType type; int bpp; bool alpha; };
  for (auto c : {Case{ColorType::L8, 1, false}, Case{ColorType::La16, 4, true},
                 Case{ColorType::Rgb16, 6, false}, Case{ColorType::Rgba32F, 16, true}}) {
    Image img(3, 2, c.type);
    EXPECT_EQ(img.row_bytes(), 3u * c.bpp);
    EXPECT_EQ(img.size_bytes(), 6u * c.bpp);
    EXPECT_EQ(has_alpha(c.type), c.alpha);
  }
}
