/*
 * Turns JSON values into typed command arguments and task records, and writes reply records back
 * as compact JSON text. The scalar readers check the JSON kind and range and build their failure
 * detail from found_value_text, so every message names the offending value. RecordForm pairs a
 * record type with an ordered table of keys and per-field converters; each entry writes one
 * member, so the same table reads the array form by position and the object form by key. The
 * exported crop, merge and reduce functions only forward to three constant tables. The writers
 * append fields in a fixed order: text goes through json::append_string and numbers through
 * std::to_string.
 */
#include "commands/args.h"

#include <array>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

namespace tessera::commands {

namespace {

// A signed integer zero can only come from the text "-0" (every other integer from 0 up is
// unsigned), which stands for the float -0.0. `parse_payload` already turns it into that float;
// this keeps values parsed elsewhere in the same class.
bool is_minus_zero_integer(const Json& value) {
  // is_number_integer also holds for unsigned values, so the second test is what limits this to
  // the signed class.
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0;
}

void append_debug_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // decode_utf8 advances `pos` past the code point it read, so the loop has no increment of its
  // own.
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = json::decode_utf8(text, pos);
    // A `continue` inside this switch resumes the for loop, so an escaped character skips the
    // checks below.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (json::is_unprintable(cp)) {
      out += "\\u{";
      std::string hex;
      for (char32_t v = cp; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
      out += hex;
      out += '}';
    } else if (cp == 0xFFFD && pos == start + 1) {
      json::append_utf8(out, cp);  // a byte that is not UTF-8
    } else {
      // A literal U+FFFD in the input spans three bytes, so it fails the one-byte test above and
      // is copied here unchanged.
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

}  // namespace

// Scalars carry their value in backticks, while sequences, maps and byte arrays give only their
// kind. The discarded kind breaks out of the switch and is named `unit value`.
std::string found_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      if (is_minus_zero_integer(value)) return "floating point `-0.0`";
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + json::float_text(value.get<double>()) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_debug_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + found_value_text(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + found_value_text(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Only a JSON string is accepted; the number 10 gives "invalid type: integer `10`, expected a
// string".
Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// An integer of either class within [lo, hi]; out of range: invalid value; any other kind,
// floats included: invalid type.
template <class T>
Result<T> read_integer(const Json& value, std::string_view expected) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // The unsigned class holds every non-negative integer, so only the upper bound applies. For i32,
  // 2147483648 gives an invalid value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) return fail(invalid_value(value, expected));
    return static_cast<T>(v);
  }
  // After the unsigned branch, the signed class holds only negatives. A -0 is excluded here and
  // falls through to an invalid type, named as floating point `-0.0`.
  if (value.is_number_integer() && !is_minus_zero_integer(value)) {
    const auto v = value.get<std::int64_t>();  // always negative here
    // For an unsigned T every negative is out of range: -1 read as u32 gives "invalid value:
    // integer `-1`, expected u32".
    if constexpr (lo == 0) {
      return fail(invalid_value(value, expected));
    } else {
      if (v < static_cast<std::int64_t>(lo)) return fail(invalid_value(value, expected));
      return static_cast<T>(v);
    }
  }
  // Floats, strings and every other kind end here, even a float with a whole value.
  return fail(invalid_type(value, expected));
}

// Nearest float with IEEE rounding; beyond the float range an infinity of the same sign.
float narrow_to_float(double v) {
  const double a = std::fabs(v);
  // NaN and finite values within the float range go through the cast, which picks the nearest
  // float.
  if (std::isnan(v) || a <= FLT_MAX) return static_cast<float>(v);
  // Half an ulp above FLT_MAX still rounds down to it; from there on, to infinity.
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // 2^103 is half the 2^104 spacing of floats at FLT_MAX's exponent. An exact tie rounds to even,
  // and since FLT_MAX's mantissa is odd, the tie goes to infinity.
  const float m = a >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
  return std::signbit(v) ? -m : m;
}

}  // namespace

Result<std::uint32_t> read_u32(const Json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Result<std::int32_t> read_i32(const Json& value) {
  return read_integer<std::int32_t>(value, "i32");
}
Result<std::int64_t> read_i64(const Json& value) {
  return read_integer<std::int64_t>(value, "i64");
}

// Integers are accepted as well as floats, and very large ones lose precision in the cast.
Result<float> read_f32(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<float>(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      if (is_minus_zero_integer(value)) return -0.0f;
      return static_cast<float>(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return narrow_to_float(value.get<double>());
    default:
      return fail(invalid_type(value, "f32"));
  }
}

// Unlike read_text, JSON null is a valid value here and gives an empty optional.
Result<std::optional<std::string>> read_optional_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// ---- task records --------------------------------------------------------------------

namespace {

// A field converter returns nullopt after writing its member into the record, or returns the
// failure detail.
template <class T>
using FieldReader = std::optional<std::string> (*)(const Json&, T&);

template <class T>
struct FieldDef {
  std::string_view key;
  FieldReader<T> read;
};

// Converts one value with `Reader` into the member; gives the detail on failure.
template <auto Member, auto Reader, class T>
std::optional<std::string> read_into(const Json& value, T& record) {
  // `Member` is a pointer to member and `Reader` one of the value readers. On failure the record
  // is left as it was.
  auto r = Reader(value);
  if (!r) return std::move(r.error());
  record.*Member = std::move(*r);
  return std::nullopt;
}

// The order of `fields` is the order of elements in the array form. `match` maps an object key
// back to an index in that order.
template <class T, std::size_t N>
struct RecordForm {
  std::string_view expected;     // "struct CropTask"
  std::string_view short_array;  // "struct CropTask with 6 elements"
  std::array<FieldDef<T>, N> fields;

  std::optional<std::size_t> match(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].key == key) return i;
    return std::nullopt;
  }

  // Elements are converted in order, so a bad earlier element is reported before a short length.
  // For CropTask, four valid elements give "invalid length 4, expected struct CropTask with 6
  // elements".
  Result<T> read_array(const Json::array_t& elements) const {
    T record;
    for (std::size_t i = 0; i < N; ++i) {
      if (i == elements.size()) return fail(invalid_length(elements.size(), short_array));
      if (auto err = fields[i].read(elements[i], record)) return fail(std::move(*err));
    }
    // Extra elements are reported only after all N fields converted: seven elements give "invalid
    // length 7, expected fewer elements in array".
    if (elements.size() > N)
      return fail(invalid_length(elements.size(), "fewer elements in array"));
    return record;
  }

  // Members are visited in the object's key order, ascending bytes; unknown keys are passed
  // over unseen; an absent field is reported only after every present one converted.
  Result<T> read_object(const Json::object_t& members) const {
    T record;
    // Marks each field that received a value; only unmarked fields are checked for absence
    // afterwards.
    std::bitset<N> seen;
    for (const auto& [key, value] : members) {
      const auto field = match(key);
      if (!field) continue;
      if (auto err = fields[*field].read(value, record)) return fail(std::move(*err));
      seen.set(*field);
    }
    // Only the first absent field in table order is named: a CropTask object lacking both y1 and
    // x2 gives "missing field `y1`".
    for (std::size_t i = 0; i < N; ++i)
      if (!seen.test(i)) return fail(missing_field(fields[i].key));
    return record;
  }

  Result<T> read_arg(const Json& value) const {
    if (value.is_array()) return read_array(value.get_ref<const Json::array_t&>());
    if (value.is_object()) return read_object(value.get_ref<const Json::object_t&>());
    // A string, number, null or boolean gives, for example, "invalid type: string \"a\", expected
    // struct CropTask".
    return fail(invalid_type(value, expected));
  }

  // Each element may be in either form, and the first element that fails ends the whole list with
  // its detail. An empty array gives an empty list.
  Result<std::vector<T>> read_list(const Json& value) const {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    const auto& elements = value.get_ref<const Json::array_t&>();
    std::vector<T> list;
    list.reserve(elements.size());
    for (const auto& element : elements) {
      auto record = read_arg(element);
      if (!record) return fail(std::move(record.error()));
      list.push_back(std::move(*record));
    }
    return list;
  }
};

// The key strings are the JSON object keys, and their order fixes the element positions of the
// array form.
const RecordForm<CropTask, 6> kCropTask{
    "struct CropTask",
    "struct CropTask with 6 elements",
    {{
        {"src_path", read_into<&CropTask::src_path, read_text>},
        {"x1", read_into<&CropTask::x1, read_i64>},
        {"y1", read_into<&CropTask::y1, read_i64>},
        {"x2", read_into<&CropTask::x2, read_i64>},
        {"y2", read_into<&CropTask::y2, read_i64>},
        {"save_path", read_into<&CropTask::save_path, read_text>},
    }}};

const RecordForm<MergeTask, 13> kMergeTask{
    "struct MergeTask",
    "struct MergeTask with 13 elements",
    {{
        {"base_path", read_into<&MergeTask::base_path, read_text>},
        {"wm_path", read_into<&MergeTask::wm_path, read_text>},
        {"wm_w", read_into<&MergeTask::wm_w, read_u32>},
        {"wm_h", read_into<&MergeTask::wm_h, read_u32>},
        {"x", read_into<&MergeTask::x, read_i32>},
        {"y", read_into<&MergeTask::y, read_i32>},
        {"opacity", read_into<&MergeTask::opacity, read_f32>},
        {"rotate_z", read_into<&MergeTask::rotate_z, read_f32>},
        {"rotate_x", read_into<&MergeTask::rotate_x, read_f32>},
        {"rotate_y", read_into<&MergeTask::rotate_y, read_f32>},
        {"mirror", read_into<&MergeTask::mirror, read_bool>},
        {"perspective", read_into<&MergeTask::perspective, read_f32>},
        {"save_path", read_into<&MergeTask::save_path, read_text>},
    }}};

const RecordForm<ReduceTask, 8> kReduceTask{
    "struct ReduceTask",
    "struct ReduceTask with 8 elements",
    {{
        {"src_path", read_into<&ReduceTask::src_path, read_text>},
        {"save_path", read_into<&ReduceTask::save_path, read_text>},
        {"resize_pct", read_into<&ReduceTask::resize_pct, read_f32>},
        {"resize_w", read_into<&ReduceTask::resize_w, read_u32>},
        {"resize_h", read_into<&ReduceTask::resize_h, read_u32>},
        {"keep_ratio", read_into<&ReduceTask::keep_ratio, read_bool>},
        {"quality_pct", read_into<&ReduceTask::quality_pct, read_u32>},
        {"output_format", read_into<&ReduceTask::output_format, read_text>},
    }}};

}  // namespace

// These wrappers expose each table's readers. The describe functions return the name used in that
// table's type errors.
Result<CropTask> read_crop_task_arg(const Json& value) {
  return kCropTask.read_arg(value);
}
Result<std::vector<CropTask>> read_crop_task_list(const Json& value) {
  return kCropTask.read_list(value);
}
Result<CropTask> read_crop_task_array(const Json::array_t& elements) {
  return kCropTask.read_array(elements);
}
Result<CropTask> read_crop_task_object(const Json::object_t& members) {
  return kCropTask.read_object(members);
}
std::optional<std::size_t> match_crop_task_field(std::string_view key) {
  return kCropTask.match(key);
}
std::string describe_crop_task() {
  return std::string(kCropTask.expected);
}

Result<MergeTask> read_merge_task_arg(const Json& value) {
  return kMergeTask.read_arg(value);
}
Result<std::vector<MergeTask>> read_merge_task_list(const Json& value) {
  return kMergeTask.read_list(value);
}
Result<MergeTask> read_merge_task_array(const Json::array_t& elements) {
  return kMergeTask.read_array(elements);
}
Result<MergeTask> read_merge_task_object(const Json::object_t& members) {
  return kMergeTask.read_object(members);
}
std::optional<std::size_t> match_merge_task_field(std::string_view key) {
  return kMergeTask.match(key);
}
std::string describe_merge_task() {
  return std::string(kMergeTask.expected);
}

Result<ReduceTask> read_reduce_task_arg(const Json& value) {
  return kReduceTask.read_arg(value);
}
Result<std::vector<ReduceTask>> read_reduce_task_list(const Json& value) {
  return kReduceTask.read_list(value);
}
Result<ReduceTask> read_reduce_task_array(const Json::array_t& elements) {
  return kReduceTask.read_array(elements);
}
Result<ReduceTask> read_reduce_task_object(const Json::object_t& members) {
  return kReduceTask.read_object(members);
}
std::optional<std::size_t> match_reduce_task_field(std::string_view key) {
  return kReduceTask.match(key);
}
std::string describe_reduce_task() {
  return std::string(kReduceTask.expected);
}

// ---- reply writers ---------------------------------------------------------------------

void write_image_info(const ImageInfo& info, std::string& out) {
  // Fields are written in a fixed order, with no spaces.
  out += "{\"name\":";
  json::append_string(out, info.name);
  out += ",\"width\":";
  out += std::to_string(info.width);
  out += ",\"height\":";
  out += std::to_string(info.height);
  out += ",\"path\":";
  json::append_string(out, info.path);
  out += ",\"file_size\":";
  // file_size is written as a JSON string, unlike width and height.
  json::append_string(out, info.file_size);
  out += '}';
}

std::string write_image_info_list(const std::vector<ImageInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A comma goes before every element but the first, so an empty list gives "[]".
    if (i) out += ',';
    write_image_info(list[i], out);
  }
  out += ']';
  return out;
}

// Every field is written as a bare JSON number.
std::string write_folder_stats(const FolderStats& stats) {
  return "{\"min_width\":" + std::to_string(stats.min_width) +
         ",\"min_height\":" + std::to_string(stats.min_height) +
         ",\"max_width\":" + std::to_string(stats.max_width) +
         ",\"max_height\":" + std::to_string(stats.max_height) +
         ",\"count\":" + std::to_string(stats.count) + "}";
}

}  // namespace tessera::commands
