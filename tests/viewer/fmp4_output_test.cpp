/*
 * Checks the byte layout of an fMP4 segment and the name rewriting that goes with it. A segment is
 * a fixed 44-byte prefix followed by the unchanged transport stream, and only the media data
 * length in the prefix varies. The last test hands a built file to ffprobe to confirm that a real
 * reader recognises the container.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "harness/media.hpp"
#include "viewer/fmp4_output.hpp"

namespace pelorin::viewer {
namespace {

TEST(Fmp4Segment, OnePacketLayoutExactly) {
    std::vector<std::uint8_t> ts(188, 0xAB);
    ts[0] = 0x47;
    auto body = build_fmp4_segment(ts);
    // 44 header bytes + 188 payload bytes = 232. The length stored for mdat is 188 + 8 = 196,
    // which is 0xC4.
    ASSERT_EQ(body.size(), 232u);
    const std::vector<std::uint8_t> head = {
        0x00, 0x00, 0x00, 0x24, 'm',  'o',  'o',  'v',  0x00, 0x00, 0x00, 0x1C, 'm',  'v',  'h',
        'd',  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x00,
        0x03, 0xE8, 0,    0,    0,    0,    0x00, 0x00, 0x00, 0xC4, 'm',  'd',  'a',  't'};
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.begin() + 44), head);
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin() + 44, body.end()), ts);
    EXPECT_GE(body.capacity(), 188u + 1024u);
}

TEST(Fmp4Segment, EmptyAndLargeSizes) {
    auto empty = build_fmp4_segment({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty[39], 8);
    // The argument is the payload size without the box header. Adding 8 gives 0x01020308, so bytes
    // 36 to 39 read 1, 2, 3, 8, highest byte first.
    auto h = fmp4_header(0x01020300);
    EXPECT_EQ((std::vector<std::uint8_t>{h[36], h[37], h[38], h[39]}), (std::vector<std::uint8_t>{1, 2, 3, 8}));
}

TEST(Fmp4Segment, NameRewrites) {
    EXPECT_EQ(fmp4_cache_key("ch1/seg_1042.fmp4"), "ch1/seg_1042.ts");
    // Each occurrence is replaced, not just the final extension.
    EXPECT_EQ(fmp4_cache_key("ch1/a.fmp4.fmp4"), "ch1/a.ts.ts");
    EXPECT_EQ(replace_all("ch1/s41.ts", ".ts", ".fmp4"), "ch1/s41.fmp4");
    // An empty search text would match at every position, so it must return the input as it is.
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

// The box layout is fixed (a movie box without tracks before the media data);
// the MP4 reader of ffprobe must still accept the file as MP4 rather than fail.
TEST(Fmp4Segment, FfprobeReadsBoxes) {
    auto ts_path = test::make_media({.duration_seconds = 2.0});
    std::ifstream in(ts_path, std::ios::binary);
    std::vector<std::uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that failed to open would read as an empty vector, so this stops the test before it
    // probes a bare header.
    ASSERT_GT(ts.size(), 188u * 10);
    auto body = build_fmp4_segment(ts);
    auto out = std::filesystem::temp_directory_path() / ("pelorin-fmp4-" + std::to_string(::getpid()) + ".mp4");
    {
        // The inner scope closes the stream and flushes it before ffprobe opens the file.
        std::ofstream o(out, std::ios::binary);
        o.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    nlohmann::json probe;
    ASSERT_NO_THROW(probe = test::ffprobe(out.string()));
    std::filesystem::remove(out);
    // ffprobe reports a comma-separated list of names for this family of formats, hence a search
    // instead of an equality check.
    EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos) << probe.dump();
}

}  // namespace
}  // namespace pelorin::viewer
