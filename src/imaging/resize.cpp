#include "imaging/resize.h"

#include <immintrin.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tessera::imaging {

double filter_radius(Filter filter) {
  switch (filter) {
    case Filter::Nearest:
      return 0.5;
    case Filter::Triangle:
      return 1.0;
    case Filter::Lanczos3:
      return 3.0;
  }
  return 1.0;
}

namespace {
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}
}  // namespace

double filter_kernel(Filter filter, double x) {
  x = std::fabs(x);
  switch (filter) {
    case Filter::Nearest:
      return x <= 0.5 ? 1.0 : 0.0;
    case Filter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

namespace {

// The weights of one axis: for every target index the first source index and `stride` weights
// (windows shorter than the longest are padded with zeros, moved left to stay in the source
// where the source is long enough).
struct Axis {
  std::vector<int32_t> start;
  std::vector<double> w;
  int stride = 0;
};

Axis make_axis(uint32_t in, uint32_t out, Filter filter, int multiple) {
  Axis a;
  double ratio = double(in) / double(out);
  double scale = std::max(ratio, 1.0);
  double support = filter_radius(filter) * scale;
  std::vector<int64_t> lo(out);
  std::vector<std::vector<double>> windows(out);
  int longest = 1;
  for (uint32_t x = 0; x < out; ++x) {
    double centre = (x + 0.5) * ratio;
    int64_t l = std::max<int64_t>(0, int64_t(std::floor(centre - support + 0.5)));
    int64_t h = std::min<int64_t>(in, int64_t(std::floor(centre + support + 0.5)));
    std::vector<double> w;
    double sum = 0;
    for (int64_t i = l; i < h; ++i) {
      w.push_back(filter_kernel(filter, (i + 0.5 - centre) / scale));
      sum += w.back();
    }
    // Taps of weight exactly 0 at either end (a filter centred on a source pixel) are dropped:
    // an axis that keeps its size then costs one tap per pixel.
    size_t first = 0, last = w.size();
    while (first < last && w[first] == 0.0) ++first;
    while (last > first && w[last - 1] == 0.0) --last;
    if (first == last || sum == 0.0) {  // keep the source pixel under the centre
      l = std::min<int64_t>(int64_t(centre), in - 1);
      w.assign(1, 1.0);
      sum = 1.0;
    } else {
      l += int64_t(first);
      w = std::vector<double>(w.begin() + first, w.begin() + last);
    }
    for (double& v : w) v /= sum;
    lo[x] = l;
    longest = std::max(longest, int(w.size()));
    windows[x] = std::move(w);
  }
  a.stride = (longest + multiple - 1) / multiple * multiple;
  a.start.resize(out);
  a.w.assign(size_t(out) * a.stride, 0.0);
  for (uint32_t x = 0; x < out; ++x) {
    int64_t first = lo[x];
    if (first + a.stride > int64_t(in)) first = std::max<int64_t>(0, int64_t(in) - a.stride);
    a.start[x] = int32_t(first);
    double* w = &a.w[size_t(x) * a.stride];
    for (size_t k = 0; k < windows[x].size(); ++k) w[lo[x] - first + int64_t(k)] = windows[x][k];
  }
  return a;
}

// Weights in 1.14 fixed point, each window summing to exactly 1.
constexpr int kWeightBits = 14;
std::vector<int16_t> fixed_weights(const Axis& a) {
  std::vector<int16_t> out(a.w.size());
  size_t n = a.start.size();
  for (size_t x = 0; x < n; ++x) {
    const double* w = &a.w[x * a.stride];
    int16_t* f = &out[x * a.stride];
    int sum = 0, big = 0;
    for (int k = 0; k < a.stride; ++k) {
      f[k] = int16_t(std::lround(w[k] * (1 << kWeightBits)));
      sum += f[k];
      if (std::abs(w[k]) > std::abs(w[big])) big = k;
    }
    f[big] = int16_t(f[big] + ((1 << kWeightBits) - sum));
  }
  return out;
}

// --- 8-bit path: source rows to 16-bit rows holding the value times 64, then down the columns.
constexpr int kMidBits = 6;  // extra bits kept between the passes
constexpr int kHShift = kWeightBits - kMidBits;
constexpr int kVShift = kWeightBits + kMidBits;

inline int16_t sat16(int32_t v) {
  return int16_t(std::clamp(v, -32768, 32767));
}

// Target pixels x_begin <= x < x_end of one row `in` pixels long. Taps past the row's end (a
// window padded beyond a source shorter than the stride) have weight 0 and are not read.
template <int C>
void h_pass8_scalar(const uint8_t* src, int16_t* dst, const Axis& a, const int16_t* fw,
                    size_t x_begin, size_t x_end, uint32_t in) {
  for (size_t x = x_begin; x < x_end; ++x) {
    const uint8_t* p = src + size_t(a.start[x]) * C;
    const int16_t* w = fw + x * a.stride;
    const int taps = int(std::min<int64_t>(a.stride, int64_t(in) - a.start[x]));
    int32_t acc[C] = {};
    for (int k = 0; k < taps; ++k)
      for (int c = 0; c < C; ++c) acc[c] += w[k] * p[k * C + c];
    for (int c = 0; c < C; ++c) dst[x * C + c] = sat16((acc[c] + (1 << (kHShift - 1))) >> kHShift);
  }
}

inline int32_t load_pair(const int16_t* w) {
  int32_t v;
  std::memcpy(&v, w, 4);
  return v;
}

// Pairs of neighbouring pixels are interleaved channel by channel ([r0 r1 g0 g1 ...] as 16-bit
// values) so that one multiply-add applies two weights per channel. `a.stride` is even. Target
// pixels 0 <= x < n; each reads simd_reach() bytes from its first tap on.
template <int C>
__attribute__((target("ssse3"))) void h_pass8_ssse3(const uint8_t* src, int16_t* dst, const Axis& a,
                                                    const int16_t* fw, size_t n) {
  static_assert(C == 3 || C == 4);
  const __m128i m_lo =
      C == 4 ? _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1)
             : _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
  const __m128i m_hi =
      C == 4 ? _mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1)
             : _mm_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
  const __m128i round = _mm_set1_epi32(1 << (kHShift - 1));
  const int stride = a.stride;
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* p = src + size_t(a.start[x]) * C;
    const int16_t* w = fw + x * stride;
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    int k = 0;
    for (; k + 4 <= stride; k += 4) {
      __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * C));
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_shuffle_epi8(px, m_lo), _mm_set1_epi32(load_pair(w + k))));
      acc1 = _mm_add_epi32(
          acc1, _mm_madd_epi16(_mm_shuffle_epi8(px, m_hi), _mm_set1_epi32(load_pair(w + k + 2))));
    }
    if (k < stride) {
      __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * C));
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_shuffle_epi8(px, m_lo), _mm_set1_epi32(load_pair(w + k))));
    }
    __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(acc0, acc1), round), kHShift);
    // Four 16-bit values; for RGB the fourth is overwritten by the next pixel (rows are padded).
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x * C), _mm_packs_epi32(v, v));
  }
}

// out[i] = sum over k of w[k] * rows[k][i], brought back to 8 bits.
void v_pass8(const int16_t* const* rows, const int16_t* w, int count, uint8_t* out, size_t n) {
  size_t i = 0;
  const __m128i round = _mm_set1_epi32(1 << (kVShift - 1));
  for (; i + 16 <= n; i += 16) {
    __m128i a0 = round, a1 = round, a2 = round, a3 = round;
    int k = 0;
    for (; k + 2 <= count; k += 2) {
      __m128i wp = _mm_set1_epi32(load_pair(w + k));
      const int16_t* r0 = rows[k] + i;
      const int16_t* r1 = rows[k + 1] + i;
      __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
      __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8));
      __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8));
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(x0, y0), wp));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(x0, y0), wp));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(x1, y1), wp));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(x1, y1), wp));
    }
    if (k < count) {
      __m128i wp = _mm_set1_epi32(uint16_t(w[k]));
      const int16_t* r0 = rows[k] + i;
      __m128i z = _mm_setzero_si128();
      __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8));
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(x0, z), wp));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(x0, z), wp));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(x1, z), wp));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(x1, z), wp));
    }
    __m128i lo = _mm_packs_epi32(_mm_srai_epi32(a0, kVShift), _mm_srai_epi32(a1, kVShift));
    __m128i hi = _mm_packs_epi32(_mm_srai_epi32(a2, kVShift), _mm_srai_epi32(a3, kVShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < n; ++i) {
    int32_t acc = 1 << (kVShift - 1);
    for (int k = 0; k < count; ++k) acc += w[k] * rows[k][i];
    out[i] = uint8_t(std::clamp(acc >> kVShift, 0, 255));
  }
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// The bytes h_pass8_ssse3 reads from a target pixel's first tap on.
size_t simd_reach(int stride, int C) {
  size_t reach = 0;
  int k = 0;
  for (; k + 4 <= stride; k += 4) reach = size_t(k) * C + 16;
  if (k < stride) reach = std::max(reach, size_t(k) * C + 8);
  return reach;
}

// Rows of the horizontal pass kept for the vertical one: a window of the last `size` rows.
template <class T>
struct RowRing {
  std::vector<T> storage;
  size_t row_len = 0;
  int size = 0;
  std::vector<int64_t> held;  // source row held by each slot, -1 for none
  RowRing(int rows, size_t len, size_t pad) : row_len(len + pad), size(rows), held(rows, -1) {
    storage.assign(row_len * size_t(rows), T{});
  }
  T* slot(int64_t y) { return storage.data() + size_t(y % size) * row_len; }
};

// Target rows y_begin <= y < y_end: each source row of their windows is filtered once into the
// ring, then the vertical pass combines the ring's rows.
template <class Filler, class T, class Vertical>
void run_separable(size_t y_begin, size_t y_end, uint32_t src_h, const Axis& ay, RowRing<T>& ring,
                   Filler fill_row, Vertical vertical) {
  std::vector<const T*> rows(ay.stride);
  for (size_t y = y_begin; y < y_end; ++y) {
    int64_t first = ay.start[y];
    for (int k = 0; k < ay.stride; ++k) {
      int64_t sy = first + k;
      if (sy >= int64_t(src_h)) sy = src_h - 1;  // zero weight: any held row will do
      T* slot = ring.slot(sy);
      if (ring.held[sy % ring.size] != sy) {
        fill_row(uint32_t(sy), slot);
        ring.held[sy % ring.size] = sy;
      }
      rows[k] = slot;
    }
    vertical(y, rows.data());
  }
}

// Runs band(y_begin, y_end) over the target rows 0 <= y < out_h: at once, or in bands on the
// worker pool when the work is large enough to pay for it. A band starts with an empty ring, so
// the source rows its first windows share with the band above are filtered twice; the rows
// themselves come out the same either way.
template <class Band>
void for_bands(size_t out_h, uint64_t work, Threads threads, Band band) {
  constexpr uint64_t kParallelFrom = uint64_t(1) << 20;  // source pixels, about a megapixel
  constexpr size_t kMinBandRows = 8;
  size_t bands = 1;
  if (threads == Threads::Pool && work >= kParallelFrom) {
    const size_t most = 2 * size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    bands = std::clamp<size_t>(out_h / kMinBandRows, 1, most);
  }
  if (bands == 1) return band(size_t(0), out_h);
  tbb::parallel_for(size_t(0), bands,
                    [&](size_t i) { band(out_h * i / bands, out_h * (i + 1) / bands); });
}

void resize8(const RowSource& src, Image& dst, Filter filter, Threads threads) {
  const int C = channels(src.type);
  const bool simd = (C == 3 || C == 4) && has_ssse3();
  const Axis ax = make_axis(src.width, dst.width(), filter, simd ? 2 : 1);
  const Axis ay = make_axis(src.height, dst.height(), filter, 1);
  const std::vector<int16_t> fx = fixed_weights(ax), fy = fixed_weights(ay);
  const size_t mid_len = size_t(dst.width()) * C;
  const size_t src_row = src.row_bytes();
  const size_t out_w = ax.start.size();

  // The vector loads read past a window's last tap; target pixels whose reads would pass the end
  // of the source row are filtered by the scalar code, which reads only the row.
  size_t x_safe = 0;
  if (simd) {
    const size_t reach = simd_reach(ax.stride, C);
    while (x_safe < out_w && size_t(ax.start[x_safe]) * C + reach <= src_row) ++x_safe;
  }

  auto h_pass = [&](const uint8_t* row, int16_t* out) {
    if (!row) {  // a row of zeros filters to zeros
      std::memset(out, 0, mid_len * sizeof(int16_t));
      return;
    }
    if (simd && C == 4) h_pass8_ssse3<4>(row, out, ax, fx.data(), x_safe);
    if (simd && C == 3) h_pass8_ssse3<3>(row, out, ax, fx.data(), x_safe);
    switch (C) {
      case 1:
        h_pass8_scalar<1>(row, out, ax, fx.data(), x_safe, out_w, src.width);
        break;
      case 2:
        h_pass8_scalar<2>(row, out, ax, fx.data(), x_safe, out_w, src.width);
        break;
      case 3:
        h_pass8_scalar<3>(row, out, ax, fx.data(), x_safe, out_w, src.width);
        break;
      default:
        h_pass8_scalar<4>(row, out, ax, fx.data(), x_safe, out_w, src.width);
        break;
    }
  };
  auto band = [&](size_t y_begin, size_t y_end) {
    RowRing<int16_t> ring(ay.stride, mid_len, 8);
    std::vector<uint8_t> scratch(src_row);
    auto fill = [&](uint32_t sy, int16_t* out) { h_pass(src.row(sy, scratch.data()), out); };
    auto vertical = [&](size_t y, const int16_t* const* rows) {
      v_pass8(rows, fy.data() + y * ay.stride, ay.stride, dst.row(uint32_t(y)), mid_len);
    };
    run_separable(y_begin, y_end, src.height, ay, ring, fill, vertical);
  };
  for_bands(dst.height(), uint64_t(src.width) * src.height, threads, band);
}

// --- 16-bit and float path, in single-precision floating point.
template <class T>
inline float load_sample(const uint8_t* p, size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return float(v);
}

template <class T>
void resize_deep(const RowSource& src, Image& dst, Filter filter, Threads threads) {
  const int C = channels(src.type);
  const Axis ax = make_axis(src.width, dst.width(), filter, 1);
  const Axis ay = make_axis(src.height, dst.height(), filter, 1);
  const std::vector<float> wx(ax.w.begin(), ax.w.end()), wy(ay.w.begin(), ay.w.end());
  const size_t mid_len = size_t(dst.width()) * C;
  const size_t out_w = dst.width();

  auto band = [&](size_t y_begin, size_t y_end) {
    RowRing<float> ring(ay.stride, mid_len, 0);
    std::vector<uint8_t> scratch(src.row_bytes());
    auto fill = [&](uint32_t sy, float* out) {
      const uint8_t* row = src.row(sy, scratch.data());
      if (!row) {
        std::fill(out, out + mid_len, 0.0f);
        return;
      }
      for (size_t x = 0; x < out_w; ++x) {
        const float* w = &wx[x * ax.stride];
        size_t first = size_t(ax.start[x]) * C;
        float acc[4] = {0, 0, 0, 0};
        for (int k = 0; k < ax.stride; ++k)
          for (int c = 0; c < C; ++c) acc[c] += w[k] * load_sample<T>(row, first + k * C + c);
        for (int c = 0; c < C; ++c) out[x * C + c] = acc[c];
      }
    };
    std::vector<float> acc(mid_len);
    auto vertical = [&](size_t y, const float* const* rows) {
      const float* w = &wy[y * ay.stride];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int k = 0; k < ay.stride; ++k) {
        const float* r = rows[k];
        float wk = w[k];
        for (size_t i = 0; i < mid_len; ++i) acc[i] += wk * r[i];
      }
      uint8_t* out = dst.row(uint32_t(y));
      for (size_t i = 0; i < mid_len; ++i) {
        T v;
        if constexpr (std::is_same_v<T, float>) {
          v = acc[i];
        } else {
          float f = std::round(acc[i]);
          v = T(std::clamp(f, 0.0f, 65535.0f));
        }
        std::memcpy(out + i * sizeof(T), &v, sizeof(T));
      }
    };
    run_separable(y_begin, y_end, src.height, ay, ring, fill, vertical);
  };
  for_bands(dst.height(), uint64_t(src.width) * src.height, threads, band);
}

void resize_nearest(const RowSource& src, Image& dst) {
  size_t bpp = bytes_per_pixel(src.type);
  std::vector<uint32_t> xs(dst.width());
  double rx = double(src.width) / dst.width(), ry = double(src.height) / dst.height();
  for (uint32_t x = 0; x < dst.width(); ++x)
    xs[x] = std::min<uint32_t>(uint32_t((x + 0.5) * rx), src.width - 1);
  std::vector<uint8_t> scratch(src.row_bytes());
  for (uint32_t y = 0; y < dst.height(); ++y) {
    uint32_t sy = std::min<uint32_t>(uint32_t((y + 0.5) * ry), src.height - 1);
    const uint8_t* s = src.row(sy, scratch.data());
    uint8_t* d = dst.row(y);
    if (!s) {
      std::memset(d, 0, dst.row_bytes());
      continue;
    }
    for (uint32_t x = 0; x < dst.width(); ++x) std::memcpy(d + x * bpp, s + xs[x] * bpp, bpp);
  }
}

void copy_rows(const RowSource& src, Image& dst) {
  std::vector<uint8_t> scratch(src.row_bytes());
  for (uint32_t y = 0; y < dst.height(); ++y) {
    const uint8_t* s = src.row(y, scratch.data());
    if (s)
      std::memcpy(dst.row(y), s, dst.row_bytes());
    else
      std::memset(dst.row(y), 0, dst.row_bytes());
  }
}

}  // namespace

Result<Image> resize_rows(const RowSource& source, uint32_t width, uint32_t height, Filter filter,
                          Threads threads) {
  try {
    Image out(width, height, source.type);
    if (out.empty()) return out;
    if (source.width == 0 || source.height == 0) {  // nothing to sample: a blank image
      std::memset(out.data(), 0, out.size_bytes());
      return out;
    }
    if (width == source.width && height == source.height) {
      copy_rows(source, out);
      return out;
    }
    if (filter == Filter::Nearest) {
      resize_nearest(source, out);
      return out;
    }
    switch (bytes_per_sample(source.type)) {
      case 1:
        resize8(source, out, filter, threads);
        break;
      case 2:
        resize_deep<uint16_t>(source, out, filter, threads);
        break;
      default:
        resize_deep<float>(source, out, filter, threads);
        break;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to resize to " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels");
  }
}

Result<Image> resize(const Image& image, uint32_t width, uint32_t height, Filter filter,
                     Threads threads) {
  try {
    if (width == image.width() && height == image.height()) return image.clone();
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to resize to " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels");
  }
  RowSource source{image.width(), image.height(), image.type(),
                   [&image](uint32_t y, uint8_t*) { return image.row(y); }};
  return resize_rows(source, width, height, filter, threads);
}

}  // namespace tessera::imaging
