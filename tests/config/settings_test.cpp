/*
 * Checks three separate steps: reading JSON text into Settings, writing Settings back as text, and
 * validating the values. The reader enforces only shape, types and integer widths, so admin_port 0
 * or disk_limit 255 reads without error and is left for validate_settings to refuse. Most tests
 * start from the smallest accepted object and change one thing, with two tables of cases driving
 * the reader and the validator. The declaration order of the fields is part of the contract: it
 * decides which missing key is reported, what each place in the array form means and how the
 * output is laid out.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pelorin::config;
using nlohmann::ordered_json;

namespace {

// The thirteen required keys with valid values.
ordered_json required_only() {
    return ordered_json{{"address", "stream.example.com"}, {"admin_path", "admin"},     {"admin_port", 8081},
                        {"stream_port", 8080},             {"stream_port_ssl", 8443},   {"log_rotation_days", 7},
                        {"log_rotation_stats", 30},        {"admin_username", "admin"}, {"admin_password", "secret"},
                        {"token_api_url", "http://127.0.0.1/token"},
                        {"allow_no_token", false},         {"disk_limit", 90},          {"archive_path", {"/srv/a"}}};
}

// Goes through dumped text, so the reader sees each value as JSON spells it and 5.0 stays distinct
// from 5. No value rules are applied here: clean_task_time -5 comes back as a success.
std::expected<Settings, std::string> read(const ordered_json& j) { return deserialize_settings(j.dump()); }

TEST(SettingsReader, RequiredOnlyTakesEveryDefault) {
    auto s = read(required_only());
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->user_agent, "hls-stream-server");
    EXPECT_EQ(s->log_level, "info");
    // Unlike user_agent, which falls back to a text, admin_token and api_notifications_url have no
    // default and stay unset when their key is missing.
    EXPECT_FALSE(s->admin_token);
    EXPECT_FALSE(s->restrict_ip);
    EXPECT_TRUE(s->allowed_ips.empty());
    EXPECT_EQ(s->token_validation_time, 30u);
    EXPECT_EQ(s->max_sessions_per_token, 1u);
    EXPECT_EQ(s->on_request_timeout, 60u);
    EXPECT_FALSE(s->api_notifications_enabled);
    EXPECT_FALSE(s->api_notifications_url);
    EXPECT_EQ(s->api_notification_types, std::vector<std::string>{"all"});
    EXPECT_EQ(s->window_size, 5u);
    EXPECT_EQ(s->buffer_delay_size, 10u);
    EXPECT_EQ(s->buffer_size, 30u);
    // This field is signed, unlike the other sizes and intervals compared with a u suffix here, so
    // the reader also accepts negative values for it.
    EXPECT_EQ(s->clean_task_time, 20);
    EXPECT_FALSE(s->cluster_enabled);
    EXPECT_EQ(s->cluster_id, "cluster_01");
    EXPECT_EQ(s->node_id, "cluster_01");
    EXPECT_EQ(s->cluster_domain, "localhost");
    EXPECT_EQ(s->cluster_master_id, "master");
    EXPECT_TRUE(s->cluster_servers.empty());
    EXPECT_EQ(s->load_report_interval, 60u);
    EXPECT_FALSE(s->cluster_enabled_master);
    EXPECT_EQ(s->cluster_mode, "load_balancing");
    EXPECT_TRUE(s->cluster_channels_sync_enabled);
    EXPECT_EQ(s->cluster_channels_sync_interval, 30u);
    EXPECT_FALSE(s->letsencrypt_status);
    EXPECT_EQ(s->letsencrypt_domain, "");
    EXPECT_EQ(s->letsencrypt_email, "");
    EXPECT_TRUE(s->letsencrypt_staging);
}

// One row of the reader table. The edit is applied to a fresh copy of the required keys, so rows
// cannot affect each other.
struct ReaderCase {
    const char* label;
    std::function<void(ordered_json&)> edit;
    std::string error_prefix;  // empty: must read
};

// Integer limits follow the field's width: 65535 fits admin_port and 65536 does not, 255 fits
// disk_limit and 256 does not. A key with a default may be left out, but that does not make null
// acceptable: log_level and allowed_ips refuse it, while the optional user_agent, admin_token and
// api_notifications_url take it as unset. Unknown keys are skipped together with whatever is
// nested in them.
TEST(SettingsReader, Rules) {
    // The positional rows call ordered_json::array explicitly because nlohmann turns a braced list
    // of pairs that start with a string into an object. A server given as an array may drop its
    // third element, which has a default, but not its second, and a fourth is refused.
    const std::vector<ReaderCase> cases = {
        {"empty object names address", [](ordered_json& j) { j = ordered_json::object(); }, "missing field `address`"},
        {"first missing in declaration order",
         [](ordered_json& j) {
             // Both keys are gone, and admin_port is the one reported because it is declared
             // before archive_path; the order of the erase calls plays no part.
             j.erase("archive_path");
             j.erase("admin_port");
         },
         "missing field `admin_port`"},
        {"admin_port 65535", [](ordered_json& j) { j["admin_port"] = 65535; }, ""},
        {"admin_port 65536", [](ordered_json& j) { j["admin_port"] = 65536; },
         "invalid value: integer `65536`, expected u16"},
        {"admin_port 0 reads", [](ordered_json& j) { j["admin_port"] = 0; }, ""},
        {"disk_limit 255 reads", [](ordered_json& j) { j["disk_limit"] = 255; }, ""},
        {"disk_limit 256", [](ordered_json& j) { j["disk_limit"] = 256; }, "invalid value: integer `256`, expected u8"},
        {"clean_task_time -5 reads", [](ordered_json& j) { j["clean_task_time"] = -5; }, ""},
        {"window_size -1", [](ordered_json& j) { j["window_size"] = -1; }, "invalid value: integer `-1`, expected u64"},
        {"window_size 5.0", [](ordered_json& j) { j["window_size"] = 5.0; }, "invalid type: floating point `5.0`"},
        {"window_size string", [](ordered_json& j) { j["window_size"] = "5"; }, "invalid type: string \"5\""},
        {"log_rotation_days u32 max", [](ordered_json& j) { j["log_rotation_days"] = 4294967295u; }, ""},
        {"log_rotation_days beyond u32", [](ordered_json& j) { j["log_rotation_days"] = 4294967296u; },
         "invalid value: integer `4294967296`, expected u32"},
        {"allowed_ips null", [](ordered_json& j) { j["allowed_ips"] = nullptr; },
         "invalid type: null, expected a sequence"},
        {"log_level null", [](ordered_json& j) { j["log_level"] = nullptr; }, "invalid type: null, expected a string"},
        {"user_agent null", [](ordered_json& j) { j["user_agent"] = nullptr; }, ""},
        {"admin_token null", [](ordered_json& j) { j["admin_token"] = nullptr; }, ""},
        {"api_notifications_url null", [](ordered_json& j) { j["api_notifications_url"] = nullptr; }, ""},
        {"unknown nested key", [](ordered_json& j) { j["extra"] = {{"a", {1, 2, {{"b", nullptr}}}}}; }, ""},
        {"other letter case is unknown",
         [](ordered_json& j) {
             // The misspelt key is skipped like other unknown keys, so the required one still
             // counts as missing.
             j.erase("address");
             j["Address"] = "x.y";
         },
         "missing field `address`"},
        {"slave without cluster_enabled_slave",
         [](ordered_json& j) { j["cluster_servers"] = {{{"id", "n1"}, {"address", "n1.example.com"}}}; }, ""},
        {"slave without id", [](ordered_json& j) { j["cluster_servers"] = {{{"address", "n1.example.com"}}}; },
         "missing field `id`"},
        {"slave positional", [](ordered_json& j) { j["cluster_servers"] = ordered_json::array({ordered_json::array({"n1", "n1.example.com"})}); }, ""},
        {"slave positional too short", [](ordered_json& j) { j["cluster_servers"] = ordered_json::array({ordered_json::array({"n1"})}); },
         "invalid length 1, expected struct SlaveServer with 3 elements"},
        {"slave positional too long", [](ordered_json& j) { j["cluster_servers"] = ordered_json::array({ordered_json::array({"n1", "a.b", true, 1})}); },
         "trailing characters"},
        {"slave of wrong type", [](ordered_json& j) { j["cluster_servers"] = {5}; },
         "invalid type: integer `5`, expected struct SlaveServer"},
        {"top level array of wrong shape", [](ordered_json& j) { j = ordered_json::array({"a"}); },
         "invalid length 1, expected struct Settings with 43 elements"},
        {"top level string", [](ordered_json& j) { j = "x"; }, "invalid type: string \"x\", expected struct Settings"},
    };
    for (const auto& c : cases) {
        auto j = required_only();
        c.edit(j);
        auto r = read(j);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
        } else {
            // ASSERT rather than EXPECT, because error() may not be called on a result that holds
            // a value; a failure here also ends the remaining rows.
            ASSERT_FALSE(r.has_value()) << c.label;
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.label << ": " << r.error();
            // Errors must carry a position, but the row does not fix its numbers because they
            // shift with the edited text.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.label;
        }
    }
}

TEST(SettingsReader, TextLevelRules) {
    std::string base = required_only().dump();
    std::string dup = base;
    // A JSON object in memory cannot hold a key twice, so the second admin_path is spliced into
    // the text right after the opening brace. The reader must refuse the repeat even though both
    // values are equal.
    dup.insert(1, R"("admin_path":"admin",)");
    auto r = deserialize_settings(dup);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("duplicate field `admin_path`")) << r.error();

    // A UTF-8 byte order mark is not JSON whitespace and is refused, while blanks, tabs and line
    // ends around the object are accepted.
    EXPECT_FALSE(deserialize_settings("\xEF\xBB\xBF" + base));
    EXPECT_TRUE(deserialize_settings(" \t\r\n" + base + "\n\n"));
    auto trailing = deserialize_settings(base + " x");
    ASSERT_FALSE(trailing);
    EXPECT_TRUE(trailing.error().starts_with("trailing characters")) << trailing.error();
    auto broken = deserialize_settings("{\"address\": }");
    ASSERT_FALSE(broken);
    // Columns count from 1: the brace is 1, the quoted key takes 2 to 10, the colon is 11, the
    // space 12, and the closing brace found in place of a value is 13.
    EXPECT_EQ(broken.error(), "expected value at line 1 column 13");
    // Both spellings equal 5, yet a fraction or an exponent makes a number floating point, which
    // an integer field refuses. They are spliced in as text because dumping a parsed number would
    // not keep the exponent form.
    for (const char* num : {"5e0", "5.0"}) {
        std::string t = base;
        t.insert(1, std::string("\"window_size\":") + num + ",");
        EXPECT_FALSE(deserialize_settings(t)) << num;
    }
}

TEST(SettingsReader, PositionalForm) {
    auto s = read(required_only()).value();
    // Adds one server so that the array form is also tested with an object nested inside it.
    s.cluster_servers = {{"a", "a.example.com", true}};
    auto all = ordered_json::parse(serialize_settings_compact(s));
    ordered_json arr = ordered_json::array();
    // Dropping the keys works only because the writer emits the fields in declaration order and
    // leaves none out, not even unset ones. The size check below guards that.
    for (auto& [k, v] : all.items()) arr.push_back(v);
    ASSERT_EQ(arr.size(), 43u);
    auto back = read(arr);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);

    arr.push_back(1);
    auto longer = read(arr);
    ASSERT_FALSE(longer);
    EXPECT_TRUE(longer.error().starts_with("trailing characters")) << longer.error();

    // Ends after admin_password: admin_token onwards take defaults until the
    // first required value, token_api_url (index 14).
    ordered_json shortened = ordered_json::array();
    std::size_t i = 0;
    for (auto& [k, v] : all.items()) {
        // Stops after 11 values, indices 0 to 10. Indices 11 to 13 are filled from defaults and
        // index 14 is required, so the error speaks of length 14 although the array holds 11.
        if (i++ == 11) break;
        shortened.push_back(v);
    }
    auto early = read(shortened);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with("invalid length 14, expected struct Settings with 43 elements"))
        << early.error();
}

TEST(SettingsWriter, NullsDefaultsAndLayout) {
    auto j = required_only();
    // Null and missing differ for this key: null leaves it unset and is written back as null,
    // while a missing key gets the default text, as missing_ua shows below.
    j["user_agent"] = nullptr;
    // Unknown keys are dropped on reading, so a file that is read and written again loses them.
    j["extra"] = {{"nested", true}};
    auto s = read(j).value();
    EXPECT_FALSE(s.user_agent);
    std::string pretty = serialize_settings(s);
    EXPECT_NE(pretty.find("\n  \"user_agent\": null,\n"), std::string::npos);
    EXPECT_EQ(pretty.find("extra"), std::string::npos);
    EXPECT_NE(pretty.find("\n  \"cluster_servers\": [],\n"), std::string::npos);
    EXPECT_TRUE(pretty.starts_with("{\n  \"address\": \"stream.example.com\",\n  \"admin_path\": \"admin\",\n"));
    EXPECT_TRUE(pretty.ends_with("\n  \"letsencrypt_staging\": true\n}"));
    // The count stays at 43 although some fields are unset: the writer puts null for those and
    // does not omit the key.
    EXPECT_EQ(ordered_json::parse(pretty).size(), 43u);

    auto missing_ua = read(required_only()).value();
    EXPECT_NE(serialize_settings(missing_ua).find("\"user_agent\": \"hls-stream-server\""), std::string::npos);

    s.cluster_servers = {{"m", "m.example.com", false}, {"n", "n.example.com", true}};
    pretty = serialize_settings(s);
    EXPECT_NE(pretty.find("  \"cluster_servers\": [\n"
                          "    {\n"
                          "      \"id\": \"m\",\n"
                          "      \"address\": \"m.example.com\",\n"
                          "      \"cluster_enabled_slave\": false\n"
                          "    },\n"
                          "    {\n"
                          "      \"id\": \"n\",\n"
                          "      \"address\": \"n.example.com\",\n"
                          "      \"cluster_enabled_slave\": true\n"
                          "    }\n"
                          "  ],\n"),
              std::string::npos)
        << pretty;
    // Reading the pretty text and writing it again gives the same text.
    auto again = deserialize_settings(pretty);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Comparing text with text catches changes in order, spacing or defaults that comparing the
    // two structs would miss.
    EXPECT_EQ(serialize_settings(*again), pretty);
    // Compact: same tokens without whitespace.
    std::string compact = serialize_settings_compact(s);
    // Searching the whole text for blanks is valid only while no value contains one; a default
    // with a space in it would fail here.
    EXPECT_EQ(compact.find_first_of("\n "), std::string::npos);
    EXPECT_EQ(ordered_json::parse(compact), ordered_json::parse(pretty));
}

TEST(SettingsWriter, EscapesControlCharactersOnly) {
    auto s = read(required_only()).value();
    s.admin_password = "a\"b\\c\x01\t\xC3\xA9";
    std::string c = serialize_settings_compact(s);
    EXPECT_NE(c.find(R"("admin_password":"a\"b\\c\u0001\té")"), std::string::npos) << c;
}

TEST(SettingsWriter, FieldHelpers) {
    // With false the writer adds no whitespace. Each helper writes its key along with the value,
    // so it has to be called inside an open object.
    pelorin::runtime::json::Writer w(false);
    w.begin_object();
    serialize_cluster_servers_field(w, {{"a", "a.b", false}});
    serialize_disk_limit_field(w, 90);
    w.end_object();
    EXPECT_EQ(w.text(), R"({"cluster_servers":[{"id":"a","address":"a.b","cluster_enabled_slave":false}],"disk_limit":90})");
}

// ---------------------------------------------------------------- validation

struct RuleCase {
    // The leading number is the rule's place in the order of checks; several rows may test one
    // rule.
    const char* label;
    std::function<void(Settings&)> edit;
    std::string message;  // empty: valid
};

// Starting point that breaks no rule, as the first row confirms. Notifications, Let's Encrypt and
// the master role are off in it, so a row for one of those groups must switch the group on first.
Settings valid() {
    auto s = read(required_only()).value();
    return s;
}

// Switches on rules 33 to 39 and supplies one acceptable server, since an empty list would already
// fail rule 35. The master flag alone is enough; cluster_enabled stays false.
void master(Settings& s) {
    s.cluster_enabled_master = true;
    s.cluster_servers = {{"master", "m.example.com", false}};
}

// The order shows wherever one value breaks two rules. An empty log_level is not in the list of
// levels either, but is reported as empty (9 before 10); buffer_size 0 is also below
// buffer_delay_size, but is reported as zero (27 before 28).
TEST(SettingsValidation, RulesInOrderFirstFailureWins) {
    // Levels are compared without regard to case but not trimmed, so INFO passes and a trailing
    // space fails.
    const std::string levels = R"(["trace", "debug", "info", "warn", "error"])";
    // Notification types, in contrast, must match exactly: All is refused although all is listed.
    const std::string types = R"(["all", "session_start", "session_close", "session_update"])";
    const std::string modes = R"(["load_balancing", "replication"])";
    // Enables notifications with an acceptable URL, so that a row can then break exactly one of
    // rules 18 to 21.
    auto notif = [](Settings& s) {
        s.api_notifications_enabled = true;
        s.api_notifications_url = "https://n.example.com/hook";
    };
    // The same for rules 22 to 24. The address a@b is enough because rule 24 accepts a text as
    // short as a lone @.
    auto le = [](Settings& s) {
        s.letsencrypt_status = true;
        s.letsencrypt_domain = "x.example.com";
        s.letsencrypt_email = "a@b";
    };
    // Rule 1 accepts a text with a dot or an IPv6 address: ::1 passes, but with a leading space it
    // is neither. Rule 37 is stricter for cluster servers and refuses ::1 and spaces. Blank means
    // more than ASCII, as the admin_path row uses the ideographic space U+3000. Limits are tested
    // on both sides: with buffer_delay_size at its default of 10, buffer_size 9 fails and 10
    // passes, and disk_limit 100 passes where 101 fails.
    const std::vector<RuleCase> cases = {
        {"valid", [](Settings&) {}, ""},
        {"1 blank address", [](Settings& s) { s.address = " \t"; }, "Invalid address (must be a valid domain or IP):  \t"},
        {"1 localhost", [](Settings& s) { s.address = "localhost"; },
         "Invalid address (must be a valid domain or IP): localhost"},
        {"1 dotted passes", [](Settings& s) { s.address = "10.0.0.1"; }, ""},
        {"1 any dot passes", [](Settings& s) { s.address = "a b."; }, ""},
        {"1 ipv6 loopback", [](Settings& s) { s.address = "::1"; }, ""},
        {"1 ipv6 with spaces", [](Settings& s) { s.address = " ::1"; },
         "Invalid address (must be a valid domain or IP):  ::1"},
        {"2 admin_path", [](Settings& s) { s.admin_path = "\xE3\x80\x80"; }, "admin_path cannot be empty"},
        {"2 before 3", [](Settings& s) {
             s.admin_path = "";
             s.admin_port = 0;
         }, "admin_path cannot be empty"},
        {"3", [](Settings& s) { s.admin_port = 0; }, "admin_port must be greater than 0"},
        {"4", [](Settings& s) { s.stream_port = 0; }, "stream_port must be greater than 0"},
        {"5", [](Settings& s) { s.stream_port = s.admin_port; }, "stream_port must differ from admin_port"},
        {"6", [](Settings& s) { s.stream_port_ssl = 0; }, "stream_port_ssl must be greater than 0"},
        {"7 admin", [](Settings& s) { s.stream_port_ssl = s.admin_port; },
         "stream_port_ssl must differ from admin_port and stream_port"},
        {"7 stream", [](Settings& s) { s.stream_port_ssl = s.stream_port; },
         "stream_port_ssl must differ from admin_port and stream_port"},
        {"8", [](Settings& s) { s.user_agent = " "; }, "user_agent cannot be empty if specified"},
        {"8 absent passes", [](Settings& s) { s.user_agent.reset(); }, ""},
        {"9", [](Settings& s) { s.log_level = ""; }, "log_level cannot be empty"},
        {"10", [](Settings& s) { s.log_level = "verbose"; }, "log_level must be one of " + levels + ", got: verbose"},
        {"10 upper case passes", [](Settings& s) { s.log_level = "INFO"; }, ""},
        {"10 trailing space", [](Settings& s) { s.log_level = "info "; },
         "log_level must be one of " + levels + ", got: info "},
        {"11", [](Settings& s) { s.admin_username = ""; }, "admin_username cannot be empty"},
        {"12", [](Settings& s) { s.admin_password = "  "; }, "admin_password cannot be empty"},
        {"13", [](Settings& s) { s.token_api_url = ""; }, "token_api_url cannot be empty"},
        {"14", [](Settings& s) { s.token_api_url = "HTTP://x"; },
         "token_api_url must start with http:// or https://: HTTP://x"},
        {"15", [](Settings& s) { s.token_validation_time = 0; }, "token_validation_time must be greater than 0"},
        {"16", [](Settings& s) { s.max_sessions_per_token = 0; }, "max_sessions_per_token must be greater than 0"},
        {"17", [](Settings& s) { s.on_request_timeout = 0; }, "on_request_timeout must be greater than 0"},
        {"18", [&](Settings& s) { notif(s); s.api_notifications_url.reset(); },
         "api_notifications_url must be specified when API notifications are enabled"},
        {"19", [&](Settings& s) { notif(s); s.api_notifications_url = " "; },
         "api_notifications_url cannot be empty when API notifications are enabled"},
        {"20", [&](Settings& s) { notif(s); s.api_notifications_url = "ftp://x"; },
         "api_notifications_url must start with http:// or https://: ftp://x"},
        {"21", [&](Settings& s) { notif(s); s.api_notification_types = {"session_start", "All"}; },
         "Invalid api_notification_type 'All', must be one of " + types},
        {"21 empty list passes", [&](Settings& s) { notif(s); s.api_notification_types = {}; }, ""},
        {"18-21 skipped when disabled", [](Settings& s) {
             // Either value would fail once notifications are enabled, the first under rule 20 and
             // the second under rule 21.
             s.api_notifications_url = "nope";
             s.api_notification_types = {"x"};
         }, ""},
        {"22", [&](Settings& s) { le(s); s.letsencrypt_domain = ""; },
         "letsencrypt_domain cannot be empty when Let's Encrypt is enabled"},
        {"23", [&](Settings& s) { le(s); s.letsencrypt_email = ""; },
         "letsencrypt_email cannot be empty when Let's Encrypt is enabled"},
        {"24", [&](Settings& s) { le(s); s.letsencrypt_email = "ab"; }, "letsencrypt_email must be a valid email address"},
        {"24 lone at passes", [&](Settings& s) { le(s); s.letsencrypt_email = "@"; }, ""},
        {"25", [](Settings& s) { s.window_size = 0; }, "window_size must be greater than 0"},
        {"26", [](Settings& s) { s.buffer_delay_size = 0; }, "buffer_delay_size must be greater than 0"},
        {"27", [](Settings& s) { s.buffer_size = 0; }, "buffer_size must be greater than 0"},
        {"28", [](Settings& s) { s.buffer_size = 9; }, "buffer_size must be greater than or equal to buffer_delay_size"},
        {"28 equal passes", [](Settings& s) { s.buffer_size = 10; }, ""},
        {"29 zero", [](Settings& s) { s.clean_task_time = 0; }, "clean_task_time must be greater than 0"},
        {"29 negative", [](Settings& s) { s.clean_task_time = -5; }, "clean_task_time must be greater than 0"},
        {"30 100 passes", [](Settings& s) { s.disk_limit = 100; }, ""},
        {"30", [](Settings& s) { s.disk_limit = 101; }, "disk_limit must be between 0 and 100"},
        {"31", [](Settings& s) { s.archive_path = {}; }, "archive_path cannot be empty"},
        {"32", [](Settings& s) { s.archive_path = {"/a", " "}; }, "archive_path entries cannot be empty"},
        {"33", [](Settings& s) { master(s); s.cluster_id = ""; }, "cluster_id cannot be empty when clustering is enabled"},
        {"34", [](Settings& s) { master(s); s.cluster_domain = " "; },
         "cluster_domain cannot be empty when clustering is enabled"},
        {"35", [](Settings& s) { master(s); s.cluster_servers = {}; },
         "cluster_servers cannot be empty when cluster_enabled_master is true"},
        {"36", [](Settings& s) { master(s); s.cluster_servers.push_back({" ", "b.example.com", false}); },
         "cluster_servers.id cannot be empty"},
        {"37 no dot", [](Settings& s) { master(s); s.cluster_servers.push_back({"b", "node-b", false}); },
         "Invalid domain in cluster_servers.address: node-b"},
        {"37 ipv6", [](Settings& s) { master(s); s.cluster_servers.push_back({"b", "::1", false}); },
         "Invalid domain in cluster_servers.address: ::1"},
        {"37 space", [](Settings& s) { master(s); s.cluster_servers.push_back({"b", "a b.c", false}); },
         "Invalid domain in cluster_servers.address: a b.c"},
        {"37 tab passes", [](Settings& s) { master(s); s.cluster_servers.push_back({"b", "a\tb.c", false}); }, ""},
        {"36/37 entry by entry", [](Settings& s) {
             // The first server has a bad address and the second an empty id. Reporting the
             // address shows that each server is checked in full before the next, not all ids
             // first.
             master(s);
             s.cluster_servers = {{"a", "bad", false}, {"", "b.example.com", false}};
         }, "Invalid domain in cluster_servers.address: bad"},
        {"38", [](Settings& s) { master(s); s.load_report_interval = 0; },
         "load_report_interval must be greater than 0 when clustering is enabled"},
        {"39", [](Settings& s) { master(s); s.cluster_mode = "mesh"; }, "cluster_mode must be one of " + modes + ", got: mesh"},
        {"39 upper case passes", [](Settings& s) { master(s); s.cluster_mode = "Replication"; }, ""},
        {"33-39 skipped without master", [](Settings& s) {
             // Four values that rules 33, 35, 38 and 39 would refuse pass here, because those
             // rules depend on cluster_enabled_master and not on cluster_enabled.
             s.cluster_enabled = true;
             s.cluster_id = " ";
             s.cluster_servers = {};
             s.load_report_interval = 0;
             s.cluster_mode = "x";
         }, ""},
    };
    for (const auto& c : cases) {
        Settings s = valid();
        c.edit(s);
        auto r = validate_settings(s);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.label;
            // Validation errors carry no position, so the whole message is compared, including the
            // offending value quoted as it was given.
            EXPECT_EQ(r.error(), c.message) << c.label;
        }
    }
}

}  // namespace
