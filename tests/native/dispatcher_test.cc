/*
 * Checks the path of a call from page to method table: message text is parsed into a name and
 * arguments, Dispatch looks up the handler, and its result goes back as JSON text. Failures at
 * each stage must arrive as an error with a telling text, because an exception must not leave
 * Dispatch. The parsing tests stand alone, while the dispatch tests share a small table of
 * handlers that succeed, refuse or throw.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwell::shell {
namespace {

using nlohmann::json;

TEST(ParseCallMessageTest, AcceptsCallsAndRejectsMalformedMessages) {
  auto call = ParseCallMessage(R"({"name": "ListNodes", "args": ["root", ""]})");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->name, "ListNodes");
  EXPECT_EQ(call->args, json::array({"root", ""}));

  // Leaving out "args" means a call without arguments, not a malformed one.
  auto no_args = ParseCallMessage(R"({"name": "Status"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, json::array());

  struct Case {
    const char* message;
    const char* error;
  };
  // The checks run in order: first the message must be an object, then it needs a name, then the
  // arguments must be an array. A missing, empty or non-string name gives the same error.
  for (const Case& c : {
           Case{"", "bridge message is not a JSON object"},
           Case{"[1]", "bridge message is not a JSON object"},
           Case{R"({"name": "Status", )", "bridge message is not a JSON object"},
           Case{R"({"args": []})", "bridge message has no method name"},
           Case{R"({"name": "", "args": []})", "bridge message has no method name"},
           Case{R"({"name": 7})", "bridge message has no method name"},
           Case{R"({"name": "Status", "args": {"a": 1}})", "call arguments must be a JSON array"},
       }) {
    auto parsed = ParseCallMessage(c.message);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.message;
  }
}

TEST(ParseCallArgsTest, EmptyMeansNoneAndOnlyArraysPass) {
  EXPECT_EQ(ParseCallArgs("").value(), json::array());
  // Text of nothing but white space counts as empty. Further down, valid JSON of the wrong kind
  // and broken JSON get different errors.
  EXPECT_EQ(ParseCallArgs(" \n").value(), json::array());
  EXPECT_EQ(ParseCallArgs(R"([1, "a", null])").value(), json::parse(R"([1, "a", null])"));
  EXPECT_EQ(ParseCallArgs(R"({"a": 1})").error().Text(), "call arguments must be a JSON array");
  EXPECT_EQ(ParseCallArgs("[1,").error().Text(), "call arguments are not valid JSON");
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    table_["Echo"] = [](const json& args) -> base::Result<json> { return args; };
    table_["Refuse"] = [](const json&) -> base::Result<json> {
      return base::Fail("一次只能上传 1 到 100 个文件");
    };
    // A handler that reads its arguments carelessly throws on a wrong type.
    table_["Careless"] = [](const json& args) -> base::Result<json> {
      return json(args.at(0).get<std::string>());
    };
    table_["Throws"] = [](const json&) -> base::Result<json> {
      throw std::runtime_error("unexpected");
    };
    // Building this value succeeds; the invalid UTF-8 only fails when the result is turned into
    // text, after the handler has returned.
    table_["BadText"] = [](const json&) -> base::Result<json> { return json("\xff\xfe"); };
  }
  app::MethodTable table_;
};

TEST_F(DispatchTest, ResultsAreJSONTextAndErrorsKeepTheirText) {
  auto echo = Dispatch(table_, {"Echo", json::parse(R"([1, "ü", {"k": [true]}])")});
  ASSERT_TRUE(echo) << echo.error().Text();
  // Parsing both sides compares the values, so spacing and escaping in the result do not matter.
  EXPECT_EQ(json::parse(*echo), json::parse(R"([1, "ü", {"k": [true]}])"));

  auto refused = Dispatch(table_, {"Refuse", json::array()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "一次只能上传 1 到 100 个文件");
}

TEST_F(DispatchTest, EveryFailureBecomesAnErrorNeverAnException) {
  struct Case {
    const char* name;
    json args;
    const char* error_prefix;
  };
  // Names are case-sensitive, so "echo" is unknown. Careless fails on 42 by its type and on an
  // empty array by the missing element; both are JSON exceptions and share one prefix, whereas
  // another exception keeps its own text after the method name. The last case shows that Dispatch
  // checks for an array itself, even though Echo would accept anything.
  for (const Case& c : {
           Case{"Missing", json::array(), "unknown method \"Missing\""},
           Case{"echo", json::array(), "unknown method \"echo\""},
           Case{"Careless", json::array({42}), "Careless: bad arguments or result: "},
           Case{"Careless", json::array(), "Careless: bad arguments or result: "},
           Case{"Throws", json::array(), "Throws: unexpected"},
           Case{"BadText", json::array(), "BadText: bad arguments or result: "},
           Case{"Echo", json::object(), "call arguments must be a JSON array"},
       }) {
    // Declared outside the macro, whose statement runs in its own block, so the result can be
    // examined afterwards.
    base::Result<std::string> result;
    ASSERT_NO_THROW(result = Dispatch(table_, {c.name, c.args})) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Text().starts_with(c.error_prefix))
        << c.name << ": " << result.error().Text();
  }
}

}  // namespace
}  // namespace tarnwell::shell
