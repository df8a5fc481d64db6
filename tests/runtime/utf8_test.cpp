#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/json_record.hpp"

using namespace pelorin::runtime;

namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, IllFormedPartsBecomeOneReplacementEach) {
    struct {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"", "", true},
        {"VLC/3.0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", "VLC/3.0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", true},
        {"a\xFF" "b", std::string("a") + R + "b", false},
        {"\xC0\xAF", std::string(R) + R, false},                  // overlong: two bytes, two replacements
        {"\xE0\x80\xAF", std::string(R) + R + R, false},          // overlong three-byte form
        {"\xED\xA0\x80", std::string(R) + R + R, false},          // a surrogate
        {"\xF4\x90\x80\x80", std::string(R) + R + R + R, false},  // past U+10FFFF
        {"\xE2\x82", R, false},                                   // cut short at the end: one
        {"\xE2\x82x", std::string(R) + "x", false},               // cut short before ASCII: one
        {"\xF0\x9F\x8E", R, false},
        {"\x80\x80", std::string(R) + R, false},                  // lone continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    }
}

TEST(Utf8, LossyJsonStringsAreAlwaysValidText) {
    std::string out;
    json::append_escaped_lossy(out, "Player\xFF\"/1.0\n");
    EXPECT_EQ(out, std::string("\"Player") + R + "\\\"/1.0\\n\"");
    json::Writer w(false);
    w.begin_object();
    w.key_lossy("dev\xFE");
    w.string_lossy("ok");
    w.end_object();
    EXPECT_EQ(w.take(), std::string("{\"dev") + R + "\":\"ok\"}");
}

// Every JSON text goes through the one writer, whichever call writes it: plain keys
// and strings, records and whole nlohmann values are valid UTF-8 whatever bytes they hold.
TEST(Utf8, EveryJsonTextTheWriterMakesIsValid) {
    const std::string bad = "t\xFFk\xC3";
    const std::string mended = std::string("t") + R + "k" + R;
    std::string out;
    json::append_escaped(out, bad);
    EXPECT_EQ(out, "\"" + mended + "\"");
    json::Writer w(true);
    w.begin_object();
    w.key(bad);
    w.string(bad);
    w.end_object();
    EXPECT_TRUE(is_valid_utf8(w.text())) << w.text();
    EXPECT_EQ(w.take(), "{\n  \"" + mended + "\": \"" + mended + "\"\n}");
    nlohmann::json value = {{"k", {bad, 1}}};
    value[bad] = nullptr;
    const std::string doc = json::write_compact(value);
    EXPECT_TRUE(is_valid_utf8(doc)) << doc;
    EXPECT_FALSE(nlohmann::json::parse(doc, nullptr, false).is_discarded()) << doc;
    EXPECT_NE(doc.find("\"" + mended + "\":null"), std::string::npos) << doc;
}

}  // namespace
