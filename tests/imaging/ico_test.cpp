/*
 * Tests the ICO reader on single-entry icons built byte by byte, with the bitmap data at offset
 * 22. The cases cover palette, 16-, 24- and 32-bit pixels, every info-header size and bit-field
 * masks, and the AND mask gives transparency when the pixels carry no alpha. It also checks PNG
 * entries written by outside tools and that only the first entry is decoded. On the writing side
 * it checks one PNG entry per icon, float images stored as 16-bit, and the refusal of oversized
 * images and cut files.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// Stores v little-endian, low byte first, like every ICO and BMP field; bits above 16 are dropped.
void put16(std::vector<uint8_t>& f, uint32_t v) {
  f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8));
}
// Two little-endian halves, low half first, so 0x12345678 is stored 78 56 34 12.
void put32(std::vector<uint8_t>& f, uint32_t v) {
  put16(f, v & 0xFFFF), put16(f, v >> 16);
}

// An icon file whose one BMP entry has an info header of `header` bytes (12: OS/2 1.x, with
// 16-bit sizes and 3-byte palette entries), bit-field masks from offset 40 where given.
std::vector<uint8_t> dib_icon_header(uint32_t header, uint32_t w, uint32_t h, uint16_t bpp,
                                     uint32_t compression, const std::vector<uint32_t>& masks,
                                     const std::vector<uint32_t>& palette,
                                     const std::vector<uint8_t>& rows,
                                     const std::vector<uint8_t>& mask) {
  std::vector<uint8_t> dib;
  if (header == 12) {
    // The height field counts the XOR rows and the AND-mask rows together, so a 2-row icon is
    // written with height 4. This 12-byte form has 16-bit sizes and no compression or colour
    // count.
    put32(dib, 12), put16(dib, w), put16(dib, h * 2), put16(dib, 1), put16(dib, bpp);
  } else {
    put32(dib, header), put32(dib, w), put32(dib, h * 2), put16(dib, 1), put16(dib, bpp);
    put32(dib, compression);
    while (dib.size() < 32) dib.push_back(0);
    // The colour count sits at offset 32, so only headers of 36 bytes or more can hold it; shorter
    // ones get 0 here, and the resize below cuts it off anyway.
    put32(dib, header >= 36 ? uint32_t(palette.size()) : 0);
  }
  // Pads the header with zeros up to `header` bytes, or cuts it back: a 16-byte header loses the
  // compression and colour count just written.
  dib.resize(header, 0);
  // Masks go at offsets 40, 44, 48 and 52 in order. A header too short for a mask is grown to hold
  // it, so with 40 bytes the masks land right after the header.
  for (size_t i = 0; i < masks.size(); ++i) {
    if (dib.size() < 44 + 4 * i) dib.resize(44 + 4 * i, 0);
    for (int k = 0; k < 4; ++k) dib[40 + 4 * i + k] = uint8_t(masks[i] >> (8 * k));
  }
  for (uint32_t c : palette) {
    // The low byte goes first, so 0xFF0000 is stored 00 00 FF, the blue, green, red order of a BMP
    // palette, and it reads as red.
    dib.push_back(uint8_t(c)), dib.push_back(uint8_t(c >> 8)), dib.push_back(uint8_t(c >> 16));
    if (header != 12) dib.push_back(0);
  }
  dib.insert(dib.end(), rows.begin(), rows.end());
  dib.insert(dib.end(), mask.begin(), mask.end());
  std::vector<uint8_t> f;
  // Icon directory: reserved 0, type 1 and one entry. The 16-byte entry that follows places the
  // bitmap at 22 = 6 + 16 and gives its length.
  put16(f, 0), put16(f, 1), put16(f, 1);
  f.push_back(uint8_t(w)), f.push_back(uint8_t(h)), f.push_back(0), f.push_back(0);
  put16(f, 1), put16(f, bpp), put32(f, uint32_t(dib.size())), put32(f, 22);
  f.insert(f.end(), dib.begin(), dib.end());
  return f;
}

// The same with a 40-byte header: `rows` holds the XOR rows bottom-up, already padded.
std::vector<uint8_t> dib_icon(uint32_t w, uint32_t h, uint16_t bpp,
                              const std::vector<uint32_t>& palette,
                              const std::vector<uint8_t>& rows, const std::vector<uint8_t>& mask) {
  return dib_icon_header(40, w, h, bpp, 0, {}, palette, rows, mask);
}

// 4 x 2 pixels; the AND mask (rows padded to 4 bytes) hides the top row's last pixel.
const std::vector<uint8_t> kMask = {0, 0, 0, 0, 0x10, 0, 0, 0};  // bottom row, top row

// One bit depth's XOR pixels for the 4 x 2 icon, with the palette they index; the palette is empty
// for direct colour.
struct DibCase {
  const char* name;
  uint16_t bpp;
  std::vector<uint32_t> palette;
  std::vector<uint8_t> rows;  // bottom row first
};

TEST(Ico, ReadsBitmapEntriesOfEveryDepth) {
  // Top row: red, green, blue, white (hidden); bottom row: black, red, green, blue.
  const uint8_t top[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  const uint8_t bottom[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::vector<uint32_t> pal = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  // Rows are padded to 4 bytes: at 4 bits the 4 pixels take 2 bytes plus 2 of padding, while at 24
  // bits their 12 bytes need none. The 16-bit case is 5-5-5, so bytes 00 7C make 0x7C00, with all
  // five red bits set, and this reads as red 255.
  const DibCase cases[] = {
      {"4-bit", 4, pal, {0x01, 0x23, 0, 0, 0x12, 0x34, 0, 0}},
      {"8-bit", 8, pal, {0, 1, 2, 3, 1, 2, 3, 4}},
      {"24-bit", 24, {}, {0, 0, 0,   0, 0,   255, 0,   255, 0, 255, 0,   0,
                          0, 0, 255, 0, 255, 0,   255, 0,   0, 255, 255, 255}},
      {"16-bit",
       16,
       {},
       {0, 0, 0, 0x7C, 0xE0, 0x03, 0x1F, 0, 0, 0x7C, 0xE0, 0x03, 0x1F, 0, 0xFF, 0x7F}},
  };
  for (const DibCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dib_icon(4, 2, c.bpp, c.palette, c.rows, kMask);
    auto size = ico_codec.read_size(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 4u);
    EXPECT_EQ(size->height, 2u);
    auto im = ico_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->type(), ColorType::Rgba8);
    // Only the top row's last pixel is masked, so its colour channels go unchecked and only its
    // alpha of 0 is checked.
    for (int x = 0; x < 4; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        if (x < 3) EXPECT_EQ(im->row(0)[x * 4 + ch], top[x][ch]) << "top " << x;
        EXPECT_EQ(im->row(1)[x * 4 + ch], bottom[x][ch]) << "bottom " << x;
      }
      EXPECT_EQ(im->row(0)[x * 4 + 3], x == 3 ? 0 : 255);
      EXPECT_EQ(im->row(1)[x * 4 + 3], 255);
    }
  }
  // 1-bit: the two-colour palette, bit set = second colour.
  auto mono = dib_icon(4, 2, 1, {0x000000, 0xFFFFFF}, {0x50, 0, 0, 0, 0xA0, 0, 0, 0}, kMask);
  auto im = ico_codec.decode(mono, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  // Bits are taken from the most significant down: 0xA0 (1010) makes the top row white, black,
  // white, black, and 0x50 (0101) makes the bottom row the reverse.
  const uint8_t expect_top[4] = {255, 0, 255, 0}, expect_bottom[4] = {0, 255, 0, 255};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(im->row(0)[x * 4], expect_top[x]);
    EXPECT_EQ(im->row(1)[x * 4], expect_bottom[x]);
  }
}

TEST(Ico, ReadsBitmapEntriesWithEveryHeaderSize) {
  // 4 x 2 pixels; the AND mask hides the top row's last pixel unless the pixels carry alpha.
  const std::vector<uint32_t> pal = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  const std::vector<uint8_t> pal8_rows = {0, 1, 2, 3, 1, 2, 3, 4};  // bottom row first
  const uint8_t pal8_top[4][4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 0}};
  // Each header size, from the 12-byte one with 3-byte palette entries to 124 bytes, must give the
  // same pixels and the same mask transparency.
  for (uint32_t header : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    SCOPED_TRACE(header);
    // Headers without a colour count hold all 256 entries.
    std::vector<uint32_t> table = pal;
    // The filler entries past index 4 are never indexed by pal8_rows, so only the table's length
    // changes.
    if (header < 36) table.resize(256, 0x123456);
    auto file = dib_icon_header(header, 4, 2, 8, 0, {}, table, pal8_rows, kMask);
    auto size = ico_codec.read_size(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->height, 2u);
    auto im = ico_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(im->row(0)[x * 4 + ch], pal8_top[x][ch]) << x;
  }
  // A V5 header with its masks in another order (alpha in the low byte), and a 16-bit
  // A4R4G4B4 one: alpha comes from the alpha mask, not from the top byte nor the AND mask.
  {
    // Pixels R, G, B, A: top row (bottom-up, so second) first pixel half-transparent red.
    std::vector<uint8_t> rows;
    const uint32_t px[8] = {0x00000080, 0x00FF00FF, 0x0000FFFF, 0xFFFFFF00,   // bottom row
                            0xFF000080, 0x00FF0040, 0x0000FF20, 0x10203000};  // top row
    for (uint32_t v : px) put32(rows, v);
    // Compression 3 selects bit fields. With red in the top byte and alpha in the low byte,
    // 0xFF000080 gives red 255 and alpha 0x80 = 128.
    auto file =
        dib_icon_header(124, 4, 2, 32, 3, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, {}, rows, kMask);
    auto im = ico_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    const uint8_t top[4][4] = {{255, 0, 0, 128}, {0, 255, 0, 64}, {0, 0, 255, 32}, {16, 32, 48, 0}};
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(im->row(0)[x * 4 + ch], top[x][ch]) << x;
    EXPECT_EQ(im->row(1)[3 * 4 + 3], 0);  // alpha 0 from the pixel, though the mask shows it
  }
  {
    std::vector<uint8_t> rows;
    const uint16_t px[8] = {0xF000, 0xFF00, 0x80F0, 0x100F, 0x7F00, 0x30F0, 0xF00F, 0x0FFF};
    for (uint16_t v : px) put16(rows, v);
    // Four-bit fields are scaled by 17 to reach 255: 0x7F00 has alpha 7 and red 15, so it gives
    // alpha 119 and red 255.
    auto file = dib_icon_header(124, 4, 2, 16, 3, {0xF00, 0xF0, 0xF, 0xF000}, {}, rows, kMask);
    auto im = ico_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    const uint8_t top[4][4] = {
        {255, 0, 0, 119}, {0, 255, 0, 51}, {0, 0, 255, 255}, {255, 255, 255, 0}};
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(im->row(0)[x * 4 + ch], top[x][ch]) << x;
    EXPECT_EQ(im->row(1)[0 * 4 + 3], 255);
    // 0x80F0, the bottom row's third pixel, has alpha 8, so 8 x 17 = 136.
    EXPECT_EQ(im->row(1)[2 * 4 + 3], 136);
  }
}

TEST(Ico, ReadsImageMagickIconsAndTakesTheFirstImage) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image small = pattern(16, 16, ColorType::Rgba8), large = pattern(32, 32, ColorType::Rgba8, 5);
  write_bytes(dir / "s.pam", to_pam(small));
  write_bytes(dir / "l.pam", to_pam(large));
  // The 16 x 16 image is written first, so a match with `small` shows that the decoder takes the
  // first entry rather than the larger one.
  ASSERT_EQ(
      run(convert_tool() + " " + (dir / "s.pam") + " " + (dir / "l.pam") + " " + (dir / "a.ico")),
      0);
  auto file = read_bytes(dir / "a.ico");
  auto im = ico_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), ColorType::Rgba8);
  EXPECT_EQ(max_diff(small, *im), 0);
}

TEST(Ico, ReadsPngEntries) {
  TESSERA_NEED_TOOL("pamtowinicon");
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgba8);
  write_bytes(dir / "s.pam", to_pam(src));
  // The threshold of 1 is meant to make the tool store the entry as PNG, so this case goes through
  // the reader's PNG path.
  ASSERT_EQ(run("pamtowinicon -pngthreshold=1 " + (dir / "s.pam") + " > " + (dir / "a.ico")), 0);
  auto file = read_bytes(dir / "a.ico");
  auto size = ico_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 37u);
  auto im = ico_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(max_diff(src, *im), 0);
}

TEST(Ico, WritesOnePngEntryImageMagickReads) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  for (ColorType t : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8,
                      ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16}) {
    SCOPED_TRACE(color_type_name(t));
    Image src = pattern(37, 23, t);
    auto file = ico_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    // Byte 4 is the low byte of the entry count, and the single entry's data begins at 22, after
    // the 6 header and 16 directory bytes.
    EXPECT_EQ((*file)[4], 1);      // one image
    EXPECT_EQ((*file)[22], 0x89);  // a PNG entry
    auto ours = ico_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->type(), t);
    EXPECT_EQ(max_diff(src, *ours), 0);
    // 16-bit types are compared with ImageMagick's output at depth 16, so the entry must keep
    // their full precision.
    const bool wide = bytes_per_sample(t) == 2;
    Image theirs = tool_decode(
        dir, *file, "a.ico", convert_tool() + " {in} -depth " + (wide ? "16" : "8") + " pam:{out}");
    EXPECT_EQ(max_diff(src, theirs), 0);
  }
}

TEST(Ico, FloatImagesAreStoredWithSixteenBitSamples) {
  Image src = pattern(8, 8, ColorType::Rgba32F);
  auto file = ico_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  auto back = ico_codec.decode(*file, kDecodeBudget);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->type(), ColorType::Rgba16);
  EXPECT_LE(max_diff(src, *back), 0.5);
}

TEST(Ico, RefusesLargeImagesAndDamagedFiles) {
  // 257 is one past the 256-pixel limit, and the error must name that limit; 256 itself must still
  // be accepted.
  auto big = ico_codec.encode(pattern(257, 3, ColorType::Rgba8));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("256"), std::string::npos) << big.error();
  EXPECT_TRUE(ico_codec.encode(pattern(256, 1, ColorType::Rgba8)));

  // A bitmap header claiming 100000 x 100000 pixels.
  auto huge = dib_icon(4, 2, 32, {}, {}, {});
  // The bitmap starts at 22, with width at +4 and height at +8. The height is doubled for the AND
  // mask, as dib_icon_header writes it, so 200000 means 100000 rows.
  uint8_t* dib = huge.data() + 22;
  const uint32_t w = 100000, h2 = 200000;
  std::memcpy(dib + 4, &w, 4);
  std::memcpy(dib + 8, &h2, 4);
  // No pixel bytes follow, so getting the budget error rather than a truncation error shows that
  // the sizes are refused first.
  auto r = ico_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");

  // Found by fuzzing: a 41-byte header with bit-field masks that would lie past the entry.
  const std::vector<uint8_t> short_masks = {
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x13, 0x0D, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x36,
      0x04, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00,
      0x1A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xDC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x71, 0x00, 0x00, 0xFF, 0x80, 0xFF,
      0x15, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(ico_codec.decode(short_masks, kDecodeBudget));

  auto good = dib_icon(4, 2, 8, {0, 0xFFFFFF}, {0, 1, 0, 1, 1, 0, 1, 0}, kMask);
  // The file is 86 bytes: 22 of header and directory, a 40-byte info header, two 4-byte palette
  // entries, 8 bytes of rows and 8 of mask. The cuts fall inside the header, the directory entry
  // and the info header, and the last, at 74, removes the mask and the top row.
  for (size_t cut : {size_t(3), size_t(21), size_t(40), good.size() - 12}) {
    std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    auto bad = ico_codec.decode(part, kDecodeBudget);
    ASSERT_FALSE(bad) << cut;
    // Every such failure must name the format in its message.
    EXPECT_NE(bad.error().find("ICO"), std::string::npos) << bad.error();
  }
}

}  // namespace
}  // namespace tessera::imaging
