#pragma once
// The JSON edge of the commands: the reader of a call's argument text and the small writers
// the answers are built from.
//
// Value model of a parsed text (nlohmann::json, with one fix applied by `parse_payload`):
//  - an integer without fraction or exponent in 0 ... 2^64-1 is `number_unsigned`, one in
//    -2^63 ... -1 is `number_integer`; every other number (fraction, exponent, out of range,
//    and the integer "-0") is `number_float`;
//  - an object holds each key once (the later duplicate wins) and iterates its keys in
//    ascending byte order.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tessera::json {

using Value = nlohmann::json;

// Parses one JSON text. The integer "-0" becomes the float -0.0. Failure: the reader's message.
Result<Value> parse_payload(std::string_view text);

// Appends `text` as a JSON string literal: backslash before '"' and '\', \b \t \n \f \r, other
// characters below 0x20 as \u00xx; everything else unchanged. A byte sequence that is not
// UTF-8 is written as U+FFFD, so the result is always valid JSON.
void append_string(std::string& out, std::string_view text);
std::string string_text(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (unchanged when valid).
std::string valid_utf8(std::string_view text);

// Decodes the code point at `pos` and advances `pos`; an invalid byte gives U+FFFD and
// advances by one.
char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// True for the characters that a string's found-value text writes as \u{...}: those that
// are not printable (controls, format characters, separators other than the space, private
// use, unassigned) and combining marks.
bool is_unprintable(char32_t cp);

// Shortest text that reads back as the same double: plain for decimal exponents -5 ... 15
// ("5.0", "0.001", "123.456"), else exponent form ("1e+16", "1.5e-7"); "0.0", "-0.0".
std::string float_text(double value);

}  // namespace tessera::json
