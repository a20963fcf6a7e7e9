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

// The outcome of one check as text: "ok", "invalid" or "separator <c>".
std::string outcome(const std::optional<PoolNameError>& fault) {
  if (!fault) return "ok";
  if (fault->which == PoolNameError::Case::Invalid) return "invalid";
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

TEST(PoolNameRule, MessagesOfTheFaults) {
  const Error invalid = pool_name_error(PoolNameError{});
  EXPECT_EQ(invalid.kind(), ErrorKind::Usage);
  EXPECT_EQ(invalid.message(), "pool name must be nonempty and must not contain NUL or a path prefix");
  const Error separator = pool_name_error(PoolNameError{PoolNameError::Case::Separator, '\\'});
  EXPECT_EQ(separator.kind(), ErrorKind::Usage);
  EXPECT_EQ(separator.message(), "pool name must not contain path separators");
  EXPECT_FALSE(invalid.hint() || invalid.path() || separator.hint() || separator.path());
}

}  // namespace
}  // namespace tarnwick
