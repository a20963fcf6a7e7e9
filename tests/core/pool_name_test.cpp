// The pool-name rule, in each of the forms its callers apply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/pool_name.hpp"

namespace tarnwick {
using core::Error;
using core::ErrorKind;
using core::PoolNameChecks;
using core::PoolNameError;
using core::pool_name_error;
using core::pool_name_fault;
using core::pool_name_to_path;

namespace {

namespace fs = std::filesystem;

// The outcome of one check as text: "ok", "invalid", "too long" or
// "separator <c>".
std::string outcome(const std::optional<PoolNameError>& fault) {
  if (!fault) return "ok";
  if (fault->which == PoolNameError::Case::Invalid) return "invalid";
  if (fault->which == PoolNameError::Case::TooLong) return "too long";
  return std::string("separator ") + fault->separator;
}

TEST(PoolNameRule, EachFaultInEachForm) {
  struct Case {
    std::string name;
    std::string all;
    std::string separators;
    std::string slash;
  };
  const std::vector<Case> cases = {
      {"orders", "ok", "ok", "ok"},
      {"orders.tarnwick", "ok", "ok", "ok"},
      {"..", "ok", "ok", "ok"},
      {".", "ok", "ok", "ok"},
      {"my pool", "ok", "ok", "ok"},
      {"1:x", "ok", "ok", "ok"},  // a colon after a digit is no drive
      {"x:", "invalid", "ok", "ok"},
      {"C:x", "invalid", "ok", "ok"},
      {"", "invalid", "ok", "ok"},
      {std::string("a\0b", 3), "invalid", "ok", "ok"},
      {std::string("\0/", 2), "invalid", "separator /", "separator /"},
      {"C:/x", "invalid", "separator /", "separator /"},
      {"a/b", "separator /", "separator /", "separator /"},
      {"/abs", "separator /", "separator /", "separator /"},
      {"a\\b", "separator \\", "separator \\", "ok"},
      {"a\\b/c", "separator \\", "separator \\", "separator /"},
      // A share path is refused for its separators, as any other.
      {"\\\\server\\share", "separator \\", "separator \\", "ok"},
      {"//server/share", "separator /", "separator /", "separator /"},
  };
  const fs::path dir = "/pools";
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(pool_name_fault(c.name)), c.all) << c.name;
    EXPECT_EQ(outcome(pool_name_fault(c.name, PoolNameChecks::Separators)), c.separators) << c.name;
    EXPECT_EQ(outcome(pool_name_fault(c.name, PoolNameChecks::Slash)), c.slash) << c.name;
    // The file of an accepted name lies directly in the pool directory; a
    // refused name gives no file at all.
    auto path = pool_name_to_path(c.name, dir);
    EXPECT_EQ(path.has_value(), c.all == "ok") << c.name;
    if (path) {
      EXPECT_EQ(path->parent_path(), dir) << c.name;
    }
  }
}

TEST(PoolNameRule, PoolFileNameFitsTheFileSystemLimit) {
  struct LengthCase {
    std::size_t stem;
    bool extension;  // the name ends with the pool extension
    const char* all;
  };
  const LengthCase cases[] = {{246, false, "ok"},   {247, false, "too long"}, {246, true, "ok"},
                              {247, true, "too long"}, {300, false, "too long"}};
  for (const LengthCase& c : cases) {
    std::string name(c.stem, 'a');
    if (c.extension) name.append(core::kPoolExtension);
    EXPECT_EQ(outcome(pool_name_fault(name)), c.all) << c.stem;
    // The parts of the rule that callers apply before handing the name on
    // leave the length to the whole rule.
    EXPECT_EQ(outcome(pool_name_fault(name, PoolNameChecks::Slash)), "ok") << c.stem;
    EXPECT_EQ(pool_name_to_path(name, "/pools").has_value(), std::string_view(c.all) == "ok") << c.stem;
  }
  // A separator is the first fault named, whatever the length.
  std::string both(300, 'a');
  both.push_back('/');
  EXPECT_EQ(outcome(pool_name_fault(both)), "separator /");
}

TEST(PoolNameRule, MessagesOfTheFaults) {
  const Error invalid = pool_name_error(PoolNameError{});
  EXPECT_EQ(invalid.kind(), ErrorKind::Usage);
  EXPECT_EQ(invalid.message(), "pool name must be nonempty and must not contain NUL or a path prefix");
  const Error separator = pool_name_error(PoolNameError{PoolNameError::Case::Separator, '\\'});
  EXPECT_EQ(separator.kind(), ErrorKind::Usage);
  EXPECT_EQ(separator.message(), "pool name must not contain path separators");
  EXPECT_FALSE(invalid.hint() || invalid.path() || separator.hint() || separator.path());
  const Error too_long = pool_name_error(PoolNameError{PoolNameError::Case::TooLong});
  EXPECT_EQ(too_long.kind(), ErrorKind::Usage);
  EXPECT_EQ(too_long.message(), "pool name is too long: its file name, with the .tarnwick extension, must fit in 255 bytes");
  EXPECT_EQ(too_long.hint(), "Use a name of at most 246 bytes.");
}

}  // namespace
}  // namespace tarnwick
