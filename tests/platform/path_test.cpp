/*
 * Checks how the path helpers split a path into name, extension, stem and parent under Windows
 * rules, where backslash and slash both act as separators, and how join_listed adds a name to a
 * listed folder. Each row of the table is checked against all four helpers, so one row fixes one
 * path's complete split.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessera::platform {
namespace {

using Opt = std::optional<std::string>;

// Turns a helper's optional view into an owned optional string, so it can be compared with the
// table's values; an absent part stays nullopt.
Opt opt(std::optional<std::string_view> v) {
  return v ? Opt(std::string(*v)) : std::nullopt;
}

// One row of the table. std::nullopt means the helper must report no such part, while an empty
// string means the part exists but is empty: "a." has the extension "" and the stem "a".
struct PartsCase {
  const char* path;
  Opt name, ext, stem, parent;
};

TEST(PathParts, WindowsRulesWithEitherSeparator) {
  const PartsCase cases[] = {
      {R"(C:\pics\a.png)", "a.png", "png", "a", R"(C:\pics)"},
      {"C:/pics/a.png", "a.png", "png", "a", "C:/pics"},
      {R"(/home/u/pics\a.tar.gz)", "a.tar.gz", "gz", "a.tar", "/home/u/pics"},
      {R"(C:\a.png)", "a.png", "png", "a", R"(C:\)"},
      {"C:a.png", "a.png", "png", "a", "C:"},
      {"a.png", "a.png", "png", "a", ""},
      {R"(C:\p\\a.png)", "a.png", "png", "a", R"(C:\p)"},
      {R"(C:\pics\)", "pics", std::nullopt, "pics", R"(C:\)"},
      {"dir/sub//", "sub", std::nullopt, "sub", "dir"},
      {"dir/./a.png", "a.png", "png", "a", "dir"},
      {"dir/a.png/.", "a.png", "png", "a", "dir"},
      {".hidden", ".hidden", std::nullopt, ".hidden", ""},
      {"a.", "a.", "", "a", ""},
      {"README", "README", std::nullopt, "README", ""},
      {"dir/..", std::nullopt, std::nullopt, std::nullopt, "dir"},
      {R"(C:\)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"(\\server\share)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"(\\server\share\a.png)", "a.png", "png", "a", R"(\\server\share\)"},
      {"//server/share/x/a.png", "a.png", "png", "a", "//server/share/x"},
      {R"(\\?\C:\x\a.png)", "a.png", "png", "a", R"(\\?\C:\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(opt(file_name(c.path)), c.name);
    EXPECT_EQ(opt(extension(c.path)), c.ext);
    EXPECT_EQ(opt(file_stem(c.path)), c.stem);
    EXPECT_EQ(opt(parent(c.path)), c.parent);
  }
}

TEST(PathParts, ListedPathJoinsWithBackslash) {
  // A backslash is added only when the folder does not already end in a separator, so C:/pics
  // gives the mixed C:/pics\a.png. A bare drive and an empty folder get no separator, which keeps
  // C:a.png relative to the drive.
  EXPECT_EQ(join_listed(R"(C:\pics)", "a.png"), R"(C:\pics\a.png)");
  EXPECT_EQ(join_listed(R"(C:\pics\)", "a.png"), R"(C:\pics\a.png)");
  EXPECT_EQ(join_listed("C:/pics/", "a.png"), "C:/pics/a.png");
  EXPECT_EQ(join_listed("C:/pics", "a.png"), R"(C:/pics\a.png)");
  EXPECT_EQ(join_listed("C:", "a.png"), "C:a.png");
  EXPECT_EQ(join_listed("", "a.png"), "a.png");
}

}  // namespace
}  // namespace tessera::platform
