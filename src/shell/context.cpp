/*
 * Parses, prints and orders semantic versions, looks up embedded assets by key, and decides
 * whether a shell command may run from a given window. SemVer::parse splits off build metadata at
 * the first '+', then a pre-release part at the first '-' of what is left, and requires exactly
 * three dot-separated numbers. compare orders by those numbers and then by pre-release
 * identifiers, ignoring build. AssetTable::find needs its entries sorted by key.
 * AccessRules::allows scans its entries for the command and checks each window pattern with the
 * '*' glob in window_pattern_matches.
 */
#include "shell/context.h"

#include <algorithm>
#include <charconv>

namespace tessera::shell {
namespace {

// Rejects an empty part and a leading zero ("0" passes, "07" fails). from_chars fails on a value
// past uint64_t's range or on a sign, and the end check refuses trailing characters such as "1x".
Result<uint64_t> parse_number(std::string_view part, std::string_view whole) {
  uint64_t value = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return fail("invalid semantic version: " + std::string(whole));
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return fail("invalid semantic version: " + std::string(whole));
  return value;
}

// Only a non-empty run of ASCII digits counts, so an empty identifier is never treated as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release part a numeric
// identifier has no leading zero ("01" is not a version's identifier, "0a" is).
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // With no dot left, the last identifier runs to the end of s.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    // Build identifiers (pre_release false) may keep leading zeros, so "+001" is accepted while
    // "-001" is refused.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // '+' is split off first so that a '-' inside build metadata, as in "1.0.0+a-b", stays in build
  // rather than starting a pre-release.
  if (size_t plus = rest.find('+'); plus != rest.npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return fail("invalid semantic version: " + std::string(text));
    rest = rest.substr(0, plus);
  }
  // Only the first '-' splits; later dashes belong to the pre-release, so "1.0.0-rc-1" has pre
  // "rc-1".
  if (size_t dash = rest.find('-'); dash != rest.npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return fail("invalid semantic version: " + std::string(text));
    rest = rest.substr(0, dash);
  }
  size_t d1 = rest.find('.');
  size_t d2 = d1 == rest.npos ? rest.npos : rest.find('.', d1 + 1);
  if (d1 == rest.npos || d2 == rest.npos || rest.find('.', d2 + 1) != rest.npos)
    return fail("invalid semantic version: " + std::string(text));
  auto a = parse_number(rest.substr(0, d1), text);
  auto b = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), text);
  auto c = parse_number(rest.substr(d2 + 1), text);
  if (!a || !b || !c) return fail("invalid semantic version: " + std::string(text));
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Empty pre and build parts are left out, so parsing "1.2.3" and printing gives back "1.2.3".
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release part comes before the same version without one.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    size_t dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    bool nx = all_digits(ix), ny = all_digits(iy);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      // Parsed numeric identifiers have no leading zeros, so a shorter digit string is the smaller
      // number and equal lengths compare as text: "9" < "10" with no conversion and no overflow on
      // long runs.
      c = ix.size() != iy.size() ? ix.size() <=> iy.size() : ix.compare(iy) <=> 0;
    } else if (nx != ny) {
      c = nx ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers first
    } else {
      // Non-numeric identifiers compare byte by byte, so "RC" sorts before "alpha".
      c = ix.compare(iy) <=> 0;
    }
    if (c != 0) return c;
    // When every shared identifier is equal, the shorter list ranks lower: "alpha" < "alpha.1".
    bool ex = dx == x.npos, ey = dy == y.npos;
    if (ex || ey) {
      if (ex && ey) return std::strong_ordering::equal;
      return ex ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

// Binary search in the same byte order as string_view's operator<; a key that is absent gives
// nullptr.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it != entries.end() && it->key == key) return &*it;
  return nullptr;
}

// On a mismatch after a '*', the star is retried one label character further (mark advances), so
// "a*c" against "abbc" tries the star as "", "b", then "bb". Stars left over once the label is
// used up match the empty rest.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Glob with '*' only; iterative with one backtrack point.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Entries are checked in order and the first window match allows. A local_only entry is skipped
// for a non-local page, but another entry for the same command can still allow it; no match,
// including an empty list, refuses.
bool AccessRules::allows(std::string_view command, std::string_view window, bool local) const {
  for (const auto& e : entries) {
    if (e.command != command) continue;
    if (e.local_only && !local) continue;
    for (const auto& w : e.windows)
      if (window_pattern_matches(w, window)) return true;
  }
  return false;
}

std::string AccessRules::refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tessera::shell
