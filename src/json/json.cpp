/*
 * Reads JSON text through nlohmann and normalises the integer "-0" to a float, then provides the
 * writer-side helpers. A hand-rolled UTF-8 decoder and encoder back both valid_utf8 and
 * append_string: invalid bytes become U+FFFD one byte at a time, and valid sequences are copied
 * through unchanged. is_unprintable looks a code point up in a table of inclusive ranges.
 * float_text rebuilds std::to_chars' shortest scientific output in plain or exponent form.
 */
#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

namespace tessera::json {

namespace {

// Inclusive bounds: is_unprintable matches cp when lo <= cp <= hi.
struct CodeRange {
  char32_t lo, hi;
};

constexpr CodeRange kUnprintable[] = {
#include "json/unicode_table.inc"
};

// Turns every integer "-0" into the float it stands for. nlohmann keeps every non-negative
// integer unsigned, so a signed integer zero can only come from that text. Iterative, so that
// deeply nested input cannot exhaust the stack.
void fix_minus_zero(Value& root) {
  // Pointers into arrays and objects stay valid because only scalar leaves are ever assigned, so
  // no container is resized while pending holds its elements.
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer()) {
      if (!v->is_number_unsigned() && v->get<std::int64_t>() == 0) *v = -0.0;
    } else if (v->is_array()) {
      for (auto& e : v->get_ref<Value::array_t&>()) pending.push_back(&e);
    } else if (v->is_object()) {
      for (auto& [k, e] : v->get_ref<Value::object_t&>()) pending.push_back(&e);
    }
  }
}

}  // namespace

Result<Value> parse_payload(std::string_view text) {
  try {
    Value value = Value::parse(text.begin(), text.end());
    fix_minus_zero(value);
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Requires pos < s.size(). Example: "\xC3\xA9" gives len 2 and cp 0x03, then (0x03 << 6) | 0x29 =
// 0xE9, and pos advances by 2.
char32_t decode_utf8(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are excluded because they could only start overlong forms, and leads above 0xF4
  // would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // A truncated sequence advances by one byte only, so the bytes after the lead are decoded again
  // on their own.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below min 0x800), values beyond U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    // A one-byte advance marks an error. A genuine U+FFFD in the input (EF BF BD) advances by
    // three and is copied as it stands.
    if (cp == 0xFFFD && pos == start + 1) {
      append_utf8(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // Only non-ASCII bytes go through the decoder; ASCII bytes fall to the escaping switch below.
    if (c >= 0x80) {
      const size_t start = pos;
      const char32_t cp = decode_utf8(text, pos);
      if (cp == 0xFFFD && pos == start + 1) {
        append_utf8(out, cp);
      } else {
        out.append(text.substr(start, pos - start));
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string string_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

// upper_bound finds the first range starting above cp, so the range before it is the only
// candidate. This relies on the table being sorted by lo with no overlaps.
bool is_unprintable(char32_t cp) {
  const auto* end = std::end(kUnprintable);
  const auto* it = std::upper_bound(std::begin(kUnprintable), end, cp,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == std::begin(kUnprintable)) return false;
  --it;
  return cp <= it->hi;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (std::isinf(value)) return out + "inf";
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits in the form d[.ddd]e[+-]xx.
  std::array<char, 64> buf;
  // With no precision given, to_chars yields the shortest digits that round-trip, e.g. 123.456
  // gives "1.23456e+02".
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), res.ptr - buf.data());
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  const bool neg_exp = exp_text.front() == '-';
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (neg_exp) exp = -exp;

  // Example: for 123.456, digits is "123456", exp is 2 and last is 5, so the middle branch writes
  // "123.456". For 0.001, digits is "1" and exp is -3, so the third branch writes "0." then two
  // zeros then "1".
  const int last = static_cast<int>(digits.size()) - 1;  // exponent of the last digit + exp
  if (exp >= -5 && exp <= 15) {
    // All digits sit before the point, e.g. 5.0 has digits "5", exp 0 and last 0, giving "5.0".
    if (exp >= last) {
      out += digits;
      out.append(exp - last, '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, 0, exp + 1);
      out += '.';
      out.append(digits, exp + 1);
    } else {
      out += "0.";
      out.append(-exp - 1, '0');
      out += digits;
    }
  } else {
    // Outside -5..15 the exponent form is used, e.g. 1e16 gives "1e+16".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(std::abs(exp));
  }
  return out;
}

}  // namespace tessera::json
