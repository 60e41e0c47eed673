#include "imaging/formats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

using namespace tessera::imaging;

namespace {
std::optional<Format> sniff(std::string bytes) {
  return format_from_content({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}
}  // namespace

TEST(Formats, RecognisesEverySignature) {
  struct Case {
    std::string head;
    Format format;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), Format::Png},
      {"\xff\xd8\xff\xe0", Format::Jpeg},
      {"GIF87a", Format::Gif},
      {"GIF89a", Format::Gif},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), Format::WebP},
      {std::string("II*\0", 4), Format::Tiff},
      {std::string("MM\0*", 4), Format::Tiff},
      {"BM\x36\x10", Format::Bmp},
      {std::string("\0\0\1\0\1\0", 6), Format::Ico},
      {"DDS \x7c", Format::Dds},
      {"#?RADIANCE\n", Format::Hdr},
      {"#?RGBE\n", Format::Hdr},
      {"\x76\x2f\x31\x01", Format::Exr},
      {"P1\n", Format::Pnm},
      {"P7\nWIDTH", Format::Pnm},
      {"farbfeld", Format::Farbfeld},
      {"qoif", Format::Qoi},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       Format::Avif},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.head), c.format) << c.head;
}

TEST(Formats, UnknownOrShortContentNamesNothing) {
  for (const std::string& head : std::initializer_list<std::string>{
           "", "B", "GIF88a", std::string("RIFF\x10\0\0\0WAVE", 12), "P8", "P", "hello world",
           std::string("\0\0\2\0", 4), "\xff\xd8"})
    EXPECT_FALSE(sniff(head).has_value()) << head;
}

TEST(Formats, LooksAtSixteenBytesAtMost) {
  std::string head(16, 'x');
  EXPECT_FALSE(sniff(head + "\x89PNG").has_value());
}

TEST(Formats, ExtensionTableIgnoresLetterCase) {
  struct Case {
    const char* ext;
    std::optional<Format> format;
  };
  const Case cases[] = {
      {"png", Format::Png},   {"APNG", Format::Png},  {"Jpg", Format::Jpeg},
      {"jpeg", Format::Jpeg}, {"JFIF", Format::Jpeg}, {"gif", Format::Gif},
      {"webp", Format::WebP}, {"tif", Format::Tiff},  {"TIFF", Format::Tiff},
      {"bmp", Format::Bmp},   {"ico", Format::Ico},   {"tga", Format::Tga},
      {"dds", Format::Dds},   {"hdr", Format::Hdr},   {"exr", Format::Exr},
      {"pbm", Format::Pnm},   {"pam", Format::Pnm},   {"ppm", Format::Pnm},
      {"pgm", Format::Pnm},   {"pnm", Format::Pnm},   {"FF", Format::Farbfeld},
      {"avif", Format::Avif}, {"qoi", Format::Qoi},   {"", std::nullopt},
      {"xyz", std::nullopt},  {"pcx", std::nullopt},  {"xpm", std::nullopt},
      {"jpgg", std::nullopt}, {"pngs", std::nullopt}, {"p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_from_extension(c.ext), c.format) << c.ext;
}

TEST(Formats, BudgetIsInclusiveAndOverflowSafe) {
  EXPECT_TRUE(check_budget(8192, 16384, ColorType::Rgba8).has_value());  // exactly 512 MiB
  auto over = check_budget(8193, 16384, ColorType::Rgba8);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Memory limit exceeded");
  EXPECT_FALSE(check_budget(UINT64_MAX, UINT64_MAX, ColorType::Rgba32F).has_value());
  EXPECT_FALSE(check_budget(1ull << 33, 1ull << 33, ColorType::L8).has_value());
  EXPECT_TRUE(check_budget(0, UINT64_MAX, ColorType::Rgba32F).has_value());
  EXPECT_TRUE(check_budget(10, 10, ColorType::Rgb16, 600).has_value());
  EXPECT_FALSE(check_budget(10, 10, ColorType::Rgb16, 599).has_value());
}

// ---- the process-wide claims of decodes

namespace {

// Sets the ceiling for one test and puts the default back.
struct Ceiling {
  explicit Ceiling(uint64_t bytes) { set_decode_ceiling(bytes); }
  ~Ceiling() { set_decode_ceiling(0); }
};

// Spins, without a clock, until a claim waits for room or `done` is set; true when one waits.
bool one_waits(const std::atomic<bool>& done) {
  while (decode_claims_waiting() == 0) {
    if (done) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(DecodeClaims, WithinTheCeilingNobodyWaitsAndClaimsEndWithTheDecode) {
  Ceiling ceiling(100);
  const uint64_t before = decode_memory_claimed();
  {
    DecodeClaim a(60);
    std::thread([] { DecodeClaim b(40); }).join();  // 100: exactly the ceiling
    EXPECT_EQ(decode_memory_claimed(), before + 60);
  }
  EXPECT_EQ(decode_memory_claimed(), before);
  // Nothing else claimed: a claim beyond the ceiling goes ahead alone.
  { DecodeClaim huge(1000); }
  EXPECT_EQ(decode_memory_claimed(), before);
}

TEST(DecodeClaims, AClaimBeyondTheCeilingWaitsUntilOthersEnd) {
  Ceiling ceiling(100);
  std::optional<DecodeClaim> held(std::in_place, 60);
  std::atomic<bool> claimed{false};
  std::thread other([&] {
    DecodeClaim b(50);
    claimed = true;
  });
  EXPECT_TRUE(one_waits(claimed));
  held.reset();
  other.join();
  EXPECT_TRUE(claimed);
  EXPECT_EQ(decode_claims_waiting(), 0);
}

TEST(DecodeClaims, AThreadThatHoldsAClaimNeverWaits) {
  // A task that loads two images (a merge) takes its second claim beside the first, even beyond
  // the ceiling: waiting there could wait for tasks that wait for it.
  Ceiling ceiling(100);
  std::atomic<bool> done{false};
  std::thread task([&] {
    DecodeScope scope;
    { DecodeClaim first(70); }
    { DecodeClaim second(70); }  // 140 with the first
    done = true;
  });
  const bool waited = one_waits(done);
  set_decode_ceiling(1000);  // lets a wrongly waiting claim go on, so the test ends
  task.join();
  EXPECT_FALSE(waited);
}

TEST(DecodeClaims, AScopeKeepsItsDecodesClaimedUntilItEnds) {
  Ceiling ceiling(100);
  const uint64_t before = decode_memory_claimed();
  std::atomic<bool> second_claimed{false};
  std::thread second;
  {
    DecodeScope task;
    { DecodeClaim decode(80); }  // the decode has returned; its image lives on in the task
    EXPECT_EQ(decode_memory_claimed(), before + 80);
    second = std::thread([&] {
      DecodeClaim other(30);
      second_claimed = true;
    });
    EXPECT_TRUE(one_waits(second_claimed));
  }
  second.join();
  EXPECT_TRUE(second_claimed);
  EXPECT_EQ(decode_memory_claimed(), before);
}

TEST(DecodeClaims, TheBudgetAdmitsThePixelsAloneAndTheCeilingCountsTheWorkingBuffers) {
  // 10 x 10 RGB: 300 bytes of pixels, and a decoder that needs 500 more beside them.
  Ceiling ceiling(1000);
  const uint64_t before = decode_memory_claimed();
  {
    auto claim = claim_budget(10, 10, ColorType::Rgb8, 300, 500);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(decode_memory_claimed(), before + 800);
  }
  EXPECT_EQ(decode_memory_claimed(), before);
  auto over = claim_budget(10, 10, ColorType::Rgb8, 299, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Memory limit exceeded");
}

TEST(DecodeClaims, AScopesPlanIsClaimedWithItsFirstDecodeAndItsStepsDrawOnIt) {
  Ceiling ceiling(1000);
  const uint64_t before = decode_memory_claimed();
  std::optional<DecodeClaim> held(std::in_place, 400);
  std::atomic<bool> done{false};
  uint64_t reserved = 0;
  std::thread task([&] {
    DecodeScope scope([](uint32_t w, uint32_t h, ColorType) { return uint64_t(w) * h * 7; });
    // 100 bytes decoded, 700 planned: does not fit beside the 400 held, so the decode waits.
    auto claim = claim_budget(10, 10, ColorType::L8, kDecodeBudget);
    ASSERT_TRUE(claim);
    { DecodeClaim step(600); }  // the decoded 100 and these 600 are within the plan
    reserved = scope.reserved();
    done = true;
  });
  const bool waited = one_waits(done);
  held.reset();
  task.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(reserved, 700u);
  EXPECT_EQ(decode_memory_claimed(), before);
}
