/*
 * Builds MPEG transport stream bytes by hand and checks what the analysis reads from them: the PID
 * of the PMT and the streams sorted into video, audio and other. The builders nest: a table body
 * goes into a section, the section behind a pointer_field, and that into 188-byte packets, which
 * are joined into a segment. A table of such segments goes through analyze_ts_segment(), while
 * other tests call the packet and section parsers directly to see their error texts. Segments made
 * by ffmpeg come last and show that the builders and the parser do not merely agree with each
 * other.
 */
#include "media/ts_analysis.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "media/media_fixtures.hpp"

namespace pelorin::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::LogCapture;
using test::TempDir;

// The defaults give a plain payload packet that starts a section: afc 1 means payload only, 2
// adaptation field only, 3 both.
struct PacketOpts {
    bool pusi = true;
    std::uint8_t afc = 1;
    std::uint8_t adaptation_length = 0;  // used with afc 2 and 3
    std::uint8_t sync = 0x47;
    bool transport_error = false;
};

// One 188-byte packet; the payload is padded with 0xFF stuffing.
Bytes packet(std::uint16_t pid, const Bytes& payload, PacketOpts o = {}) {
    Bytes p(kTsPacketSize, 0xFF);
    p[0] = o.sync;
    // The PID has 13 bits, five here and eight in the next byte: 0x1000 with pusi set gives 0x50,
    // 0x00.
    p[1] = static_cast<std::uint8_t>((o.transport_error ? 0x80 : 0) | (o.pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = static_cast<std::uint8_t>((o.afc << 4) | 0);
    std::size_t at = 4;
    if (o.afc == 2 || o.afc == 3) {
        p[4] = o.adaptation_length;
        if (o.adaptation_length > 0) p[5] = 0x00;  // adaptation flags
        // Four header bytes, the length byte, then the field itself. Length 183 gives 188, the end
        // of the packet; 255 gives 260, and the loop below then writes nothing.
        at = 5 + o.adaptation_length;
    }
    // What does not fit is dropped silently, so a longer section must go through
    // section_packets().
    for (std::size_t i = 0; i < payload.size() && at + i < kTsPacketSize; ++i) p[at + i] = payload[i];
    return p;
}

// An override changes only the length written in the header, not the bytes that follow, which
// gives sections whose stated length is untrue. -1 means compute it.
Bytes psi_section(std::uint8_t table_id, std::uint16_t id_ext, const Bytes& body, int section_length_override = -1,
                  bool current = true) {
    // header (3) + id_ext(2) + version/cni(1) + section numbers(2) + body + CRC(4)
    const int section_length = section_length_override >= 0 ? section_length_override
                                                            : static_cast<int>(5 + body.size() + 4);
    // section_length counts from the byte after itself and includes the CRC: a PAT with one
    // program has 5 + 4 + 4 = 13. Its upper four bits share a byte with the syntax indicator, the
    // top bit of 0xB0.
    Bytes s{table_id, static_cast<std::uint8_t>(0xB0 | ((section_length >> 8) & 0x0F)),
            static_cast<std::uint8_t>(section_length & 0xFF),
            static_cast<std::uint8_t>(id_ext >> 8),
            static_cast<std::uint8_t>(id_ext & 0xFF),
            static_cast<std::uint8_t>(0xC0 | (current ? 1 : 0)),
            0x00,
            0x00};
    s.insert(s.end(), body.begin(), body.end());
    // A deliberately wrong CRC_32: it is not verified.
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return s;
}

// Four bytes per entry. Number 0 marks the network entry, whose PID is not that of a PMT. PIDs
// must stay within 13 bits, as the high byte is not masked.
Bytes pat_section(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs) {
    Bytes body;
    for (auto [number, pid] : programs) {
        body.push_back(static_cast<std::uint8_t>(number >> 8));
        body.push_back(static_cast<std::uint8_t>(number & 0xFF));
        body.push_back(static_cast<std::uint8_t>(0xE0 | (pid >> 8)));
        body.push_back(static_cast<std::uint8_t>(pid & 0xFF));
    }
    return psi_section(0x00, 1, body);
}

struct PmtStream {
    std::uint8_t type;
    std::uint16_t pid;
    std::uint16_t es_info_length = 0;
};

Bytes pmt_body(const std::vector<PmtStream>& streams, std::uint16_t program_info_length = 0) {
    Bytes body{0xE1, 0x00,  // PCR PID 0x100
               static_cast<std::uint8_t>(0xF0 | (program_info_length >> 8)),
               static_cast<std::uint8_t>(program_info_length & 0xFF)};
    body.insert(body.end(), program_info_length, 0x00);
    for (const auto& s : streams) {
        body.push_back(s.type);
        body.push_back(static_cast<std::uint8_t>(0xE0 | (s.pid >> 8)));
        body.push_back(static_cast<std::uint8_t>(s.pid & 0xFF));
        body.push_back(static_cast<std::uint8_t>(0xF0 | (s.es_info_length >> 8)));
        body.push_back(static_cast<std::uint8_t>(s.es_info_length & 0xFF));
        // This filler would be read as stream entries if the parser did not step over
        // es_info_length bytes.
        body.insert(body.end(), s.es_info_length, 0x0A);
    }
    return body;
}

Bytes pmt_section(const std::vector<PmtStream>& streams, std::uint16_t program_info_length = 0) {
    return psi_section(0x02, 1, pmt_body(streams, program_info_length));
}

Bytes with_pointer(const Bytes& section) {
    Bytes p{0x00};
    p.insert(p.end(), section.begin(), section.end());
    return p;
}

// A section spread over as many packets as it needs; only the first has payload_unit_start.
Bytes section_packets(std::uint16_t pid, const Bytes& section) {
    const Bytes payload = with_pointer(section);
    Bytes out;
    // 184 is the packet size less the four header bytes. A PMT of 60 streams is 316 bytes, 317
    // with the pointer, and so takes chunks of 184 and 133, the second filled up with 0xFF.
    for (std::size_t at = 0; at < payload.size(); at += 184) {
        Bytes chunk(payload.begin() + at, payload.begin() + std::min(payload.size(), at + 184));
        auto p = packet(pid, chunk, {.pusi = at == 0});
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint16_t> pids(const std::vector<TsStreamInfo>& v) {
    std::vector<std::uint16_t> out;
    for (const auto& s : v) out.push_back(s.pid);
    return out;
}

// Even entries are H.264 video, odd ones AAC audio, on PIDs from 0x200 up, so the expected lists
// can be built with the same i % 2 rule.
std::vector<PmtStream> many_streams(int n) {
    std::vector<PmtStream> out;
    for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint8_t>(i % 2 ? 0x0F : 0x1B), static_cast<std::uint16_t>(0x200 + i)});
    return out;
}

// One program whose PMT is on 0x1000, and below it a PMT with one video and one audio stream; the
// cases share both. Each fits in one packet, which the 187-byte case and the logged offsets depend
// on.
const Bytes kPat = section_packets(0, pat_section({{1, 0x1000}}));
const Bytes kPmtAv = section_packets(0x1000, pmt_section({{0x1B, 0x100}, {0x0F, 0x101}}));

// pmt_pid is what the PAT announced and may be set with all lists empty. expect_warnings is
// compared whole, so a case that leaves it out demands that nothing is warned of.
struct HandMadeCase {
    std::string name;
    Bytes data;
    std::optional<std::uint16_t> pmt_pid;
    std::vector<std::uint16_t> video, audio, other;
    std::vector<std::string> expect_warnings = {};
};

std::vector<HandMadeCase> hand_made_cases() {
    std::vector<HandMadeCase> cases;
    cases.push_back({"empty", {}, std::nullopt, {}, {}, {}});
    cases.push_back({"shorter than a packet", Bytes(kPat.begin(), kPat.begin() + 187), std::nullopt, {}, {}, {}});
    {
        // 400 bytes: two packets examined, the 24 trailing bytes ignored.
        Bytes data = concat({kPat, kPmtAv, Bytes(24, 0x47)});
        cases.push_back({"trailing partial packet", data, 0x1000, {0x100}, {0x101}, {}});
    }
    {
        // The middle packet has sync 0x46; were it read, its PMT would list a different stream.
        Bytes bad = section_packets(0x1000, pmt_section({{0x02, 0x300}}));
        bad[0] = 0x46;
        cases.push_back({"bad sync byte is skipped", concat({kPat, bad, kPmtAv}), 0x1000, {0x100}, {0x101}, {}});
    }
    {
        Bytes bad = packet(0x1000, with_pointer(pmt_section({{0x02, 0x300}})), {.transport_error = true});
        cases.push_back({"transport error packet is skipped", concat({kPat, bad, kPmtAv}), 0x1000, {0x100}, {0x101}, {}});
    }
    // A PMT follows on 0x1000, but with no program to announce it its packets are not collected.
    cases.push_back({"PAT with only a network entry", concat({section_packets(0, pat_section({{0, 0x10}})), kPmtAv}),
                     std::nullopt, {}, {}, {}});
    // The PMT on 0x1000 is present and 0x1001 has none, so taking the second program would leave
    // the lists empty.
    cases.push_back({"first program of the PAT wins",
                     concat({section_packets(0, pat_section({{1, 0x1000}, {2, 0x1001}})), kPmtAv}), 0x1000, {0x100},
                     {0x101}, {}});
    cases.push_back({"network entry before the program",
                     concat({section_packets(0, pat_section({{0, 0x10}, {5, 0x1000}})), kPmtAv}), 0x1000, {0x100},
                     {0x101}, {}});
    {
        // A later PAT moves the PMT: only what arrived for the new PID counts.
        Bytes pat2 = section_packets(0, pat_section({{1, 0x1001}}));
        Bytes pmt2 = section_packets(0x1001, pmt_section({{0x24, 0x150}, {0x81, 0x151}}));
        cases.push_back({"later PAT wins", concat({kPat, kPmtAv, pat2, pmt2}), 0x1001, {0x150}, {0x151}, {}});
        // The streams of the old PMT are dropped, not kept as a fallback, once the PAT has moved
        // on.
        cases.push_back({"later PAT without its PMT", concat({kPat, kPmtAv, pat2}), 0x1001, {}, {}, {}});
    }
    // The walk collects PMT packets only once a PAT has named their PID, so one that came earlier
    // is lost although the PID becomes known.
    cases.push_back({"PMT before the PAT is not collected", concat({kPmtAv, kPat}), 0x1000, {}, {}, {}});
    {
        // Without the start flag the first payload byte cannot be taken as a pointer_field, so
        // even this whole PAT is passed over.
        Bytes pat_no_start = packet(0, with_pointer(pat_section({{1, 0x1000}})), {.pusi = false});
        cases.push_back({"PAT without payload_unit_start is not parsed", concat({pat_no_start, kPmtAv}), std::nullopt,
                         {}, {}, {}});
    }
    {
        // Adaptation fields in front of both tables.
        Bytes pat = packet(0, with_pointer(pat_section({{1, 0x1000}})), {.afc = 3, .adaptation_length = 7});
        // The payload starts at 5 + 100 = 105, which leaves 83 bytes, enough for the 27 of pointer
        // and section. A parser that assumed offset 4 would read the adaptation length as
        // pointer_field.
        Bytes pmt = packet(0x1000, with_pointer(pmt_section({{0x1B, 0x100}, {0x0F, 0x101}})),
                           {.afc = 3, .adaptation_length = 100});
        // Arrives on the PMT's PID with the start flag but carries no payload, and must not
        // disturb the PMT behind it.
        Bytes pmt_no_payload = packet(0x1000, {}, {.afc = 2, .adaptation_length = 183});
        cases.push_back({"adaptation fields", concat({pat, pmt_no_payload, pmt}), 0x1000, {0x100}, {0x101}, {}});
    }
    // 0x1B is video, 0x0F and 0x81 audio and 0x06 neither. Numbering runs per kind, so the video
    // on 0x104 is track 1 although four streams stand before it.
    cases.push_back({"kinds and track numbers",
                     concat({kPat, section_packets(0x1000, pmt_section({{0x1B, 0x100},
                                                                        {0x0F, 0x101},
                                                                        {0x81, 0x102},
                                                                        {0x06, 0x103},
                                                                        {0x1B, 0x104}}))}),
                     0x1000, {0x100, 0x104}, {0x101, 0x102}, {0x103}});
    {
        std::vector<std::uint16_t> video, audio;
        // Entries 0 to 100 are kept: 51 video and 50 audio. The one cut off, number 101, would
        // have been audio on 0x265.
        for (int i = 0; i < 101; ++i) (i % 2 ? audio : video).push_back(static_cast<std::uint16_t>(0x200 + i));
        cases.push_back({"102 streams are cut at 101",
                         concat({kPat, section_packets(0x1000, pmt_section(many_streams(102)))}), 0x1000, video, audio,
                         {}, {"Too many streams in PMT, stopping at 101"}});
    }
    {
        // 60 streams need two packets; with the second packet missing only the entries in the first count.
        Bytes split = section_packets(0x1000, pmt_section(many_streams(60)));
        // Guards the split below: were the PMT to fit in one packet, the second half would be
        // empty and the cases would prove nothing.
        if (split.size() != 2 * kTsPacketSize) throw std::logic_error("the PMT must span two packets");
        std::vector<std::uint16_t> video, audio;
        for (int i = 0; i < 60; ++i) (i % 2 ? audio : video).push_back(static_cast<std::uint16_t>(0x200 + i));
        cases.push_back({"PMT split over packets", concat({kPat, split}), 0x1000, video, audio, {}});
        // Between the two parts another PID's packet does not disturb the join.
        Bytes first(split.begin(), split.begin() + kTsPacketSize), second(split.begin() + kTsPacketSize, split.end());
        cases.push_back({"PMT split with a packet between", concat({kPat, first, packet(0x100, Bytes(184, 0)), second}),
                         0x1000, video, audio, {}});
        // Payload of the first part: pointer(1) + 12 header bytes leave 171 bytes = 34 whole entries.
        video.clear();
        audio.clear();
        for (int i = 0; i < 34; ++i) (i % 2 ? audio : video).push_back(static_cast<std::uint16_t>(0x200 + i));
        // section_length still announces 313 bytes, more than arrived. The entries present are
        // taken without a warning rather than the whole table refused.
        cases.push_back({"PMT cut short", concat({kPat, first}), 0x1000, video, audio, {}});
    }
    {
        // ES descriptors are skipped by their length.
        Bytes pmt = section_packets(0x1000, pmt_section({{0x1B, 0x100, 6}, {0x0F, 0x101, 3}, {0x0F, 0x102, 0}}));
        cases.push_back({"ES descriptors", concat({kPat, pmt}), 0x1000, {0x100}, {0x101, 0x102}, {}});
    }
    cases.push_back({"program info fills the section",
                     concat({kPat, section_packets(0x1000, psi_section(0x02, 1, pmt_body({}, 40)))}), 0x1000, {}, {}, {}});
    {
        // A PMT without streams or program info has 5 + 4 + 4 = 13, so 12 is one too few. The
        // stream entry is really there, yet the table is refused on its length alone.
        cases.push_back({"PMT section_length 12",
                         concat({kPat, section_packets(0x1000, psi_section(0x02, 1, pmt_body({{0x1B, 0x100}}), 12))}),
                         0x1000, {}, {}, {}, {"❌ Failed to parse PMT: PMT section_length too small: 12"}});
    }
    // The PAT was good, so pmt_pid stays set though the PMT gives no streams.
    cases.push_back({"PMT with a wrong table id",
                     concat({kPat, section_packets(0x1000, psi_section(0x03, 1, pmt_body({{0x1B, 0x100}})))}), 0x1000,
                     {}, {}, {}, {"❌ Failed to parse PMT: Invalid PMT table_id: 0x03 (expected 0x02)"}});
    {
        // Many streams in a real segment share the packet walk with other PIDs.
        Bytes data = concat({kPat, kPmtAv});
        for (int i = 0; i < 50; ++i) {
            auto p = packet(static_cast<std::uint16_t>(0x100 + i % 2), Bytes(184, 0xAA), {.pusi = false});
            data.insert(data.end(), p.begin(), p.end());
        }
        cases.push_back({"tables among media packets", data, 0x1000, {0x100}, {0x101}, {}});
    }
    return cases;
}

TEST(TsAnalysisTest, HandMadePackets) {
    for (const auto& c : hand_made_cases()) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const TsAnalysis a = analyze_ts_segment(c.data);
        EXPECT_EQ(a.pmt_pid, c.pmt_pid);
        EXPECT_EQ(pids(a.video_streams), c.video);
        EXPECT_EQ(pids(a.audio_streams), c.audio);
        EXPECT_EQ(pids(a.other_streams), c.other);
        for (std::size_t i = 0; i < a.video_streams.size(); ++i) {
            EXPECT_TRUE(a.video_streams[i].is_video);
            EXPECT_EQ(a.video_streams[i].track_index, i);
        }
        for (std::size_t i = 0; i < a.audio_streams.size(); ++i) {
            EXPECT_TRUE(a.audio_streams[i].is_audio);
            EXPECT_EQ(a.audio_streams[i].track_index, i);
        }
        for (const auto& s : a.other_streams) {
            EXPECT_FALSE(s.is_audio || s.is_video);
            EXPECT_EQ(s.track_index, 0u);
        }
        EXPECT_EQ(logs.warnings(), c.expect_warnings);
    }
}

TEST(TsAnalysisTest, WalkLogsSkippedPackets) {
    Bytes bad = kPmtAv;
    bad[0] = 0x46;
    LogCapture logs;
    analyze_ts_segment(concat({kPat, bad, kPmtAv}));
    // The PAT fills bytes 0 to 187, so the broken packet is at 188 and the good one at 376. The
    // line is not among warnings(): the case with a bad sync byte in the table above expects none.
    EXPECT_TRUE(logs.contains("⚠️ Failed to parse packet at offset 188: Invalid sync byte: 0x46"));
    EXPECT_FALSE(logs.contains("offset 376"));
}

TEST(TsAnalysisTest, PacketPayloadRules) {
    struct Case {
        std::uint8_t afc;
        std::uint8_t adaptation_length;
        std::optional<std::size_t> payload_size;
    };
    // With afc 3 the payload is 184 - 1 - length bytes: 183 for 0, 1 for 182. At 183 nothing is
    // left, which counts as no payload rather than an empty one; 255 runs past the packet.
    for (const auto& c : std::vector<Case>{{1, 0, 184},
                                           {0, 0, std::nullopt},
                                           {2, 183, std::nullopt},
                                           {3, 0, 183},
                                           {3, 182, 1},
                                           {3, 183, std::nullopt},
                                           {3, 255, std::nullopt}}) {
        SCOPED_TRACE(fmt::format("afc={} length={}", c.afc, c.adaptation_length));
        const Bytes bytes = packet(0x1FFF, {}, {.pusi = false, .afc = c.afc, .adaptation_length = c.adaptation_length});
        auto p = TsPacket::parse(bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pid(), 0x1FFF);
        const auto payload = p->payload();
        EXPECT_EQ(payload ? std::optional(payload->size()) : std::nullopt, c.payload_size);
    }
    Bytes bytes = packet(0x0ABC, {}, {.pusi = true});
    bytes[3] |= 0x07;
    auto p = TsPacket::parse(bytes);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload_unit_start());
    EXPECT_EQ(p->pid(), 0x0ABC);
    EXPECT_EQ(p->continuity_counter(), 7);
    bytes[0] = 0x00;
    EXPECT_EQ(TsPacket::parse(bytes).error(), "Invalid sync byte: 0x00");
}

TEST(TsAnalysisTest, SectionParserErrors) {
    struct Case {
        std::string name;
        Bytes payload;
        std::string error;
    };
    // Byte positions for the patches: 0 pointer_field, 1 table id, 2 syntax indicator with the
    // upper length bits, 3 lower length bits, 6 current flag.
    const Bytes pat = with_pointer(pat_section({{1, 0x1000}}));
    auto patch = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    // A pointer_field of 5 puts the section at 5 + 1 = 6, past the four bytes. 0x30 and 0xC0 clear
    // one bit of 0xB0 and 0xC1. Length 8 is less than the 9 of fixed fields and CRC; with 9,
    // programs start at 8 and end at 3 + 9 - 4 = 8, so none fits.
    const std::vector<Case> pat_cases = {
        {"empty", {}, "Empty PAT payload"},
        {"pointer past the end", {0x05, 0, 0, 0}, "Invalid pointer_field in PAT: 6 >= 4"},
        {"short", {0x00, 0x00, 0xB0, 0x0D}, "PAT too short after pointer_field: 3 bytes"},
        {"table id", patch(pat, 1, 0x02), "Invalid PAT table_id: 0x02 (expected 0x00)"},
        {"syntax indicator", patch(pat, 2, 0x30), "PAT must have section_syntax_indicator set"},
        {"section length", patch(pat, 3, 0x08), "PAT section_length too small: 8"},
        {"not current", patch(pat, 6, 0xC0), "PAT current_next_indicator is 0 (table is not current)"},
        {"no room for programs", patch(pat, 3, 0x09), "No space for programs in PAT: start=8, end=8"},
        {"only network entries", with_pointer(pat_section({{0, 0x10}, {0, 0x11}})), "No valid programs found in PAT"},
    };
    for (const auto& c : pat_cases) {
        SCOPED_TRACE("PAT " + c.name);
        auto r = parse_pat(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    const Bytes pmt = with_pointer(pmt_section({{0x1B, 0x100}}));
    // The short one keeps 11 bytes after the pointer, one less than the 12 that stand before the
    // stream loop.
    const std::vector<Case> pmt_cases = {
        {"empty", {}, "Empty PMT payload"},
        {"pointer past the end", {0x01, 0}, "Invalid pointer_field in PMT: 2 >= 2"},
        {"short", Bytes(pmt.begin(), pmt.begin() + 12), "PMT too short after pointer_field: 11 bytes"},
        {"table id", patch(pmt, 1, 0x00), "Invalid PMT table_id: 0x00 (expected 0x02)"},
        {"syntax indicator", patch(pmt, 2, 0x30), "PMT must have section_syntax_indicator set"},
        {"not current", patch(pmt, 6, 0xC0), "PMT current_next_indicator is 0 (table is not current)"},
    };
    for (const auto& c : pmt_cases) {
        SCOPED_TRACE("PMT " + c.name);
        auto r = parse_pmt(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // A pointer_field that skips filler bytes before the section.
    Bytes pointed{0x03, 0xAA, 0xBB, 0xCC};
    const auto section = pat_section({{7, 0x0123}});
    pointed.insert(pointed.end(), section.begin(), section.end());
    EXPECT_EQ(parse_pat(pointed).value(), 0x0123);
}

// The network entries use up the limit of 51, so the real program in place 52 is not reached.
// Removing one moves it to place 51, the last that is still read.
TEST(TsAnalysisTest, PatGivesUpAfterFiftyOneNetworkEntries) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> programs(51, {0, 0x10});
    programs.push_back({1, 0x1000});
    LogCapture logs;
    EXPECT_FALSE(parse_pat(with_pointer(pat_section(programs))));
    EXPECT_TRUE(logs.contains("❌ No valid programs found in PAT (parsed 51 entries)"));
    programs.erase(programs.begin());
    EXPECT_EQ(parse_pat(with_pointer(pat_section(programs))).value(), 0x1000);
}

// PIDs and types appear in decimal, an absent PMT PID as None.
TEST(TsAnalysisTest, DebugText) {
    TsAnalysis a;
    EXPECT_EQ(fmt::format("{}", a), "TsAnalysis { pmt_pid: None, video_streams: [], audio_streams: [], other_streams: [] }");
    a.pmt_pid = 4096;
    a.audio_streams.push_back({.pid = 257, .stream_type = 15, .is_video = false, .is_audio = true, .track_index = 0});
    EXPECT_EQ(fmt::format("{}", a),
              "TsAnalysis { pmt_pid: Some(4096), video_streams: [], audio_streams: [StreamInfo { pid: 257, "
              "stream_type: 15, is_video: false, is_audio: true, track_index: 0 }], other_streams: [] }");
    EXPECT_EQ(stream_type_name(0x24), "H.265/HEVC");
    EXPECT_EQ(stream_type_name(0x06), "Unknown");
}

// Segments written by ffmpeg's own muxer.
TEST(TsAnalysisTest, FfmpegSegments) {
    TempDir dir;
    const std::vector<std::string> video_in = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"};
    auto audio_in = [](int hz) {
        return std::vector<std::string>{"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration=1", hz)};
    };
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> inputs;
        std::vector<std::string> codecs;
        std::vector<std::uint8_t> video_types, audio_types;
    };
    const std::vector<Case> cases = {
        {"h264 with two languages",
         {video_in, audio_in(440), audio_in(880)},
         {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
          "-metadata:s:a:1", "language=deu"},
         {0x1B},
         {0x0F, 0x0F}},
        {"mpeg2 video with mp2 and ac3",
         {video_in, audio_in(440), audio_in(660)},
         {"-c:v", "mpeg2video", "-c:a:0", "mp2", "-c:a:1", "ac3"},
         {0x02},
         {0x03, 0x81}},
        {"hevc video only", {video_in}, {"-c:v", "libx265", "-x265-params", "log-level=none", "-preset", "ultrafast"}, {0x24}, {}},
        {"audio only", {audio_in(440)}, {"-c:a", "aac"}, {}, {0x0F}},
        {"h264 with four audio tracks",
         {video_in, audio_in(200), audio_in(300), audio_in(400), audio_in(500)},
         {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"},
         {0x1B},
         {0x0F, 0x0F, 0x0F, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const auto& in : c.inputs) args.insert(args.end(), in.begin(), in.end());
        // Without -map ffmpeg would choose only one video and one audio stream, and the cases with
        // several tracks would lose some.
        for (std::size_t i = 0; i < c.inputs.size(); ++i) args.insert(args.end(), {"-map", fmt::format("{}", i)});
        args.insert(args.end(), c.codecs.begin(), c.codecs.end());
        const auto out = dir / "seg.ts";
        args.insert(args.end(), {"-f", "mpegts", out.string()});
        ASSERT_TRUE(test::run_ffmpeg(args));
        const auto data = test::read_file(out);
        const TsAnalysis a = analyze_ts_segment(data);
        // 0x1000 is the PID that ffmpeg's muxer gives the first program's PMT unless told
        // otherwise.
        EXPECT_EQ(a.pmt_pid, 0x1000);
        std::vector<std::uint8_t> video_types, audio_types;
        for (const auto& s : a.video_streams) video_types.push_back(s.stream_type);
        for (const auto& s : a.audio_streams) audio_types.push_back(s.stream_type);
        EXPECT_EQ(video_types, c.video_types);
        EXPECT_EQ(audio_types, c.audio_types);
        EXPECT_TRUE(a.other_streams.empty());
        // ffmpeg numbers elementary PIDs from 0x100 in output order.
        std::uint16_t expected_pid = 0x100;
        // One counter runs across both loops, which works because the inputs list video before
        // audio: with four audio tracks, 0x100 is video and 0x101 to 0x104 are audio.
        for (const auto& s : a.video_streams) EXPECT_EQ(s.pid, expected_pid++);
        for (const auto& s : a.audio_streams) EXPECT_EQ(s.pid, expected_pid++);
    }
}

}  // namespace
}  // namespace pelorin::media
