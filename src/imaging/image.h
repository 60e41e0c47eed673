#pragma once
// The decoded image: width, height and samples in one of ten colour types, straight alpha,
// rows packed top to bottom without padding, samples in native byte order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessera::imaging {

enum class ColorType : uint8_t {
  L8,
  La8,
  Rgb8,
  Rgba8,  // 8-bit grey, grey+alpha, RGB, RGBA
  L16,
  La16,
  Rgb16,
  Rgba16,  // the same with 16-bit samples
  Rgb32F,
  Rgba32F,  // 32-bit float RGB and RGBA
};

constexpr int channels(ColorType t) {
  switch (t) {
    case ColorType::L8:
    case ColorType::L16:
      return 1;
    case ColorType::La8:
    case ColorType::La16:
      return 2;
    case ColorType::Rgb8:
    case ColorType::Rgb16:
    case ColorType::Rgb32F:
      return 3;
    default:
      return 4;
  }
}
constexpr int bytes_per_sample(ColorType t) {
  return t <= ColorType::Rgba8 ? 1 : t <= ColorType::Rgba16 ? 2 : 4;
}
constexpr int bytes_per_pixel(ColorType t) {
  return channels(t) * bytes_per_sample(t);
}
constexpr bool has_alpha(ColorType t) {
  return channels(t) == 2 || channels(t) == 4;
}
constexpr bool is_float(ColorType t) {
  return t >= ColorType::Rgb32F;
}
const char* color_type_name(ColorType t);  // "8-bit RGBA", ...

// Who does an operation's work: the calling thread alone, or the worker pool as well. The pool
// is for the single commands, which run while no bulk job does; a bulk job's tasks work on their
// own thread, so that each thread holds one task's images at a time.
enum class Threads : uint8_t { One, Pool };

// While at least one of these lives, each thread keeps the large pixel buffers that its images
// release (a few) and hands them to its next images that fit in them, instead of giving them
// back to the system; the last one to end gives them all back. A bulk run holds one: each worker
// then reuses the same few buffers, already faulted in, instead of mapping, faulting and zeroing
// fresh ones per image, and the run's memory depends on the number of threads, not on the
// number of tasks.
class PixelReuse {
 public:
  PixelReuse();
  ~PixelReuse();
  PixelReuse(const PixelReuse&) = delete;
  PixelReuse& operator=(const PixelReuse&) = delete;

  // The number of buffers a thread keeps at most, and the bytes all threads hold now.
  static size_t capacity();
  static size_t spare_bytes();
  // The same with the threads' reusable buffers: memory that no image holds now.
  static size_t idle_bytes();
};

// A buffer of at least n bytes that this thread keeps for its next call while a PixelReuse
// scope is open (an encoder's output, say: only the pages the output reaches are touched, once
// per thread instead of once per image); null outside a scope, or when it cannot be mapped.
// Valid until this thread's next call or the end of the scope. Null for more than 512 MiB, which
// no thread keeps.
uint8_t* reusable_buffer(size_t n);

// Releases an image's pixel buffer.
struct PixelFree {
  size_t mapped = 0;  // length of the mapping, 0 for a buffer from new[]
  void operator()(uint8_t* p) const;
};

// Owns its pixels. The buffer is not zero-filled on allocation: decoders and operations write
// every byte, and skipping the fill saves a pass over large photographs. Large buffers are
// mapped on their own and asked for huge pages: touching a fresh 4 KiB page costs far more than
// the pixel work on it, and a photograph is tens of thousands of them.
class Image {
 public:
  Image() = default;
  Image(uint32_t width, uint32_t height, ColorType type);  // uninitialised pixels
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;
  Image clone() const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  ColorType type() const { return type_; }
  size_t row_bytes() const { return size_t(width_) * bytes_per_pixel(type_); }
  size_t size_bytes() const { return row_bytes() * height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  uint8_t* row(uint32_t y) { return data_.get() + y * row_bytes(); }
  const uint8_t* row(uint32_t y) const { return data_.get() + y * row_bytes(); }
  std::span<uint8_t> bytes() { return {data_.get(), size_bytes()}; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_bytes()}; }

 private:
  uint32_t width_ = 0, height_ = 0;
  ColorType type_ = ColorType::Rgba8;
  std::unique_ptr<uint8_t[], PixelFree> data_;
};

}  // namespace tessera::imaging
