/*
 * Checks how stream records are read from JSON and written back, how a configuration is validated,
 * and how track filters are parsed and formatted. The reading tests build record text with obj()
 * and compare the result or the start of the error; the writing tests compare whole output
 * strings, so a change in field order, null handling or wording shows up here. Several tests feed
 * written text back into the reader, which ties both directions together. The larger tests walk
 * tables in which an empty error text selects the branch that expects success. They share constant
 * text only, so their order does not matter.
 */
#include "config/stream_config.hpp"
#include "config/track_filter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pelorin::config;

namespace {

// The seven members a record cannot do without, kept without the surrounding braces so that obj()
// can append further members before closing the object.
const std::string kRequired =
    R"("name":"news","title":"News","source_urls":["hls://a/x.m3u8"],"active_source_index":0,"is_active":true,"status":"always_active","enable_archive":false)";

// The extra text must be one or more complete members without a leading comma. Nothing is merged:
// passing a second "name" yields an object with that key twice, which is how the duplicate cases
// are made.
std::string obj(const std::string& extra = "") { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

TEST(StreamConfigReader, RequiredOnlyAndWrittenBack) {
    auto list = parse_stream_configs("[" + obj() + "]");
    // GoogleTest evaluates the streamed text only when the check fails, so error() is read only
    // when there is an error to read.
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const auto& c = list->front();
    EXPECT_FALSE(c.archive_proxy_source);
    EXPECT_FALSE(c.transcode);
    EXPECT_FALSE(c.archive_duration_hours);
    EXPECT_FALSE(c.cluster_node);
    // A record without the whole transcode_settings section gets a default-constructed value, in
    // which preset is absent. This differs from an empty section "{}", which fills in "fast".
    EXPECT_EQ(c.transcode_settings, TranscodeSettings{});  // preset absent too
    // The exact string pins the field order and shows that absent optional values are written as
    // null instead of being left out. Switches missing from the input come back as false.
    EXPECT_EQ(serialize_stream_config(c),
              R"({"name":"news","title":"News","source_urls":["hls://a/x.m3u8"],"active_source_index":0,)"
              R"("is_active":true,"status":"always_active","enable_archive":false,"archive_proxy_source":false,)"
              R"("archive_duration_hours":null,"transcode":false,"transcode_settings":{"resolution":null,)"
              R"("video_codec":null,"video_bitrate":null,"frame_rate":null,"transcode_video_only":null,)"
              R"("audio_codec":null,"audio_bitrate":null,"transcode_audio_only":null,"audio_tracks":null,)"
              R"("preset":null,"gop_size":null,"custom_options":null},"cluster_node":null})");
}

// One row of the reader table. The error is compared as a prefix, so a row may stop before any
// text that follows the message, such as a position.
struct Case {
    const char* label;
    std::string text;       // one record
    std::string error;      // prefix; empty = reads
};

// Runs single records through the text reader. Missing fields are reported in declaration order: a
// record lacking both title and status names title. Unknown keys are skipped at any nesting depth,
// while a repeated known key is an error. Null is accepted for optional values but not for
// booleans, strings or the settings struct.
TEST(StreamConfigReader, Rules) {
    // Numeric rows sit on the type limits: 18446744073709551615 is the largest u64 and reads,
    // while 4294967296 is one more than a u32 holds and fails. A number written with a fraction or
    // exponent counts as floating point even when whole, so 1e0 is refused as `1.0`. In array form
    // a stream record needs its first seven elements and may stop there, so six fail with "invalid
    // length 6"; the settings array needs all 12 and a track all 4.
    const std::vector<Case> cases = {
        {"missing enable_archive",
         R"({"name":"n","title":"t","source_urls":[],"active_source_index":0,"is_active":true,"status":"x"})",
         "missing field `enable_archive`"},
        {"missing title and status names title",
         R"({"name":"n","source_urls":[],"active_source_index":0,"is_active":true,"enable_archive":true})",
         "missing field `title`"},
        {"Name is not name", R"({"Name":"n","title":"t"})", "missing field `name`"},
        {"null cluster_node", obj(R"("cluster_node":null,"archive_duration_hours":null)"), ""},
        {"null transcode", obj(R"("transcode":null)"), "invalid type: null, expected a boolean"},
        {"null archive_proxy_source", obj(R"("archive_proxy_source":null)"), "invalid type: null, expected a boolean"},
        {"null transcode_settings", obj(R"("transcode_settings":null)"),
         "invalid type: null, expected struct TranscodeSettings"},
        {"index -1", R"({"name":"n","title":"t","source_urls":[],"active_source_index":-1,"is_active":true,"status":"x","enable_archive":true})",
         "invalid value: integer `-1`, expected u64"},
        {"index max", R"({"name":"n","title":"t","source_urls":[],"active_source_index":18446744073709551615,"is_active":true,"status":"x","enable_archive":true})", ""},
        {"index 1.0", R"({"name":"n","title":"t","source_urls":[],"active_source_index":1.0,"is_active":true,"status":"x","enable_archive":true})",
         "invalid type: floating point `1.0`, expected u64"},
        {"index 1e0", R"({"name":"n","title":"t","source_urls":[],"active_source_index":1e0,"is_active":true,"status":"x","enable_archive":true})",
         "invalid type: floating point `1.0`, expected u64"},
        {"index string", R"({"name":"n","title":"t","source_urls":[],"active_source_index":"1","is_active":true,"status":"x","enable_archive":true})",
         "invalid type: string \"1\", expected u64"},
        {"hours beyond u32", obj(R"("archive_duration_hours":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"unknown keys", obj(R"("extra":{"a":[1,{"b":null}]},"more":"x")"), ""},
        {"duplicate", obj(R"("name":"other")"), "duplicate field `name`"},
        {"unknown status text", R"({"name":"n","title":"t","source_urls":[],"active_source_index":0,"is_active":true,"status":"sometimes","enable_archive":true})", ""},
        {"array form required only", R"(["n","t",[],0,true,"s",false])", ""},
        {"array form too short", R"(["n","t",[],0,true,"s"])", "invalid length 6, expected struct StreamConfig with 12 elements"},
        {"array form full", R"(["n","t",[],0,true,"s",false,true,5,true,{},"node"])", ""},
        {"array form too long", R"(["n","t",[],0,true,"s",false,true,5,true,{},"node",1])", "trailing characters"},
        {"transcode bitrate", obj(R"("transcode_settings":{"video_bitrate":2500})"), ""},
        {"transcode bitrate float", obj(R"("transcode_settings":{"video_bitrate":2500.0})"),
         "invalid type: floating point `2500.0`, expected u32"},
        {"transcode bitrate negative", obj(R"("transcode_settings":{"video_bitrate":-1})"), "invalid value: integer `-1`"},
        {"transcode bitrate big", obj(R"("transcode_settings":{"video_bitrate":4294967296})"), "invalid value"},
        {"transcode bitrate string", obj(R"("transcode_settings":{"video_bitrate":"2500"})"), "invalid type: string"},
        {"transcode unknown key", obj(R"("transcode_settings":{"x":{"y":1},"preset":"slow"})"), ""},
        {"transcode duplicate", obj(R"("transcode_settings":{"preset":"a","preset":"a"})"), "duplicate field `preset`"},
        {"transcode array of 11", obj(R"("transcode_settings":[null,null,null,null,null,null,null,null,null,null,null])"),
         "invalid length 11, expected struct TranscodeSettings with 12 elements"},
        {"transcode array of 12", obj(R"("transcode_settings":[null,null,null,null,null,null,null,null,[],"p",null,null])"), ""},
        {"track without bitrate", obj(R"("transcode_settings":{"audio_tracks":[{"source_index":0,"language":"en","codec":"aac"}]})"),
         "missing field `bitrate`"},
        {"track without language and bitrate", obj(R"("transcode_settings":{"audio_tracks":[{"source_index":0,"codec":"aac"}]})"),
         "missing field `language`"},
        {"track language null", obj(R"("transcode_settings":{"audio_tracks":[{"source_index":0,"language":null,"codec":"aac","bitrate":1}]})"),
         "invalid type: null, expected a string"},
        {"track extra keys", obj(R"("transcode_settings":{"audio_tracks":[{"source_index":0,"language":"en","codec":"aac","bitrate":1,"x":[]}]})"), ""},
        {"track array form", obj(R"("transcode_settings":{"audio_tracks":[[0,"en","aac",1]]})"), ""},
        {"track array form short", obj(R"("transcode_settings":{"audio_tracks":[[0,"en","aac"]]})"),
         "invalid length 3, expected struct AudioTrack with 4 elements"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_stream_config_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
        } else {
            // ASSERT leaves the test at the first input that reads unexpectedly, because the next
            // line calls error(), which a successful result does not have. The label identifies
            // the row.
            ASSERT_FALSE(r.has_value()) << c.label;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.label << ": " << r.error();
        }
    }
}

// Separates three states of preset: a missing key becomes "fast", an explicit null stays absent,
// and a string is taken as given. Code that treats missing and null alike would break the write
// and read round trip below.
TEST(StreamConfigReader, TranscodeDefaultsAndNulls) {
    auto empty = deserialize_transcode_settings(std::string_view("{}")).value();
    EXPECT_EQ(empty.preset, "fast");
    EXPECT_FALSE(empty.resolution);
    // The filled-in default becomes ordinary data: once read, "fast" is written out explicitly,
    // and the output no longer shows that the key was missing.
    auto written = pelorin::runtime::json::write_compact(empty);
    EXPECT_NE(written.find(R"("preset":"fast")"), std::string::npos);
    auto null_preset = deserialize_transcode_settings(std::string_view(R"({"preset":null})")).value();
    EXPECT_FALSE(null_preset.preset);
    // Absent preset is written as null and read back absent, not "fast".
    auto back = deserialize_transcode_settings(pelorin::runtime::json::write_compact(null_preset)).value();
    EXPECT_FALSE(back.preset);
    auto tracks = deserialize_transcode_settings(std::string_view(R"({"audio_tracks":[]})")).value();
    // An empty track list is a present value, distinct from null. It must survive reading and be
    // written as [] so that the two meanings do not merge.
    ASSERT_TRUE(tracks.audio_tracks);
    EXPECT_NE(pelorin::runtime::json::write_compact(tracks).find(R"("audio_tracks":[])"), std::string::npos);
}

// Covers the document around the records: the top level must be an array, whitespace around it is
// allowed, and any other trailing text is an error. Empty text is a parse failure and not an empty
// list, so a caller that wants a blank file to mean no streams has to handle that itself.
TEST(StreamConfigReader, FileLevelRules) {
    EXPECT_EQ(parse_stream_configs("[]").value().size(), 0u);
    EXPECT_EQ(parse_stream_configs(" \n[]\n").value().size(), 0u);
    auto empty = parse_stream_configs("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "EOF while parsing a value at line 1 column 0");
    EXPECT_FALSE(parse_stream_configs("   "));
    EXPECT_FALSE(parse_stream_configs("[] x"));
    EXPECT_FALSE(parse_stream_configs(obj()));
    // One bad record anywhere fails the whole file.
    EXPECT_FALSE(parse_stream_configs("[" + obj() + "," + obj(R"("transcode":1)") + "]"));
    // From a parsed body, the last of two equal keys wins.
    auto body = nlohmann::json::parse(obj(R"("title":"Second")"), nullptr, true);
    // The JSON library has already collapsed the two title keys into one by this point, so the
    // reader has no duplicate to report. The same text given to deserialize_stream_config_text
    // would fail with a duplicate field error.
    auto fromValue = deserialize_stream_config(body);
    ASSERT_TRUE(fromValue.has_value()) << fromValue.error();
    EXPECT_EQ(fromValue->title, "Second");
    // Ids count from 1 in the order the fields are written: name is 1, archive_proxy_source
    // follows the seven required fields as 8, and cluster_node closes the list as 12. Moving a
    // field therefore changes its id.
    EXPECT_EQ(stream_config_field_id("name"), 1);
    EXPECT_EQ(stream_config_field_id("archive_proxy_source"), 8);
    EXPECT_EQ(stream_config_field_id("cluster_node"), 12);
    // The lookup is case-sensitive and gives an empty result for an unknown name, in line with the
    // reader ignoring "Name" and then reporting name as missing.
    EXPECT_FALSE(stream_config_field_id("Name"));
}

// Pins the indented layout byte for byte: two spaces per level, one array element per line and no
// newline after the closing bracket. An empty list stays on one line as [].
TEST(StreamConfigWriter, PrettyFileLayout) {
    EXPECT_EQ(serialize_stream_configs({}), "[]");
    StreamConfig c;
    c.name = "news";
    c.title = "Nëws \"1\"";
    c.source_urls = {"hls://a", "tshttp://b"};
    c.status = "on_request";
    c.archive_duration_hours = 24;
    c.transcode_settings.audio_tracks = std::vector<AudioTrack>{{1, "en", "aac", 128}};
    std::string text = serialize_stream_configs({c});
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"name\": \"news\",\n"
              "    \"title\": \"Nëws \\\"1\\\"\",\n"
              "    \"source_urls\": [\n"
              "      \"hls://a\",\n"
              "      \"tshttp://b\"\n"
              "    ],\n"
              "    \"active_source_index\": 0,\n"
              "    \"is_active\": false,\n"
              "    \"status\": \"on_request\",\n"
              "    \"enable_archive\": false,\n"
              "    \"archive_proxy_source\": false,\n"
              "    \"archive_duration_hours\": 24,\n"
              "    \"transcode\": false,\n"
              "    \"transcode_settings\": {\n"
              "      \"resolution\": null,\n"
              "      \"video_codec\": null,\n"
              "      \"video_bitrate\": null,\n"
              "      \"frame_rate\": null,\n"
              "      \"transcode_video_only\": null,\n"
              "      \"audio_codec\": null,\n"
              "      \"audio_bitrate\": null,\n"
              "      \"transcode_audio_only\": null,\n"
              "      \"audio_tracks\": [\n"
              "        {\n"
              "          \"source_index\": 1,\n"
              "          \"language\": \"en\",\n"
              "          \"codec\": \"aac\",\n"
              "          \"bitrate\": 128\n"
              "        }\n"
              "      ],\n"
              "      \"preset\": null,\n"
              "      \"gop_size\": null,\n"
              "      \"custom_options\": null\n"
              "    },\n"
              "    \"cluster_node\": null\n"
              "  }\n"
              "]");
    auto back = parse_stream_configs(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Full equality also covers the null preset: the text holds "preset": null, and if the reader
    // turned that into "fast" the two records would differ.
    EXPECT_EQ(back->front(), c);
    // The compact list is exactly the compact records joined by commas inside brackets, with no
    // spaces added.
    EXPECT_EQ(serialize_stream_config_list({c, c}),
              "[" + serialize_stream_config(c) + "," + serialize_stream_config(c) + "]");
}

// Validation stops at the first broken rule, in the order name, presence of URLs, active index,
// URL prefixes. The first row breaks three of them, with an empty name, index 5 for one URL and a
// bad prefix, yet only the name is reported.
TEST(StreamConfigValidation, FirstBrokenRule) {
    const std::string name_msg =
        "Stream name must contain only letters (a-z, A-Z) and numbers (1-9) (_-), no spaces or special characters, "
        "and be between 2 and 15 characters long";
    auto url_msg = [](int i, const std::string& u) {
        return "Invalid source URL at index " + std::to_string(i) + ": '" + u +
               "'. Must start with 'hls://' 'hlss://' or 'tshttp://' 'tshttps://'";
    };
    struct V {
        std::string name;
        std::vector<std::string> urls;
        std::uint64_t index;
        std::string message;
    };
    const std::vector<V> cases = {
        {"", {"bad"}, 5, "Stream name cannot be empty"},
        {"a", {"hls://"}, 0, name_msg},
        {"ab", {"hls://"}, 0, ""},
        {"abcdefghijklmno", {"hls://"}, 0, ""},
        {"abcdefghijklmnop", {"hls://"}, 0, name_msg},
        {"A-z_09", {"hls://x"}, 0, ""},
        {"a b", {"hls://x"}, 0, name_msg},
        {"caf\xC3\xA9", {"hls://x"}, 0, name_msg},
        {"news\n", {"hls://x"}, 0, name_msg},
        {"news", {}, 3, "Source URLs cannot be empty"},
        {"news", {"bad", "worse"}, 2, "Active source index 2 is out of bounds for 2 URLs"},
        {"news", {"hls://a", "http://b"}, 0, url_msg(1, "http://b")},
        {"news", {"dash://a"}, 0, url_msg(0, "dash://a")},
        {"news", {"dashs://a"}, 0, url_msg(0, "dashs://a")},
        {"news", {"HLS://a"}, 0, url_msg(0, "HLS://a")},
        {"news", {""}, 0, url_msg(0, "")},
        {"news", {"tshttps://a", "hlss://b", "tshttp://c"}, 2, ""},
    };
    for (const auto& c : cases) {
        StreamConfig s;
        s.name = c.name;
        s.source_urls = c.urls;
        // Fields not set here keep their defaults, so the accepted rows also show that those
        // defaults pass validation.
        s.active_source_index = c.index;
        auto r = validate_stream_config(s);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.message) << c.name;
        }
    }
}

// A filter is a run of letter and number pairs, v for video and a for audio, with no separators.
// Parsing keeps the overall order as well as one list for each kind.
TEST(TrackFilter, ParseAndFormat) {
    using K = TrackRef;
    struct T {
        std::string text;
        std::string error;
        std::vector<TrackRef> order;
        std::string formatted;
    };
    // Repeated tracks are kept, not merged. The letter must be followed by digits, so "va1" fails
    // on the video number with nothing to quote. 4294967295 is the largest number accepted; one
    // more fails. Leading zeros are dropped on output, so a007 becomes a7. A stray multi-byte
    // character is reported whole, not as its first byte.
    const std::vector<T> cases = {
        {"v1a2a1", "", {K::video(1), K::audio(2), K::audio(1)}, "v1a2a1"},
        {"v1v1", "", {K::video(1), K::video(1)}, "v1v1"},
        {"", "", {}, ""},
        {"v", "Invalid video track number: ", {}, ""},
        {"va1", "Invalid video track number: ", {}, ""},
        {"v1a", "Invalid audio track number: ", {}, ""},
        {"v1,a2", "Invalid character in filter: ,", {}, ""},
        {"V1", "Invalid character in filter: V", {}, ""},
        {"1v", "Invalid character in filter: 1", {}, ""},
        {"v1 ", "Invalid character in filter:  ", {}, ""},
        {"v1\xC3\xA9", "Invalid character in filter: \xC3\xA9", {}, ""},
        {"v4294967295", "", {K::video(4294967295u)}, "v4294967295"},
        {"v4294967296", "Invalid video track number: 4294967296", {}, ""},
        {"a007", "", {K::audio(7)}, "a7"},
        {"v0", "", {K::video(0)}, "v0"},
    };
    for (const auto& c : cases) {
        auto r = parse_track_filter(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        EXPECT_EQ(r->original_order, c.order) << c.text;
        // Derives the expected lists for both kinds from the order: v1a2a1 gives video {1} and
        // audio {2, 1}, so the audio tracks keep the order of the text and are not sorted.
        std::vector<std::uint32_t> v, a;
        for (auto& t : c.order) (t.kind == TrackRef::Kind::video ? v : a).push_back(t.number);
        EXPECT_EQ(r->video_tracks, v) << c.text;
        EXPECT_EQ(r->audio_tracks, a) << c.text;
        EXPECT_EQ(format_track_filter(r->original_order), c.formatted) << c.text;
        // Parsing the formatted text must give an equal filter, even where the text itself
        // changed, as with a007 and a7.
        EXPECT_EQ(parse_track_filter(format_track_filter(r->original_order)).value(), *r) << c.text;
    }
}

}  // namespace
