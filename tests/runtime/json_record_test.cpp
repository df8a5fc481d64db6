/*
 * Checks how JSON is read into structs and written back through a field table fixed at compile
 * time, using two sample structs. Each struct has a Record specialization holding its name, fields
 * and defaults, and that one table serves reading from text, reading from a parsed value, both
 * writers and the field lookups. The reader tests pin whole error texts with line and column, so a
 * change of wording or position fails here. The writer test feeds its output back to the reader,
 * so both must agree on escapes, nulls and numbers.
 */
#include "runtime/json_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json = pelorin::runtime::json;

namespace {

// The defaulted equality is needed by the vector comparison below and by Sample's own equality.
struct Inner {
    std::string id;
    bool flag = false;
    bool operator==(const Inner&) const = default;
};

// The initialisers here are not what the reader falls back on: `delta` starts at 0 but reads as 20
// when its key is absent, and `ratio` as 1.5, because the Record supplies those values.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    std::optional<std::string> agent;
    std::int64_t delta = 0;
    std::uint8_t pct = 0;
    std::vector<std::string> tags;
    std::vector<Inner> inners;
    double ratio = 0;
    bool operator==(const Sample&) const = default;
};

}  // namespace

// An explicit specialization must stand in a scope that encloses its template's namespace, so the
// unnamed namespace is closed before this point and reopened after it.
template<>
struct json::Record<Inner> {
    // Shows up in type errors, as in "expected struct Inner", so renaming it changes those texts.
    static constexpr std::string_view name = "Inner";
    // A third argument makes a field omissible, its lambda producing the value used instead. `id`
    // has none, so an object without it is refused.
    static constexpr auto fields =
        std::make_tuple(json::field("id", &Inner::id), json::field("flag", &Inner::flag, [] { return false; }));
};

template<>
struct json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    // Order is part of the format: it sets the order of written keys, the places in a positional
    // array and the result of field_index. `note` is optional but has no default, so an object may
    // omit it while a positional array may not: `["a",1]` fails with length 2, but `["a",1,null]`
    // reads because all later fields have defaults.
    static constexpr auto fields = std::make_tuple(
        json::field("name", &Sample::name), json::field("port", &Sample::port), json::field("note", &Sample::note),
        json::field("agent", &Sample::agent, [] { return std::optional<std::string>("agent"); }),
        json::field("delta", &Sample::delta, [] { return 20; }), json::field("pct", &Sample::pct, [] { return 0; }),
        json::field("tags", &Sample::tags, [] { return std::vector<std::string>{}; }),
        json::field("inners", &Sample::inners, [] { return std::vector<Inner>{}; }),
        json::field("ratio", &Sample::ratio, [] { return 1.5; }));
};

namespace {

// The label only identifies the case in a failure message.
struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty = must read
};

TEST(JsonRecord, ReaderRules) {
    // Columns count from 1 and mark where reading stood when the error was found. A missing field
    // is noticed at the closing brace, so `{"name":"a"}` gives column 12. A wrong scalar is
    // reported at its last character: in the port overflow case the value starts at column 20 and
    // ends at 24. A wrong array or object is reported at its opening bracket, and a duplicate at
    // the end of the second key.
    const std::vector<Case> cases = {
        {"minimal", R"({"name":"a","port":1})", ""},
        {"unknown keys skipped whatever their value",
         R"({"x":{"y":[1,{"z":null}],"w":"s"},"name":"a","Port":"no","port":1,"q":[[],{}],"r":-1.5e3})", ""},
        {"unknown key repeated is fine", R"({"x":1,"x":2,"name":"a","port":1})", ""},
        {"missing first required", R"({})", "missing field `name` at line 1 column 2"},
        {"missing second required", R"({"name":"a"})", "missing field `port` at line 1 column 12"},
        {"key case matters", R"({"Name":"a","port":1})", "missing field `name` at line 1 column 21"},
        {"duplicate key", R"({"name":"a","name":"a","port":1})", "duplicate field `name` at line 1 column 18"},
        {"null for plain field", R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12"},
        {"null for defaulted field", R"({"name":"a","port":1,"delta":null})",
         "invalid type: null, expected i64 at line 1 column 33"},
        {"null for optional field", R"({"name":"a","port":1,"note":null,"agent":null})", ""},
        {"port max", R"({"name":"a","port":65535})", ""},
        {"port overflow", R"({"name":"a","port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {"negative unsigned", R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {"fraction", R"({"name":"a","port":5.0})", "invalid type: floating point `5.0`, expected u16 at line 1 column 22"},
        {"exponent", R"({"name":"a","port":5e0})", "invalid type: floating point `5.0`, expected u16 at line 1 column 22"},
        {"digits in a string", R"({"name":"a","port":"5"})",
         "invalid type: string \"5\", expected u16 at line 1 column 22"},
        {"u8 range", R"({"name":"a","port":1,"pct":256})", "invalid value: integer `256`, expected u8 at line 1 column 30"},
        {"i64 negative", R"({"name":"a","port":1,"delta":-9223372036854775808})", ""},
        {"i64 overflow", R"({"name":"a","port":1,"delta":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
        {"bool type", R"({"name":"a","port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 23"},
        {"sequence type", R"({"name":["a"],"port":1})", "invalid type: sequence, expected a string at line 1 column 9"},
        {"map type", R"({"name":"a","port":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
        {"nested record missing", R"({"name":"a","port":1,"inners":[{"flag":true}]})",
         "missing field `id` at line 1 column 44"},
        {"nested record type", R"({"name":"a","port":1,"inners":[5]})",
         "invalid type: integer `5`, expected struct Inner at line 1 column 32"},
        {"top-level type", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"positional form", R"(["a",1,null,"u",-3,7,["t"],[["i",true]],2.5])", ""},
        {"positional with defaults", R"(["a",1,null])", ""},
        {"positional without optional", R"(["a",1])", "invalid length 2, expected struct Sample with 9 elements at line 1 column 7"},
        {"positional too short", R"(["a"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
        {"positional too long", R"(["a",1,null,"u",-3,7,[],[],2.5,0])", "trailing characters at line 1 column 31"},
        {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"a\",\"port\":1}", "expected value at line 1 column 1"},
        {"trailing text", R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
        {"trailing whitespace", " \t\r\n{\"name\":\"a\",\"port\":1}\n ", ""},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"broken", "{\n\"name\":\"a\",\n\"port\" 1}", "expected `:` at line 3 column 8"},
        {"trailing comma", R"({"name":"a","port":1,})", "trailing comma at line 1 column 22"},
        {"raw control character", "{\"name\":\"a\x01\",\"port\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"escapes decoded", R"({"name":"\u00e9\ud83d\ude00\n","port":1})", ""},
        {"leading zero", R"({"name":"a","port":01})", "invalid number at line 1 column 21"},
        {"float field takes integer", R"({"name":"a","port":1,"ratio":3})", ""},
    };
    // An accepted case checks only that reading succeeds; the values themselves are compared in
    // the next test.
    for (const auto& c : cases) {
        auto r = json::read<Sample>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
        } else {
            // Stops the whole test, not just this case, since there is no error text to compare
            // when the read succeeded.
            ASSERT_FALSE(r.has_value()) << c.label;
            EXPECT_EQ(r.error(), c.error) << c.label;
        }
    }
}

// Separates an absent key, which takes the default, from an explicit null, which empties an
// optional even when it has a default.
TEST(JsonRecord, DefaultsAndOptionals) {
    auto r = json::read<Sample>(R"({"name":"a","port":1})").value();
    EXPECT_FALSE(r.note);
    EXPECT_EQ(r.agent, "agent");
    EXPECT_EQ(r.delta, 20);
    EXPECT_EQ(r.ratio, 1.5);
    auto n = json::read<Sample>(R"({"name":"a","port":1,"agent":null})").value();
    EXPECT_FALSE(n.agent);
    // The nested record may be positional too: `["i"]` stops after `id`, so `flag` comes from its
    // default, false.
    auto p = json::read<Sample>(R"(["a",1,"n","u",-3,7,["t"],[["i"]],2.5])").value();
    EXPECT_EQ(p.note, "n");
    EXPECT_EQ(p.inners, (std::vector<Inner>{{"i", false}}));
    auto e = json::read<Sample>(R"({"name":"\u00e9\ud83d\ude00\n","port":1})").value();
    EXPECT_EQ(e.name, "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonRecord, WritersKeepOrderAndLayout) {
    // The name mixes a quote, a backslash, a control character and a two-byte UTF-8 character. The
    // first three must be escaped on output, while the last passes through as raw bytes.
    Sample s{"a\"\\\x01\xC3\xA9", 8080, std::nullopt, "ua", -5, 100, {}, {{"x", true}, {"y", false}}, 0.1};
    EXPECT_EQ(json::write_compact(s),
              "{\"name\":\"a\\\"\\\\\\u0001\xC3\xA9\",\"port\":8080,\"note\":null,\"agent\":\"ua\",\"delta\":-5,"
              "\"pct\":100,\"tags\":[],\"inners\":[{\"id\":\"x\",\"flag\":true},{\"id\":\"y\",\"flag\":false}],"
              "\"ratio\":0.1}");
    // Pretty output indents by two spaces per level, yet an empty array stays on one line as `[]`.
    std::string pretty = json::write_pretty(s);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"name\": \"a\\\"\\\\\\u0001\xC3\xA9\",\n"
              "  \"port\": 8080,\n"
              "  \"note\": null,\n"
              "  \"agent\": \"ua\",\n"
              "  \"delta\": -5,\n"
              "  \"pct\": 100,\n"
              "  \"tags\": [],\n"
              "  \"inners\": [\n"
              "    {\n"
              "      \"id\": \"x\",\n"
              "      \"flag\": true\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"y\",\n"
              "      \"flag\": false\n"
              "    }\n"
              "  ],\n"
              "  \"ratio\": 0.1\n"
              "}");
    // Round trip: reading the pretty text and writing it again gives the same text.
    auto back = json::read<Sample>(pretty);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Equality also covers the double: 0.1 must be written with enough digits to read back as the
    // same value.
    EXPECT_EQ(*back, s);
    EXPECT_EQ(json::write_pretty(*back), pretty);
}

// A parsed value no longer knows its place in the text, so the message is the same as for text but
// without the line and column. Unknown keys are skipped here as well.
TEST(JsonRecord, ReadFromParsedValueHasNoPosition) {
    auto v = nlohmann::json::parse(R"({"name":"a","port":1,"x":{"y":1}})");
    EXPECT_TRUE(json::read_value<Sample>(v).has_value());
    auto bad = json::read_value<Sample>(nlohmann::json::parse(R"({"port":1})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "missing field `name`");
}

// Indexes start at 0, so the second field, `port`, gives 1. Lookup respects case, just as reading
// does.
TEST(JsonRecord, FieldIndexIsExact) {
    EXPECT_EQ(json::field_index<Sample>("port"), 1u);
    EXPECT_FALSE(json::field_index<Sample>("Port"));
    EXPECT_EQ(json::field_count<Sample>(), 9u);
}

// The 200 nested arrays sit under an unknown key, so this shows that the depth limit also holds
// for values that are skipped and not stored.
TEST(JsonRecord, DeepNestingInSkippedValueIsRefused) {
    std::string deep = R"({"name":"a","port":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = json::read<Sample>(deep);
    ASSERT_FALSE(r.has_value());
    // Only part of the message is matched, which leaves the exact depth and column of the refusal
    // open.
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
