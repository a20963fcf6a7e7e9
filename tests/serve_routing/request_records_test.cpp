/*
 * Checks how request bodies, query strings and forms become typed records, and the exact
 * plain-text replies when they don't. read_json_record judges the content type first, then the
 * length, then the text, while parse_json_record covers the text alone. Text that isn't one JSON
 * document gives 400, and a document of the wrong shape gives 422 with the field and its place.
 * Most cases sit in tables that expect_refusals and refusal_of run for a given record type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "serve/request_records.hpp"

namespace tarnwick::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Prefix of the 400 replies, for text that can't be read as a single JSON document.
constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";
// Prefix of the 422 replies, for valid JSON that doesn't fit the record.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";

RequestHeaders json_headers(std::string type = "application/json") {
  RequestHeaders h;
  h.add("content-type", std::move(type));
  return h;
}

// Parses a body that is meant to fail and returns the refusal. The check is an EXPECT because an
// ASSERT can't be used in a function that returns a value; if the body parses after all, an empty
// Rejection goes back and the caller's comparisons fail as well.
template <typename Record>
Rejection refusal_of(std::string_view body) {
  auto r = parse_json_record<Record>(body);
  EXPECT_FALSE(r) << body;
  return r ? Rejection{} : r.error();
}

TEST(JsonContentType, OnlyJsonMediaTypesAreRead) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  // Accepted are application/json and application subtypes ending in +json, in either case; the
  // part before the plus may be empty. Parameters may follow but must be well formed: a charset
  // without a value or with an open quote spoils the whole field. A missing field is refused just
  // like a wrong one.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.tarnwick+json ; q=1", true},
      {"APPLICATION/Problem+JSON", true},
      {"application/+json", true},
      {"application/json+", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"text/json", false},
      {"application", false},
      {"application/", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\x80", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    RequestHeaders h;
    if (c.type) h.add("content-type", *c.type);
    auto refused = check_json_content_type(h);
    // An empty result means accepted, hence the negation.
    EXPECT_EQ(!refused, c.accepted) << c.type.value_or("<none>");
    if (refused) {
      EXPECT_EQ(refused->status, 415u);
      EXPECT_EQ(refused->body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(refused->content_type, "text/plain; charset=utf-8");
      EXPECT_TRUE(refused->headers.fields().empty()) << "no version header on framework replies";
    }
  }
}

TEST(JsonRecords, AcceptedBodiesAsRecords) {
  auto create = parse_json_record<CreatePoolRequest>(R"({"pool":"p","size_bytes":4096})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->pool, "p");
  EXPECT_EQ(create->size_bytes, 4096u);

  // Three ways to leave the size out: no key, a null, or a null in the array form, where values
  // are matched to fields by position.
  for (const char* body : {R"({"pool":"p"})", R"({"pool":"p","size_bytes":null})", R"(["p",null])"}) {
    auto r = parse_json_record<CreatePoolRequest>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->pool, "p");
    EXPECT_FALSE(r->size_bytes) << body;
  }

  // Unknown keys are skipped and names are case-sensitive. Tags is therefore an unknown key, and
  // its 5 is not refused as a wrong type for tags.
  auto append = parse_json_record<AppendRequest>(R"({"data":{"n":1},"Tags":5,"extra":[1,{"x":[]}]})");
  ASSERT_TRUE(append);
  EXPECT_EQ(append->data, nlohmann::json::parse(R"({"n":1})"));
  EXPECT_FALSE(append->tags);
  EXPECT_FALSE(append->durability);

  auto full = parse_json_record<AppendRequest>(
      "\n {\"durability\":\"flush\", \"tags\":[\"a\",\"b\"], \"data\":{\"k\":1,\"k\":2}} \n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->durability, "flush");
  // Repeats are tolerated only inside the caller's data; a repeated field of the record itself is
  // refused, as AppendRefusals shows.
  EXPECT_EQ(full->data, nlohmann::json::parse(R"({"k":2})")) << "inside data a repeated key keeps its last value";

  // For data, null is a value and counts as present, while for tags and durability it means the
  // same as leaving them out.
  auto null_data = parse_json_record<AppendRequest>(R"({"data":null,"tags":null,"durability":null})");
  ASSERT_TRUE(null_data);
  EXPECT_TRUE(null_data->data.is_null());

  auto open = parse_json_record<PoolRequest>(R"(["named"])");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->pool, "named");

  auto escaped = parse_json_record<PoolRequest>(R"({"\u0070ool":"p\u00e9"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->pool, "p\xc3\xa9");

  auto invite = parse_json_record<InviteRequest>(R"({"server_fingerprint":"f","name":"n"})");
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->name, "n");
  EXPECT_EQ(invite->server_fingerprint, "f");
  // In the array form id comes first and server_fingerprint second.
  auto revoke = parse_json_record<RevokeRequest>(R"(["i","f"])");
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->id, "i");
  EXPECT_EQ(revoke->server_fingerprint, "f");
  auto login = parse_json_record<BrowserLoginRequest>(R"({"access_key":"k"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->access_key, "k");
}

// One refused body with the status and text it must produce.
struct Refusal {
  std::string body;
  unsigned status;
  std::string text;  // the whole reply text
};

// Runs the table for one record type. Checks are non-fatal, so one run reports every row that
// differs.
template <typename Record>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    Rejection r = refusal_of<Record>(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

TEST(JsonRecords, CreatePoolRefusals) {
  // A std::string, because two plain C strings can't be joined with +.
  const std::string s = kShape;
  // Columns count from 1 and name the last byte read when the fault was known. A wrong value is
  // reported at its end: the 7 in {"pool":7} is column 9. A repeated field is reported at the
  // closing quote of its second key, column 18, and a missing one at the closing brace.
  // 18446744073709551616 is 2^64, one past the u64 range, so it is read as floating point; so is
  // -0. An array that is too short gives 422, but one that is too long gives 400 for trailing
  // characters.
  expect_refusals<CreatePoolRequest>({
      {R"({"size_bytes":1})", 422, s + "missing field `pool` at line 1 column 16"},
      {R"({"Pool":"p"})", 422, s + "missing field `pool` at line 1 column 12"},
      {R"({"pool":"p","size_bytes":-1})", 422,
       s + "size_bytes: invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"pool":"p","size_bytes":"5"})", 422,
       s + "size_bytes: invalid type: string \"5\", expected u64 at line 1 column 28"},
      {R"({"pool":"p","size_bytes":1.5})", 422,
       s + "size_bytes: invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"({"pool":"p","size_bytes":-0})", 422,
       s + "size_bytes: invalid type: floating point `-0.0`, expected u64 at line 1 column 27"},
      {R"({"pool":"p","size_bytes":18446744073709551616})", 422,
       s + "size_bytes: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 45"},
      {R"({"pool":7})", 422, s + "pool: invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"pool":null})", 422, s + "pool: invalid type: null, expected a string at line 1 column 12"},
      {R"({"pool":["p"]})", 422, s + "pool: invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"pool":"p","pool":"q"})", 422, s + "duplicate field `pool` at line 1 column 18"},
      {R"({"size_bytes":null,"pool":"p","size_bytes":1})", 422, s + "duplicate field `size_bytes` at line 1 column 42"},
      {R"(["p"])", 422, s + "invalid length 1, expected struct CreatePoolRequest with 2 elements at line 1 column 5"},
      {R"([])", 422, s + "invalid length 0, expected struct CreatePoolRequest with 2 elements at line 1 column 2"},
      {R"(["p",1,2])", 400, std::string(kSyntax) + "trailing characters at line 1 column 8"},
      {R"([1,2])", 422, s + "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(null)", 422, s + "invalid type: null, expected struct CreatePoolRequest at line 1 column 4"},
      {R"("p")", 422, s + "invalid type: string \"p\", expected struct CreatePoolRequest at line 1 column 3"},
      {R"(true)", 422, s + "invalid type: boolean `true`, expected struct CreatePoolRequest at line 1 column 4"},
  });
}

TEST(JsonRecords, AppendRefusals) {
  const std::string s = kShape;
  // The path before the message shows where the fault sits: tags[1] in the object form, and [1][1]
  // in the array form, where the first index is the field's position. Null is accepted for tags as
  // a whole but not for an element inside it.
  expect_refusals<AppendRequest>({
      {R"({"tags":[]})", 422, s + "missing field `data` at line 1 column 11"},
      {R"({"data":1,"data":2})", 422, s + "duplicate field `data` at line 1 column 16"},
      {R"({"data":{},"tags":["a",5]})", 422,
       s + "tags[1]: invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"data":{},"tags":[null]})", 422, s + "tags[0]: invalid type: null, expected a string at line 1 column 23"},
      {R"({"data":{},"tags":"a"})", 422,
       s + "tags: invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"data":{},"durability":1})", 422,
       s + "durability: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"([{},["a",{}]])", 422, s + "[1][1]: invalid type: map, expected a string at line 1 column 11"},
      {R"([{}])", 422, s + "invalid length 1, expected struct AppendRequest with 3 elements at line 1 column 4"},
      {R"([{},null,null,null])", 400, std::string(kSyntax) + "trailing characters at line 1 column 18"},
  });
}

TEST(JsonRecords, SmallRecordRefusals) {
  const std::string s = kShape;
  expect_refusals<PoolRequest>({
      {R"([])", 422, s + "invalid length 0, expected struct PoolRequest with 1 element at line 1 column 2"},
      {R"(["a","b"])", 400, std::string(kSyntax) + "trailing characters at line 1 column 8"},
      {R"(5)", 422, s + "invalid type: integer `5`, expected struct PoolRequest at line 1 column 1"},
      {"{\n  \"pool\": \"a\",\n  \"pool\": \"b\"\n}", 422, s + "duplicate field `pool` at line 3 column 8"},
  });
  expect_refusals<InviteRequest>({
      {R"({"name":"n"})", 422, s + "missing field `server_fingerprint` at line 1 column 12"},
      {R"(["n"])", 422, s + "invalid length 1, expected struct InviteRequest with 2 elements at line 1 column 5"},
  });
  // With both fields missing, only the first one, id, is named.
  expect_refusals<RevokeRequest>({
      {R"({"server_fingerprint":"f"})", 422, s + "missing field `id` at line 1 column 26"},
      {R"({})", 422, s + "missing field `id` at line 1 column 2"},
      {R"([[],"f"])", 422, s + "[0]: invalid type: sequence, expected a string at line 1 column 3"},
  });
  expect_refusals<BrowserLoginRequest>({
      {R"({"access_key":false})", 422,
       s + "access_key: invalid type: boolean `false`, expected a string at line 1 column 19"},
      {R"([])", 422, s + "invalid length 0, expected struct BrowserLoginRequest with 1 element at line 1 column 2"},
  });
}

TEST(JsonRecords, TextThatIsNotOneDocumentIs400WithItsPlace) {
  struct Case {
    std::string body;
    std::string place;
  };
  const Case cases[] = {
      {"", "line 1, column 1"},
      {"   ", "line 1, column 4"},
      {R"({"pool":)", "line 1, column 9"},
      {R"({"pool":"p")", "line 1, column 12"},
      {R"({"pool":"p",})", "line 1, column 13"},
      {"{\n\"pool\" \"p\"}", "line 2, column 10"},
      {R"({'pool':'p'})", "line 1, column 2"},
      {R"({"pool":"p"} {})", "trailing characters at line 1 column 14"},
      {R"({"pool":"p"} x)", "trailing characters at line 1 column 14"},
      {"{\"pool\":\"a\nb\"}", "line 2, column 0"},
      {"{\"pool\":\"\xff\"}", "line 1, column 10"},
      {R"({"pool":"p","size_bytes":1e400})", "number overflow parsing '1e400' at line 1 column 30"},
  };
  for (const Case& c : cases) {
    Rejection r = refusal_of<CreatePoolRequest>(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    // Only the prefix and the place are compared, which leaves the wording between them free.
    EXPECT_THAT(r.body, StartsWith(kSyntax)) << c.body;
    EXPECT_THAT(r.body, HasSubstr(c.place)) << c.body << " -> " << r.body;
  }
}

TEST(JsonRecords, NestingIsBoundedAndSyntax) {
  // Builds that many lists inside one another, with the innermost empty.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The record's own object is the first level.
  auto deep_ok = parse_json_record<AppendRequest>(R"({"data":)" + nested(126) + "}");
  // 126 lists and the record's object make 127 levels, which still pass; one more makes 128 and is
  // refused as a syntax error.
  EXPECT_TRUE(deep_ok);
  Rejection too_deep = refusal_of<AppendRequest>(R"({"data":)" + nested(127) + "}");
  EXPECT_EQ(too_deep.status, 400u);
  EXPECT_THAT(too_deep.body, HasSubstr("recursion limit exceeded at line 1 column"));
}

TEST(JsonRecords, BodyLimitCountsExactly) {
  const std::string body = R"({"pool":"p"})";
  // The limit is inclusive: the body has 12 bytes and passes at 12, then fails at 11.
  auto at_limit = read_json_record<PoolRequest>(json_headers(), body, body.size());
  EXPECT_TRUE(at_limit);
  auto over = read_json_record<PoolRequest>(json_headers(), body, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 413u);
  EXPECT_EQ(over.error().body, "Failed to buffer the request body: length limit exceeded");

  // The content type is judged first, before any length.
  auto plain = read_json_record<PoolRequest>(json_headers("text/plain"), body, 1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().status, 415u);
  // Then the length, before the text.
  auto long_garbage = read_json_record<PoolRequest>(json_headers(), "not json at all", 3);
  ASSERT_FALSE(long_garbage);
  EXPECT_EQ(long_garbage.error().status, 413u);
  auto problem = read_json_record<PoolRequest>(json_headers("application/problem+json"), body, 100);
  EXPECT_TRUE(problem);
}

TEST(JsonRecords, BodyReadFailureText) {
  // The given reason follows a fixed prefix, the same one the 413 reply uses, but with status 400.
  Rejection r = body_read_rejection("timed out");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: timed out");
  EXPECT_EQ(body_too_long_rejection().status, 413u);
}

TEST(AppendQuery, DurabilityFromTheQueryString) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> durability;
  };
  // A plus becomes a space before percent codes are decoded, so a+b%2Bc%20d gives "a b+c d" and
  // the encoded plus survives. Names are decoded too: %61 is a. A bare durability gives empty
  // text, not an absent value. A broken code such as %zz stays as written, and a byte that isn't
  // UTF-8 becomes U+FFFD, the bytes ef bf bd. Empty parts between ampersands are skipped.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"durability=flush", "flush"},
      {"x=1&&durability=fast&", "fast"},
      {"durability=a+b%2Bc%20d", "a b+c d"},
      {"durability", ""},
      {"durability=", ""},
      {"Durability=flush", std::nullopt},
      {"dur%61bility=flush", "flush"},
      {"durability=%zz", "%zz"},
      {"durability=%ff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Kept apart from an empty string, so that a request with no query at all is tested as well as
    // one with an empty query.
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    auto r = parse_append_query(q);
    ASSERT_TRUE(r) << c.query.value_or("<none>");
    EXPECT_EQ(r->durability, c.durability) << c.query.value_or("<none>");
  }
  // Refused even though both values agree, so there is no rule about which one wins.
  auto twice = parse_append_query("durability=fast&durability=fast");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 400u);
  EXPECT_EQ(twice.error().body, "Failed to deserialize query string: duplicate field `durability`");
}

TEST(Forms, RecordsFromFormBodies) {
  // The flag says whether the key is required. Results come back by position in this list, so
  // index 0 is request and index 2 is decision.
  static constexpr std::array<FormKey, 3> kKeys{{{"request", true}, {"access_key", false}, {"decision", false}}};
  auto ok = parse_form_body("request=r1&access_key=k%3D&unknown=x", kKeys);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], "r1");
  EXPECT_EQ((*ok)[1], "k=");
  // An optional key that wasn't sent is empty rather than an error, and the unknown key is
  // ignored.
  EXPECT_FALSE((*ok)[2]);

  auto missing = parse_form_body("access_key=k", kKeys);
  ASSERT_FALSE(missing);
  // A form with a missing field gives 422, whereas the bad query string above gives 400.
  EXPECT_EQ(missing.error().status, 422u);
  EXPECT_EQ(missing.error().body, "Failed to deserialize form body: missing field `request`");
  auto twice = parse_form_body("request=a&request=b", kKeys);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().body, "Failed to deserialize form body: duplicate field `request`");

  RequestHeaders form;
  form.add("content-type", "application/x-www-form-urlencoded; charset=UTF-8");
  // The check returns a refusal or nothing, so false means accepted, here with a charset parameter
  // after the type.
  EXPECT_FALSE(check_form_content_type(form));
  RequestHeaders upper;
  upper.add("content-type", "Application/X-WWW-Form-Urlencoded");
  EXPECT_FALSE(check_form_content_type(upper)) << "media type names are not case sensitive";
  auto refused = check_form_content_type(json_headers());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415u);
}

}  // namespace
}  // namespace tarnwick::serve
