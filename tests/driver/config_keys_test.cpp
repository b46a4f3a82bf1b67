// The one table of configuration keys against what is written from it or beside it: the
// manual's key section and the sample configuration name every key a user may set, and the
// checker knows no key the table does not.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "img_util/config.hpp"
#include "img_util/value.hpp"

namespace img_util::test {
namespace {

// Keys the run adds when absent and keeps up to date; a configuration need not hold them.
bool kept_by_the_run(const ConfigKey& key) {
  return key.name == "result" || key.name == "allmaxsize" || key.name == "zfile";
}

TEST(ConfigKeys, TheManualAndTheSampleNameEveryKeyAndNoOther) {
  const std::string source = IMG_UTIL_SOURCE_DIR;
  const std::string manual = read_file(source + "/man/img_util.1");
  const Value sample = parse_json(read_file(source + "/examples/sample-config.json"));
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(std::string(key.name));
    EXPECT_FALSE(key.meaning.empty());
    EXPECT_FALSE(key.modes.empty());
    if (key.name == "zfile") continue;  // the run's own, never a user's
    // groff writes a "_" as itself, so the name stands in the page as typed.
    EXPECT_NE(manual.find(std::string(key.name)), std::string::npos);
    if (!kept_by_the_run(key) && key.name != "_exts") {
      EXPECT_TRUE(sample.contains(std::string(key.name)));
    }
  }
  for (const auto& [name, value] : sample.as_dict().items())
    EXPECT_NE(find_config_key(name), nullptr) << name;
  // What the sample holds is of the kind and in the range the table and the checker allow (its
  // folder, font and picture are examples that need not exist here).
  for (const std::string& e : check_config(sample).errors)
    EXPECT_EQ(e.find(" must be "), std::string::npos) << e;
}

// Every key of the table is known to the checker: none is reported as unknown, and a name
// one letter off is pointed to it.
TEST(ConfigKeys, TheCheckerKnowsEveryKeyOfTheTable) {
  for (const ConfigKey& key : config_keys()) {
    Value cfg = Value::dict();
    cfg.set(std::string(key.name), Value());
    for (const std::string& e : check_config(cfg).errors)
      EXPECT_EQ(e.find("unknown key"), std::string::npos) << e;
  }
  Value cfg = Value::dict();
  cfg.set("maskopacty", 50);
  const ConfigProblems problems = check_config(cfg);
  ASSERT_FALSE(problems.errors.empty());
  EXPECT_EQ(problems.errors[0], "unknown key 'maskopacty' (did you mean 'maskopacity'?)");
}

// A number far out of a key's range is one error, said once, however large or odd it is.
TEST(ConfigKeys, ANumberOutOfRangeIsOneErrorWhateverItsSize) {
  struct Case {
    Value value;
    const char* told;
  } cases[] = {{Value(1.5), "1.5"},
               {Value(3), "3"},
               {Value(1.11e23), "1.11e+23"},
               {Value(-1e300), "-1e+300"},
               {Value(std::nan("")), "nan"}};
  for (const Case& c : cases) {
    Value cfg = Value::dict();
    cfg.set("utimemode", c.value);
    std::vector<std::string> told;
    for (const std::string& e : check_config(cfg).errors)
      if (e.find("'utimemode'") != std::string::npos) told.push_back(e);
    ASSERT_EQ(told.size(), 1u) << c.told;
    EXPECT_NE(told[0].find(std::string("must be 0, 1 or 2, got ") + c.told), std::string::npos)
        << told[0];
  }
}

}  // namespace
}  // namespace img_util::test
