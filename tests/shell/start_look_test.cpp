// The look the main window starts in, from the store file's text and the local hour: the look
// that the page shows once it has read the same file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/start_look.h"

namespace {

using tessera::shell::start_look_background;
using tessera::shell::start_look_from;

struct Case {
  std::optional<std::string> text;
  int hour;
  const char* background;
};

class StartLook : public ::testing::TestWithParam<Case> {};

TEST_P(StartLook, IsTheLookThePageShowsAfterItsRead) {
  const Case& c = GetParam();
  EXPECT_STREQ(start_look_background(start_look_from(c.text, c.hour)), c.background)
      << (c.text ? *c.text : "(no file)") << " at " << c.hour << ":00";
}

const std::string deep = std::string(100, '[') + std::string(100, ']');

INSTANTIATE_TEST_SUITE_P(
    Files, StartLook,
    ::testing::Values(
        // No file, an unreadable one, or no object: light and raised, as the page keeps it.
        Case{std::nullopt, 12, "#e0e0e0"}, Case{"", 12, "#e0e0e0"},
        Case{"{\"darkMode\": true", 12, "#e0e0e0"}, Case{"[true]", 12, "#e0e0e0"},
        Case{"{\"darkMode\": true, \"x\": " + deep + "}", 12, "#e0e0e0"},
        // The two settings, each key only as a boolean.
        Case{"{\"darkMode\": true}", 12, "#2b2b2b"}, Case{"{\"darkMode\": false}", 23, "#e0e0e0"},
        Case{"{\"plainTheme\": true}", 12, "#f3f3f3"},
        Case{"{\"darkMode\": true, \"plainTheme\": true}", 12, "#202020"},
        Case{"{\"darkMode\": \"yes\", \"plainTheme\": 1}", 12, "#e0e0e0"},
        Case{"{\"darkMode\": null}", 12, "#e0e0e0"},
        // Auto mode: dark from 18:00 to 05:59, whatever "darkMode" holds.
        Case{"{\"autoMode\": true, \"darkMode\": true}", 6, "#e0e0e0"},
        Case{"{\"autoMode\": true, \"darkMode\": true}", 17, "#e0e0e0"},
        Case{"{\"autoMode\": true}", 18, "#2b2b2b"}, Case{"{\"autoMode\": true}", 5, "#2b2b2b"},
        Case{"{\"autoMode\": true}", 0, "#2b2b2b"},
        Case{"{\"autoMode\": true, \"plainTheme\": true}", 23, "#202020"},
        Case{"{\"autoMode\": 1, \"darkMode\": true}", 12, "#2b2b2b"}));

}  // namespace
