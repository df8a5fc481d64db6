#pragma once
// Everything the test support library offers, for tests that use much of it.
//
// A black-box test of the server, in outline:
//
//   TEST(Viewer, ServesALiveChannel) {
//     PELORIN_REQUIRE_MOUNT_NAMESPACE();
//     LiveHlsSource upstream;                       // ffmpeg on loopback
//     ASSERT_TRUE(upstream.wait_ready(2));
//     ServerProcess server;                         // the built `pelorin`
//     auto settings = server.base_settings();       // free ports, no token needed
//     server.write_settings(settings);
//     server.write_channels(nlohmann::json::array({ /* a channel on upstream.channel_url() */ }));
//     server.start();
//     ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
//     auto playlist = http_get(server.stream_url("/news/index.m3u8"));
//     ...
//     SqliteReader db(server.db_path());
//     EXPECT_GT(db.count("system_logs"), 0);
//   }
//
// External APIs are FakeHttpServer instances; several hosts are a TestNetwork with
// ServerOptions::netns and run_in_netns().
#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/net.hpp"
#include "harness/netns.hpp"
#include "harness/paths.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"
