/*
 * Checks how command arguments are read from JSON values and how results are written back as JSON.
 * found_value_text names a value's kind for error details. Scalar readers return a Result that
 * holds either the value or a detail built from invalid_type, invalid_value, invalid_length or
 * missing_field. The task readers accept both object and array forms of each record, and the list
 * readers apply them element by element. Table tests reduce each Result to an "ok …" or "err …"
 * string, so one expected text covers both outcomes. The writers are checked for compact output in
 * field order, with escapes.
 */
#include "commands/args.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tessera::commands;

namespace {

// When parsing fails, this records a test failure naming the text and returns a default Json so
// the caller can still run.
Json J(const std::string& text) {
  auto v = tessera::json::parse_payload(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// "ok <value>" or "err <detail>", so that one table holds both outcomes.
template <class T>
std::string outcome(const tessera::Result<T>& r, const std::function<std::string(const T&)>& show) {
  // For example, read_u32 of 5 with show_number gives "ok 5", and read_u32 of -1 gives "err
  // invalid value: integer `-1`, expected u32".
  return r ? "ok " + show(*r) : "err " + r.error();
}

std::string show_text(const std::string& s) {
  return s;
}
template <class T>
std::string show_number(const T& v) {
  return std::to_string(v);
}
std::string show_float(const float& v) {
  // Uses the same float formatter as the found-value texts, so 1 shows as "1.0" and the float
  // nearest 0.1 shows as "0.10000000149011612".
  return tessera::json::float_text(v);
}
std::string show_bool(const bool& v) {
  return v ? "true" : "false";
}

}  // namespace

TEST(FoundValueText, NamesEachKindOfValue) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"10.5", "floating point `10.5`"},
      {"10.0", "floating point `10.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0", "floating point `-0.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {"1e-7", "floating point `1e-7`"},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {R"("10")", R"(string "10")"},
      {R"("")", R"(string "")"},
      {R"("say \"hi\"")", R"(string "say \"hi\"")"},
      {R"("C:\\pics\\a.png")", R"(string "C:\\pics\\a.png")"},
      {R"("it's")", R"(string "it's")"},
      {R"("\t\r\n\u0000")", R"(string "\t\r\n\0")"},
      {R"("\b\f\u0001\u001f\u007f\u0085")", R"(string "\u{8}\u{c}\u{1}\u{1f}\u{7f}\u{85}")"},
      // not printable: no-break space, soft hyphen, zero-width space, line separator,
      // private use, unassigned; combining marks
      {R"("\u00a0\u00ad\u200b\u2028\ue000\u0378")",
       R"(string "\u{a0}\u{ad}\u{200b}\u{2028}\u{e000}\u{378}")"},
      {R"("e\u0301")", R"(string "e\u{301}")"},
      // printable characters stay as they are
      {"\"/ \xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80\"",
       "string \"/ \xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
  };
  // Each case's JSON is streamed into the failure message so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(found_value_text(J(c.json)), c.text) << c.json;
}

// nlohmann's own parse reads "-0" as a signed integer zero. The readers still treat it as the
// float -0.0: the integer readers refuse it, read_f32 returns a negative zero, and a plain "0"
// still reads as the integer 0.
TEST(ValueConversions, MinusZeroParsedWithoutTheFixIsStillAFloat) {
  const Json minus_zero = Json::parse("-0");  // a signed integer zero
  ASSERT_TRUE(minus_zero.is_number_integer() && !minus_zero.is_number_unsigned());
  EXPECT_EQ(found_value_text(minus_zero), "floating point `-0.0`");
  EXPECT_EQ(read_i64(minus_zero).error(), "invalid type: floating point `-0.0`, expected i64");
  EXPECT_EQ(read_u32(minus_zero).error(), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(read_i32(minus_zero).error(), "invalid type: floating point `-0.0`, expected i32");
  // signbit is needed because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(read_f32(minus_zero).value()));
  EXPECT_EQ(read_i64(Json::parse("0")).value(), 0);
}

TEST(DetailTexts, FillTheirTemplates) {
  EXPECT_EQ(invalid_type(J("5"), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_value(J("-1"), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(5, "struct CropTask with 6 elements"),
            "invalid length 5, expected struct CropTask with 6 elements");
  EXPECT_EQ(missing_field("src_path"), "missing field `src_path`");
}

// Each reader is wrapped in a lambda with the shared signature R, so one table can point at any of
// them.
TEST(ValueConversions, AcceptOrRefuseWithTheirDetail) {
  using R = std::function<std::string(const Json&)>;
  const R text = [](const Json& v) { return outcome<std::string>(read_text(v), show_text); };
  const R boolean = [](const Json& v) { return outcome<bool>(read_bool(v), show_bool); };
  const R u32 = [](const Json& v) {
    return outcome<std::uint32_t>(read_u32(v), show_number<std::uint32_t>);
  };
  const R i32 = [](const Json& v) {
    return outcome<std::int32_t>(read_i32(v), show_number<std::int32_t>);
  };
  const R i64 = [](const Json& v) {
    return outcome<std::int64_t>(read_i64(v), show_number<std::int64_t>);
  };
  const R f32 = [](const Json& v) { return outcome<float>(read_f32(v), show_float); };
  struct Case {
    const R* reader;
    std::string json;
    std::string expected;
  };
  // A wrong kind gives "invalid type" naming the found value, while an integer of the right kind
  // but out of range gives "invalid value". The integer readers refuse whole-valued floats such as
  // 1.0, 10.0 and 1e3. f32 takes any number and rounds to the nearest float, going to infinity
  // past the largest one. Below the i64 range, -9223372036854775809 is already a float when read,
  // so it fails as a type rather than as a value.
  const Case cases[] = {
      {&text, R"("")", "ok "},
      {&text, R"("a\\b")", "ok a\\b"},
      {&text, "5", "err invalid type: integer `5`, expected a string"},
      {&text, "null", "err invalid type: null, expected a string"},
      {&text, "[]", "err invalid type: sequence, expected a string"},
      {&boolean, "true", "ok true"},
      {&boolean, "false", "ok false"},
      {&boolean, "1", "err invalid type: integer `1`, expected a boolean"},
      {&boolean, R"("true")", R"(err invalid type: string "true", expected a boolean)"},
      {&boolean, "null", "err invalid type: null, expected a boolean"},
      {&u32, "0", "ok 0"},
      {&u32, "4294967295", "ok 4294967295"},
      {&u32, "4294967296", "err invalid value: integer `4294967296`, expected u32"},
      {&u32, "-1", "err invalid value: integer `-1`, expected u32"},
      {&u32, "1.0", "err invalid type: floating point `1.0`, expected u32"},
      {&u32, "-0", "err invalid type: floating point `-0.0`, expected u32"},
      {&u32, R"("5")", R"(err invalid type: string "5", expected u32)"},
      {&u32, "{}", "err invalid type: map, expected u32"},
      {&i32, "-2147483648", "ok -2147483648"},
      {&i32, "2147483647", "ok 2147483647"},
      {&i32, "2147483648", "err invalid value: integer `2147483648`, expected i32"},
      {&i32, "-2147483649", "err invalid value: integer `-2147483649`, expected i32"},
      {&i32, "10.5", "err invalid type: floating point `10.5`, expected i32"},
      {&i32, "true", "err invalid type: boolean `true`, expected i32"},
      {&i64, "-9223372036854775808", "ok -9223372036854775808"},
      {&i64, "9223372036854775807", "ok 9223372036854775807"},
      {&i64, "9223372036854775808",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {&i64, "18446744073709551616",
       "err invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {&i64, "-9223372036854775809",
       "err invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {&i64, "10.5", "err invalid type: floating point `10.5`, expected i64"},
      {&i64, "10.0", "err invalid type: floating point `10.0`, expected i64"},
      {&i64, "1e3", "err invalid type: floating point `1000.0`, expected i64"},
      {&i64, "-0", "err invalid type: floating point `-0.0`, expected i64"},
      {&i64, R"("10")", R"(err invalid type: string "10", expected i64)"},
      {&i64, "null", "err invalid type: null, expected i64"},
      {&f32, "1", "ok 1.0"},
      {&f32, "-3", "ok -3.0"},
      {&f32, "0.5", "ok 0.5"},
      {&f32, "0.1", "ok 0.10000000149011612"},
      {&f32, "1e39", "ok inf"},
      {&f32, "-1e39", "ok -inf"},
      {&f32, "-0", "ok -0.0"},
      // just above the largest float but nearer to it than to the next power of two
      {&f32, "3.4028235e38", "ok 3.4028234663852886e+38"},
      {&f32, "3.4028236e38", "ok inf"},
      // integers round straight to the nearest float, not through a double
      {&f32, "4611686293305294849", "ok 4.611686568183202e+18"},
      {&f32, "18446744073709551615", "ok 1.8446744073709552e+19"},
      {&f32, "true", "err invalid type: boolean `true`, expected f32"},
      {&f32, "null", "err invalid type: null, expected f32"},
      {&f32, R"("1")", R"(err invalid type: string "1", expected f32)"},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.reader)(J(c.json)), c.expected) << c.json;
}

// The pointer stands for a record member. A null pointer (member absent) and JSON null both give
// nullopt, while an empty string is kept as "" rather than treated as absent.
TEST(ValueConversions, OptionalTextTakesAbsentNullOrString) {
  EXPECT_EQ(read_optional_text(nullptr).value(), std::nullopt);
  const Json null = J("null"), empty = J(R"("")"), dir = J(R"("C:\\pics")"), five = J("5");
  EXPECT_EQ(read_optional_text(&null).value(), std::nullopt);
  EXPECT_EQ(read_optional_text(&empty).value(), std::optional<std::string>(""));
  EXPECT_EQ(read_optional_text(&dir).value(), std::optional<std::string>("C:\\pics"));
  EXPECT_EQ(read_optional_text(&five).error(), "invalid type: integer `5`, expected a string");
}

namespace {

// These are valid object-form records that serve as bases for the edits made with `with`.
const std::string kCrop =
    R"({"src_path":"a.png","x1":1,"y1":2,"x2":30,"y2":40,"save_path":"b.png"})";
const std::string kMerge =
    R"({"base_path":"b.jpg","wm_path":"w.png","wm_w":10,"wm_h":20,"x":-5,"y":6,"opacity":0.5,)"
    R"("rotate_z":1,"rotate_x":2,"rotate_y":3,"mirror":true,"perspective":4,"save_path":"o.jpg"})";
const std::string kReduce =
    R"({"src_path":"a.png","save_path":"a.webp","resize_pct":50,"resize_w":0,"resize_h":0,)"
    R"("keep_ratio":true,"quality_pct":20,"output_format":"webp"})";

// `base` with members replaced (value text) or removed (empty text).
std::string with(const std::string& base, std::vector<std::pair<std::string, std::string>> edits) {
  // Parsing through J means a malformed base or value text fails the test before any edit.
  Json v = J(base);
  for (const auto& [key, value] : edits) {
    // An empty value text removes the key. To set an empty string, pass the quoted text "\"\"",
    // which is not empty.
    if (value.empty()) {
      v.erase(key);
    } else {
      v[key] = J(value);
    }
  }
  // The edited value is written back out as text, so each reader gets a freshly parsed input.
  return v.dump();
}

std::string crop_arg(const std::string& t) {
  // Success shows nothing, so a passing record reads as "ok "; these helpers are used for
  // refusals.
  return outcome<CropTask>(read_crop_task_arg(J(t)), [](const CropTask&) { return ""; });
}
std::string merge_arg(const std::string& t) {
  return outcome<MergeTask>(read_merge_task_arg(J(t)), [](const MergeTask&) { return ""; });
}
std::string reduce_arg(const std::string& t) {
  return outcome<ReduceTask>(read_reduce_task_arg(J(t)), [](const ReduceTask&) { return ""; });
}
std::string crop_list(const std::string& t) {
  // Success shows the element count, so "[]" gives "ok 0".
  return outcome<std::vector<CropTask>>(
      read_crop_task_list(J(t)),
      [](const std::vector<CropTask>& l) { return std::to_string(l.size()); });
}

}  // namespace

// The kind of the whole value is checked first. In the array form, elements are read in order and
// a faulty element is reported before a short length; a long array reports "fewer elements" only
// once all expected elements have read. In the object form, a faulty member whose key sorts first
// wins, so x2=1.5 beats y1=2.5 and save_path=5 beats x1=1.5. A faulty member also beats a missing
// field. Missing fields come in field order, so y2 is reported before save_path.
TEST(TaskRecords, RefusalsNameTheFirstFaultInReadingOrder) {
  using Reader = std::string (*)(const std::string&);
  struct Case {
    Reader read;
    std::string json;
    std::string expected;
  };
  // In the merge array, index 10 is mirror, so its 1 is refused as a boolean. In the merge edits,
  // "mirror" sorts before "wm_h" and "y", which is why mirror's 0 is reported.
  const Case cases[] = {
      // kinds of the whole value
      {crop_arg, "null", "err invalid type: null, expected struct CropTask"},
      {crop_arg, "5", "err invalid type: integer `5`, expected struct CropTask"},
      {crop_arg, R"("a")", R"(err invalid type: string "a", expected struct CropTask)"},
      {merge_arg, "true", "err invalid type: boolean `true`, expected struct MergeTask"},
      {reduce_arg, "1.5", "err invalid type: floating point `1.5`, expected struct ReduceTask"},
      // empty forms
      {crop_arg, "{}", "err missing field `src_path`"},
      {merge_arg, "{}", "err missing field `base_path`"},
      {reduce_arg, "{}", "err missing field `src_path`"},
      {crop_arg, "[]", "err invalid length 0, expected struct CropTask with 6 elements"},
      {merge_arg, "[]", "err invalid length 0, expected struct MergeTask with 13 elements"},
      {reduce_arg, "[]", "err invalid length 0, expected struct ReduceTask with 8 elements"},
      // array form: short, long, and a faulty element before the length
      {crop_arg, R"(["a",1,2,3,4])",
       "err invalid length 5, expected struct CropTask with 6 elements"},
      {crop_arg, R"(["a",1,2,3,4,"b",7])",
       "err invalid length 7, expected fewer elements in array"},
      {crop_arg, R"(["a",1,2,3,4,5,7])", "err invalid type: integer `5`, expected a string"},
      {crop_arg, R"([5,1])", "err invalid type: integer `5`, expected a string"},
      {crop_arg, R"(["a",10.5])", "err invalid type: floating point `10.5`, expected i64"},
      {reduce_arg, R"(["a","b",1,2,3,true,4])",
       "err invalid length 7, expected struct ReduceTask with 8 elements"},
      {reduce_arg, R"(["a","b",1,2,3,true,4,"png",null])",
       "err invalid length 9, expected fewer elements in array"},
      {merge_arg, R"(["b","w",1,2,3,4,0.5,0,0,0,1,1,"o"])",
       "err invalid type: integer `1`, expected a boolean"},
      // object form: number classes in the found text
      {crop_arg, with(kCrop, {{"x1", "10.5"}}),
       "err invalid type: floating point `10.5`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", "10.0"}}),
       "err invalid type: floating point `10.0`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", "1e3"}}),
       "err invalid type: floating point `1000.0`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", "-0"}}),
       "err invalid type: floating point `-0.0`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", "18446744073709551616"}}),
       "err invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", "9223372036854775808"}}),
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {crop_arg, with(kCrop, {{"x1", R"("10")"}}),
       R"(err invalid type: string "10", expected i64)"},
      // object form: the member whose key sorts first is reported, absent fields last
      {crop_arg, with(kCrop, {{"x2", "1.5"}, {"y1", "2.5"}}),
       "err invalid type: floating point `1.5`, expected i64"},
      {crop_arg, with(kCrop, {{"save_path", "5"}, {"x1", "1.5"}}),
       "err invalid type: integer `5`, expected a string"},
      {crop_arg, with(kCrop, {{"src_path", ""}, {"x1", "1.5"}}),
       "err invalid type: floating point `1.5`, expected i64"},
      {crop_arg, R"({"src_path":"a"})", "err missing field `x1`"},
      {crop_arg, with(kCrop, {{"y2", ""}, {"save_path", ""}}), "err missing field `y2`"},
      // keys are matched exactly
      {crop_arg, R"({"srcPath":"a","x1":1,"y1":2,"x2":3,"y2":4,"save_path":"b"})",
       "err missing field `src_path`"},
      {crop_arg, R"({"src_path":"a","X1":1,"y1":2,"x2":3,"y2":4,"save_path":"b"})",
       "err missing field `x1`"},
      {crop_arg, R"({"src_path ":"a","x1":1,"y1":2,"x2":3,"y2":4,"save_path":"b"})",
       "err missing field `src_path`"},
      // merge fields
      {merge_arg, with(kMerge, {{"wm_w", "-1"}}), "err invalid value: integer `-1`, expected u32"},
      {merge_arg, with(kMerge, {{"wm_w", "4294967296"}}),
       "err invalid value: integer `4294967296`, expected u32"},
      {merge_arg, with(kMerge, {{"x", "2147483648"}}),
       "err invalid value: integer `2147483648`, expected i32"},
      {merge_arg, with(kMerge, {{"opacity", "true"}}),
       "err invalid type: boolean `true`, expected f32"},
      {merge_arg, with(kMerge, {{"mirror", "1"}}),
       "err invalid type: integer `1`, expected a boolean"},
      {merge_arg, with(kMerge, {{"y", "null"}, {"mirror", "0"}, {"wm_h", "-2"}}),
       "err invalid type: integer `0`, expected a boolean"},
      {merge_arg, with(kMerge, {{"perspective", ""}, {"save_path", ""}}),
       "err missing field `perspective`"},
      // reduce fields
      {reduce_arg, with(kReduce, {{"keep_ratio", "1"}, {"src_path", "1"}}),
       "err invalid type: integer `1`, expected a boolean"},
      {reduce_arg, with(kReduce, {{"quality_pct", "-5"}}),
       "err invalid value: integer `-5`, expected u32"},
      {reduce_arg, with(kReduce, {{"output_format", "null"}}),
       "err invalid type: null, expected a string"},
      // lists
      {crop_list, "{}", "err invalid type: map, expected a sequence"},
      {crop_list, "null", "err invalid type: null, expected a sequence"},
      {crop_list, "[]", "ok 0"},
      {crop_list, "[1]", "err invalid type: integer `1`, expected struct CropTask"},
      {crop_list, "[" + kCrop + ",{}]", "err missing field `src_path`"},
      {crop_list, "[" + kCrop + R"(,["a",1],{}])",
       "err invalid length 2, expected struct CropTask with 6 elements"},
  };
  // The helpers are captureless functions, so they fit the Reader function pointer.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Object members may come in any order (here reversed), and both forms must carry the i64 extremes
// and escaped strings unchanged.
TEST(TaskRecords, BothFormsGiveTheSameRecord) {
  // The minimum is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit in
  // a signed 64-bit literal.
  const CropTask crop{"C:\\pics\\a.png", -1, 2, 9223372036854775807, -9223372036854775807 - 1,
                      "out/\"b\".png"};
  const std::string src = R"("C:\\pics\\a.png")", save = R"("out/\"b\".png")";
  EXPECT_EQ(read_crop_task_arg(J(R"({"save_path":)" + save +
                                 R"(,"y2":-9223372036854775808,)"
                                 R"("x2":9223372036854775807,"y1":2,"x1":-1,"src_path":)" +
                                 src + "}"))
                .value(),
            crop);
  EXPECT_EQ(read_crop_task_arg(
                J("[" + src + ",-1,2,9223372036854775807,-9223372036854775808," + save + "]"))
                .value(),
            crop);

  const MergeTask merge{"b.jpg", "w.png", 10, 20, -5, 6, 0.5f, 1, 2, 3, true, 4, "o.jpg"};
  EXPECT_EQ(read_merge_task_arg(J(kMerge)).value(), merge);
  // The float fields take any number kind, so 2.0 and 3e0 match the object form's 2 and 3.
  EXPECT_EQ(read_merge_task_arg(J(R"(["b.jpg","w.png",10,20,-5,6,0.5,1,2.0,3e0,true,4,"o.jpg"])"))
                .value(),
            merge);

  const ReduceTask reduce{"a.png", "a.webp", 50, 0, 0, true, 20, "webp"};
  EXPECT_EQ(read_reduce_task_arg(J(kReduce)).value(), reduce);
  EXPECT_EQ(read_reduce_task_arg(J(R"(["a.png","a.webp",50,0,0,true,20,"webp"])")).value(), reduce);
}

// Unknown members are ignored whatever they hold, including "X1" with a string. The repeated "x1"
// yields its later value 7.
TEST(TaskRecords, ObjectFormIgnoresExtraMembersAndTakesTheLaterDuplicate) {
  auto task = read_crop_task_arg(J(R"({"src_path":"a","x1":1,"y1":2,"x2":3,"y2":4,"save_path":"b",)"
                                   R"("extra":null,"list":[1,{}],"X1":"bad","x1":7})"));
  ASSERT_TRUE(task.has_value()) << task.error();
  EXPECT_EQ(task->x1, 7);
  // In the object form, f32 fields also take out-of-range numbers as infinities rather than
  // refusing them.
  auto merge = read_merge_task_arg(
      J(with(kMerge, {{"opacity", "1"}, {"rotate_z", "1e39"}, {"rotate_x", "-1e39"}})));
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(merge->opacity, 1.0f);
  EXPECT_EQ(merge->rotate_z, std::numeric_limits<float>::infinity());
  EXPECT_EQ(merge->rotate_x, -std::numeric_limits<float>::infinity());
}

// A list keeps element order and may mix object and array forms. A single bad element fails the
// whole list with that element's detail.
TEST(TaskRecords, ListsKeepOrderAndMayMixForms) {
  auto list = read_crop_task_list(J("[" + kCrop + R"(,["c.png",5,6,7,8,"d.png"]])"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (CropTask{"a.png", 1, 2, 30, 40, "b.png"}));
  EXPECT_EQ((*list)[1], (CropTask{"c.png", 5, 6, 7, 8, "d.png"}));
  EXPECT_EQ(read_merge_task_list(J("[" + kMerge + "]"))->size(), 1u);
  EXPECT_EQ(read_reduce_task_list(J("[" + kReduce + "," + kReduce + "]"))->size(), 2u);
  EXPECT_EQ(read_merge_task_list(J("[" + kMerge + ",5]")).error(),
            "invalid type: integer `5`, expected struct MergeTask");
}

// A matcher returns the field's index in reading order, matching only the exact key, so case and a
// trailing space both miss. The descriptions are the names used in "expected struct …" details.
TEST(TaskRecords, FieldMatchersAndDescriptions) {
  EXPECT_EQ(match_crop_task_field("src_path"), 0u);
  EXPECT_EQ(match_crop_task_field("save_path"), 5u);
  EXPECT_EQ(match_crop_task_field("X1"), std::nullopt);
  EXPECT_EQ(match_crop_task_field("x1 "), std::nullopt);
  EXPECT_EQ(match_merge_task_field("perspective"), 11u);
  EXPECT_EQ(match_merge_task_field("save_path"), 12u);
  EXPECT_EQ(match_reduce_task_field("output_format"), 7u);
  EXPECT_EQ(match_reduce_task_field("outputFormat"), std::nullopt);
  EXPECT_EQ(describe_crop_task(), "struct CropTask");
  EXPECT_EQ(describe_merge_task(), "struct MergeTask");
  EXPECT_EQ(describe_reduce_task(), "struct ReduceTask");
}

TEST(Writers, ImageInfoIsCompactInFieldOrderWithEscapes) {
  const ImageInfo info{"say \"hi\".png", 640, 4294967295u, "C:\\pics\\say \"hi\".png", "1.50 KB"};
  std::string out = "x";
  write_image_info(info, out);
  EXPECT_EQ(out, R"(x{"name":"say \"hi\".png","width":640,"height":4294967295,)"
                 R"("path":"C:\\pics\\say \"hi\".png","file_size":"1.50 KB"})");
  std::string tab;
  write_image_info({"a\tb\x01/\xC3\xA9", 0, 0, "", ""}, tab);
  EXPECT_EQ(tab,
            "{\"name\":\"a\\tb\\u0001/\xC3\xA9\",\"width\":0,\"height\":0,\"path\":\"\","
            "\"file_size\":\"\"}");
  // Reads back as the same values.
  const Json back = J(out.substr(1));
  // Reading back the output minus its "x" prefix gives the written strings and the full 32-bit
  // height.
  EXPECT_EQ(back["name"], info.name);
  EXPECT_EQ(back["path"], info.path);
  EXPECT_EQ(back["height"].get<std::uint32_t>(), info.height);
}

// An empty list writes "[]". Folder stats print the maximum u32 and u64 values in full, so count
// is carried as 64 bits.
TEST(Writers, ListsAndFolderStats) {
  EXPECT_EQ(write_image_info_list({}), "[]");
  EXPECT_EQ(write_image_info_list({{"a", 1, 2, "p\\a", "3 bytes"}, {"b", 4, 5, "p\\b", ""}}),
            R"([{"name":"a","width":1,"height":2,"path":"p\\a","file_size":"3 bytes"},)"
            R"({"name":"b","width":4,"height":5,"path":"p\\b","file_size":""}])");
  EXPECT_EQ(write_folder_stats({1, 2, 4294967295u, 4, 18446744073709551615u}),
            R"({"min_width":1,"min_height":2,"max_width":4294967295,"max_height":4,)"
            R"("count":18446744073709551615})");
}
