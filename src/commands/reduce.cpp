#include "commands/reduce.h"

#include <webp/encode.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "commands/image_ops/image_ops.h"
#include "commands/records.h"
#include "imaging/convert.h"
#include "imaging/io.h"
#include "imaging/resize.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace tessera::commands {

using imaging::ColorType;
using imaging::Image;

namespace {

// Round half away from zero, into 0 ... 4,294,967,295 (NaN gives 0), then at least 1.
uint32_t side_from_float(float v) {
  const float r = std::round(v);
  uint32_t s;
  if (!(r > 0.0f))
    s = 0;
  else if (r >= 4294967296.0f)
    s = std::numeric_limits<uint32_t>::max();
  else
    s = static_cast<uint32_t>(r);
  return s == 0 ? 1 : s;
}

// Collects what qpdf writes into a byte vector.
class VectorPipeline : public Pipeline {
 public:
  explicit VectorPipeline(std::vector<uint8_t>& out) : Pipeline("pdf output", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    out_.insert(out_.end(), data, data + len);
  }
  void finish() override {}

 private:
  std::vector<uint8_t>& out_;
};

// Writes what qpdf produces into the output file through a buffer of 8,192 bytes. Nothing is
// thrown back through the writer: it finishes its pipelines in destructors too, where a throw
// ends the process. The first failure is kept and later bytes are dropped; write_pdf_file
// reports it once the writer has returned.
class FilePipeline : public Pipeline {
 public:
  explicit FilePipeline(OutputFile& file) : Pipeline("pdf file", nullptr), file_(file) {}
  void write(unsigned char const* data, size_t len) override {
    if (failed_) return;
    while (len) {
      const size_t n = std::min(len, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, data, n);
      used_ += n, data += n, len -= n;
      if (used_ == sizeof buffer_) flush();
      if (failed_) return;
    }
  }
  void finish() override { flush(); }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void flush() noexcept {
    if (!used_ || failed_) return;
    auto r = file_.write({buffer_, used_});
    used_ = 0;
    if (r) return;
    failed_ = true;
    try {
      error_ = r.error();
    } catch (...) {
      // the text stays empty; the failure is still reported
    }
  }

  OutputFile& file_;
  uint8_t buffer_[8192];
  size_t used_ = 0;
  bool failed_ = false;
  std::string error_;
};

std::string number_text(uint32_t v) {
  return std::to_string(v);
}

// The target's pixels, in the source's colour type and as RGBA, may take this many bytes; a
// larger target fails the task instead of asking for the memory.
constexpr uint64_t kMaxTargetBytes = uint64_t(1) << 32;

// The one-page document around the image, written into `sink`. qpdf reports failures by
// throwing; they come back as the writer's text.
Result<void> write_pdf(const Image& rgb, Pipeline& sink);

}  // namespace

std::optional<TargetSize> reduce_target_size(uint32_t width, uint32_t height, float resize_pct,
                                             uint32_t resize_w, uint32_t resize_h,
                                             bool keep_ratio) {
  if (resize_pct != 0.0f) {
    const float factor = resize_pct / 100.0f + 1.0f;
    return TargetSize{side_from_float(static_cast<float>(width) * factor),
                      side_from_float(static_cast<float>(height) * factor)};
  }
  if (resize_w != 0) {
    uint32_t h;
    if (keep_ratio)
      h = side_from_float(static_cast<float>(resize_w) * static_cast<float>(height) /
                          static_cast<float>(width));
    else
      h = resize_h != 0 ? resize_h : height;
    return TargetSize{resize_w, h};
  }
  return std::nullopt;
}

uint8_t reduce_quality(uint32_t quality_pct) {
  const uint32_t q = quality_pct >= 95 ? 0 : 95 - quality_pct;
  return static_cast<uint8_t>(q == 0 ? 1 : q);
}

std::string reduce_output_kind(std::string_view output_format, std::string_view src_path) {
  if (output_format == "original") {
    const auto ext = platform::extension(src_path);
    return ext ? platform::ascii_lower(*ext) : std::string("jpg");
  }
  return platform::ascii_lower(output_format);
}

Result<void> check_webp_lossy_encodable(uint32_t width, uint32_t height) {
  if (width > uint32_t(std::numeric_limits<int>::max()) / 4 ||
      height > uint32_t(std::numeric_limits<int>::max()))
    return fail("WebP: the image is too large to encode");
  // libwebp refuses these with VP8_ENC_ERROR_BAD_DIMENSION, but only after the picture has
  // been imported: four bytes a pixel spent for nothing.
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    return fail("WebP: the picture is too large (at most 16383 pixels on each side)");
  return {};
}

Result<std::vector<uint8_t>> encode_webp_lossy(const Image& rgba, uint8_t quality) {
  if (rgba.type() != ColorType::Rgba8) return fail("WebP encoding needs an 8-bit RGBA image");
  if (auto ok = check_webp_lossy_encodable(rgba.width(), rgba.height()); !ok)
    return fail(ok.error());
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f))
    return fail("WebP: the encoder configuration could not be initialised");
  config.lossless = 0;
  config.alpha_compression = 1;
  config.quality = static_cast<float>(quality);

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return fail("WebP: the picture could not be initialised");
  // Released on every path from here on.
  struct PictureOwner {
    WebPPicture* p;
    ~PictureOwner() { WebPPictureFree(p); }
  } picture_owner{&picture};
  picture.use_argb = 1;
  picture.width = static_cast<int>(rgba.width());
  picture.height = static_cast<int>(rgba.height());
  if (!WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(rgba.width()) * 4))
    return fail("WebP: the picture could not be filled (out of memory or a bad size)");
  if (!WebPValidateConfig(&config)) return fail("WebP: the encoder configuration is invalid");

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct WriterOwner {
    WebPMemoryWriter* w;
    ~WriterOwner() { WebPMemoryWriterClear(w); }
  } writer_owner{&writer};
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    switch (picture.error_code) {
      case VP8_ENC_ERROR_BAD_DIMENSION:
        return fail("WebP: the picture is too large (at most 16383 pixels on each side)");
      case VP8_ENC_ERROR_OUT_OF_MEMORY:
      case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return fail("WebP: out of memory while encoding");
      default:
        return fail("WebP: encoding failed (error " + std::to_string(int(picture.error_code)) +
                    ")");
    }
  }
  return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
}

namespace {

Result<void> write_pdf(const Image& rgb, Pipeline& sink) {
  if (rgb.type() != ColorType::Rgb8) return fail("PDF output needs an 8-bit RGB image");
  const uint32_t w = rgb.width(), h = rgb.height();
  // The page is w x 25.4 / 72 mm by h x 25.4 / 72 mm: one point per pixel. Points are what
  // PDF stores, so the page box is the pixel size itself and the image fills it exactly.
  try {
    QPDF pdf;
    pdf.emptyPDF();

    // The pixels are handed to qpdf without a copy; the image outlives the writer.
    auto pixels =
        std::make_shared<Buffer>(const_cast<unsigned char*>(rgb.data()), rgb.size_bytes());
    QPDFObjectHandle image = pdf.newStream(pixels);
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    dict.replaceKey("/Interpolate", QPDFObjectHandle::newBool(true));

    QPDFObjectHandle layer =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (Layer 1) >>"));

    const std::string content =
        "/OC /oc1 BDC q " + number_text(w) + " 0 0 " + number_text(h) + " 0 0 cm /Im0 Do Q EMC\n";
    QPDFObjectHandle contents = pdf.newStream(content);

    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image);
    resources.replaceKey("/XObject", xobjects);
    QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
    properties.replaceKey("/oc1", layer);
    resources.replaceKey("/Properties", properties);

    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox",
                    QPDFObjectHandle::parse("[0 0 " + number_text(w) + " " + number_text(h) + "]"));
    page.replaceKey("/Contents", contents);
    page.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);

    QPDFObjectHandle catalog = pdf.getRoot();
    QPDFObjectHandle ocgs = QPDFObjectHandle::newArray();
    ocgs.appendItem(layer);
    QPDFObjectHandle config = QPDFObjectHandle::newDictionary();
    config.replaceKey("/Order", ocgs.shallowCopy());
    config.replaceKey("/ON", ocgs.shallowCopy());
    QPDFObjectHandle oc_properties = QPDFObjectHandle::newDictionary();
    oc_properties.replaceKey("/OCGs", ocgs);
    oc_properties.replaceKey("/D", config);
    catalog.replaceKey("/OCProperties", oc_properties);

    QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Image) >>"));
    pdf.getTrailer().replaceKey("/Info", info);

    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&sink);
    writer.setCompressStreams(false);    // the image stays raw, as its dictionary says
    writer.setMinimumPDFVersion("1.5");  // optional content
    writer.write();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fail(pdf_error_text(e));
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> encode_pdf(const Image& rgb) {
  std::vector<uint8_t> out;
  out.reserve(rgb.size_bytes() + 4096);
  VectorPipeline sink(out);
  if (auto r = write_pdf(rgb, sink); !r) return fail(r.error());
  return out;
}

namespace {

// The image in `type`, without a copy when it already has it.
Result<const Image*> as_type(const Image& image, ColorType type, Image& holder) {
  if (image.type() == type) return &image;
  auto converted = imaging::convert(image, type);
  if (!converted) return fail(converted.error());
  holder = std::move(*converted);
  return &holder;
}

Result<void> write_pdf_file(const Image& rgb, const std::string& save_path,
                            FreeOutputNames* names) {
  auto file = OutputFile::open(save_path, names);
  if (!file) return fail(file.error());
  FilePipeline sink(*file);
  auto written = write_pdf(rgb, sink);
  sink.finish();  // qpdf finishes its pipeline itself; this only makes sure
  // A failed write is the cause of whatever the writer made of it.
  if (sink.failed())
    return fail(sink.error().empty() ? "The PDF file could not be written" : sink.error());
  if (!written) return written;
  return file->commit();
}

// The writer's refusal of a width x height result of `type` for the output kind, in the words
// the writer itself would use once handed the image. Asked before the resize: a target that the
// format cannot hold (WebP 16383 pixels a side, JPEG, GIF and TGA 65535, ICO 256, QOI 400
// million pixels, an extension that names no writable format, ...) fails at once instead of
// after a resize and a conversion that may take gigabytes.
Result<void> check_output(const std::string& kind, std::string_view save_path, uint32_t width,
                          uint32_t height, ColorType type) {
  if (kind == "jpg" || kind == "jpeg") return imaging::check_jpeg_encodable(width, height);
  if (kind == "webp") return check_webp_lossy_encodable(width, height);
  if (kind == "pdf") return {};
  auto format = imaging::writable_format(platform::extension(save_path));
  if (!format) return fail(format.error());
  return imaging::check_encodable(*format, width, height, type);
}

// What libwebp's lossy encoder holds beside the RGBA image it is handed: the ARGB picture
// imported from it (4 bytes a pixel), the YUV 4:2:0 planes and alpha plane it is turned into
// (2.5), and the encoder's tokens, rows and output, which grow with the detail kept. Measured
// peaks of the encoder alone (the RGBA image already freed): a smooth 8192 x 8192 picture about
// 6 bytes a pixel; random noise of 16383 x 16383 at quality 95, the worst we found, 27.6. The
// worst is counted, so that no bulk run of detailed pictures passes the ceiling.
constexpr uint64_t kWebpLossyBytesPerPixel = 28;

}  // namespace

uint64_t reduce_peak_bytes(const ReduceTask& task, uint32_t width, uint32_t height,
                           ColorType type) {
  const uint64_t source = image_bytes(width, height, type);
  const auto target = reduce_target_size(width, height, task.resize_pct, task.resize_w,
                                         task.resize_h, task.keep_ratio);
  const uint32_t tw = target ? target->width : width, th = target ? target->height : height;
  const bool resized = tw != width || th != height;
  const uint64_t bpp = std::max<uint64_t>(imaging::bytes_per_pixel(type), 4);
  if (resized && image_bytes(tw, th, ColorType::L8) > kMaxTargetBytes / bpp)
    return source;  // refused before the resize
  const uint64_t sized = resized ? image_bytes(tw, th, type) : 0;
  const std::string kind = reduce_output_kind(task.output_format, task.src_path);
  uint64_t converted = 0, encoder = 0;
  if (kind == "webp") {
    if (tw > WEBP_MAX_DIMENSION || th > WEBP_MAX_DIMENSION) return source;  // refused too
    converted = type == ColorType::Rgba8 ? 0 : image_bytes(tw, th, ColorType::Rgba8);
    encoder = uint64_t(tw) * th * kWebpLossyBytesPerPixel;
  } else if (kind == "jpg" || kind == "jpeg" || kind == "pdf") {
    converted = type == ColorType::Rgb8 ? 0 : image_bytes(tw, th, ColorType::Rgb8);
    encoder = encoder_bytes(kind, tw, th, ColorType::Rgb8);
  } else {
    encoder = encoder_bytes(platform::extension(task.save_path).value_or(""), tw, th, type);
  }
  // The steps, each with what it holds at once: the source and its resized copy, then the
  // resized image (or the source) and its conversion, then the image handed to the encoder and
  // the encoder's memory. The images before a step are released as it ends.
  const uint64_t before_conversion = resized ? sized : source;
  const uint64_t encoded = converted ? converted : before_conversion;
  return std::max({source + sized, before_conversion + converted, encoded + encoder});
}

namespace {

Result<void> run_reduce(const ReduceTask& task, FreeOutputNames* names) {
  auto loaded = load_image(task.src_path);
  if (!loaded) return fail(loaded.error());
  Image source = std::move(*loaded);

  const auto target = reduce_target_size(source.width(), source.height(), task.resize_pct,
                                         task.resize_w, task.resize_h, task.keep_ratio);
  const std::string kind = reduce_output_kind(task.output_format, task.src_path);
  if (auto ok = check_output(kind, task.save_path, target ? target->width : source.width(),
                             target ? target->height : source.height(), source.type());
      !ok) {
    // The folder step still runs, so that the task leaves the file system as it would have.
    source = Image();
    if (auto r = ensure_parent_dir(task.save_path); !r) return r;
    return ok;
  }

  Image resized;
  const Image* image = &source;
  if (target) {
    const uint64_t bpp = std::max<uint64_t>(imaging::bytes_per_pixel(source.type()), 4);
    if (uint64_t(target->width) * target->height * bpp > kMaxTargetBytes)
      return fail("The target size " + std::to_string(target->width) + " x " +
                  std::to_string(target->height) + " is too large");
    if (target->width != source.width() || target->height != source.height()) {
      // Counted in the task's plan (reduce_peak_bytes), claimed with the decode.
      auto r = imaging::resize(source, target->width, target->height, imaging::Filter::Lanczos3);
      if (!r) return fail(r.error());
      resized = std::move(*r);
      image = &resized;
      source = Image();  // not needed any more: keeps a bulk run's memory down
    }
  }
  const uint8_t q = reduce_quality(task.quality_pct);
  if (auto r = ensure_parent_dir(task.save_path); !r) return r;

  Image converted;
  // Once converted, the images before the conversion are not needed any more.
  auto release_unconverted = [&](const Image* used) {
    if (used == &converted) source = Image(), resized = Image();
  };
  if (kind == "jpg" || kind == "jpeg") {
    auto rgb = as_type(*image, ColorType::Rgb8, converted);
    if (!rgb) return fail(rgb.error());
    release_unconverted(*rgb);
    auto bytes = imaging::encode_jpeg(**rgb, q);
    if (!bytes) return fail(bytes.error());
    return write_output_file(task.save_path, *bytes, names);
  }
  if (kind == "webp") {
    auto rgba = as_type(*image, ColorType::Rgba8, converted);
    if (!rgba) return fail(rgba.error());
    release_unconverted(*rgba);
    auto bytes = encode_webp_lossy(**rgba, q);
    if (!bytes) return fail(bytes.error());
    return write_output_file(task.save_path, *bytes, names);
  }
  if (kind == "pdf") {
    auto rgb = as_type(*image, ColorType::Rgb8, converted);
    if (!rgb) return fail(rgb.error());
    release_unconverted(*rgb);
    return write_pdf_file(**rgb, task.save_path, names);
  }
  auto bytes = imaging::encode_for_extension(*image, platform::extension(task.save_path));
  if (!bytes) return fail(bytes.error());
  return write_output_file(task.save_path, *bytes, names);
}

}  // namespace

Result<void> reduce_task(const ReduceTask& task, FreeOutputNames* names) {
  try {
    // The task's whole peak is claimed with its decode, when it holds nothing: a bulk run's
    // tasks wait for room there, not in the middle (where they could wait for each other).
    imaging::DecodeScope scope([&task](uint32_t w, uint32_t h, ColorType type) {
      return reduce_peak_bytes(task, w, h, type);
    });
    return run_reduce(task, names);
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to reduce " + task.src_path);
  }
}

bool reduce_one(const ReduceTask& task, FreeOutputNames* names) {
  return reduce_task(task, names).has_value();
}

std::string pdf_error_text(const std::exception& error) {
  return error.what();
}

std::string io_error_text(const std::error_code& error) {
  return platform::os_error_text(error.value());
}

}  // namespace tessera::commands
