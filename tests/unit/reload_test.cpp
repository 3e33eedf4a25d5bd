// The pieces of the whole-file reload that can be tested without a process: a limit set on a
// running admission, the metrics registry across a reload, the pass phrases known by key file
// and the handover file's field naming the configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/credentials.h"
#include "engine/admission.h"
#include "launch/handover.h"
#include "ops/metrics.h"

namespace kavrik {
namespace {

TEST(AdmissionLimit, ANewLimitCountsThePlacesTakenWithoutOne) {
  asio::io_context loop;
  engine::Admission admission(0, {&loop});
  ASSERT_TRUE(admission.reserve());
  ASSERT_TRUE(admission.reserve());
  admission.setMax(2);
  EXPECT_EQ(admission.max(), 2);
  EXPECT_FALSE(admission.reserve());  // the two running connections hold the limit
  admission.release();
  EXPECT_TRUE(admission.reserve());
  EXPECT_FALSE(admission.reserve());
  // Raised, or taken away: room again, and the waiting loop is woken.
  bool woken = false;
  asio::steady_timer& t = admission.slotFreed(0);
  t.expires_at(asio::steady_timer::time_point::max());
  t.async_wait([&woken](std::error_code) { woken = true; });
  admission.setMax(0);
  loop.run();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(admission.reserve());
}

TEST(MetricsReplace, SeriesFollowTheirTunnelAndALeftOneStaysWhileItsConnectionsRun) {
  ops::Metrics m;
  auto a = m.add(0, "a");
  auto b = m.add(1, "b");
  a->shard(0).accepted.inc(3);
  b->shard(0).active.add();  // a connection of b still runs
  auto c = std::make_shared<ops::TunnelMetrics>(0, "c", 1);
  m.replace({{c, 0, "c"}, {a, 1, "a2"}});
  std::string text = m.render();
  EXPECT_NE(text.find("kavrik_connections_accepted_total{tunnel=\"1\",name=\"a2\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kavrik_connections_accepted_total{tunnel=\"0\",name=\"c\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("kavrik_connections_active{tunnel=\"1\",name=\"b\"} 1\n"), std::string::npos);
  EXPECT_EQ(m.active(), 1);
  b->shard(0).active.sub();
  text = m.render();
  EXPECT_EQ(text.find("name=\"b\""), std::string::npos) << text;
  // b is gone: the registry holds the two configured tunnels.
  EXPECT_EQ(m.size(), 2U);
}

TEST(MetricsReplace, ReloadsAreCountedByOutcome) {
  ops::Metrics m;
  std::string text = m.render();
  EXPECT_NE(text.find("kavrik_reloads_total{result=\"ok\"} 0\n"
                      "kavrik_reloads_total{result=\"failed\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("kavrik_last_reload_success_timestamp_seconds 0.000\n"), std::string::npos);
  m.reloaded(false);
  m.reloaded(true);
  m.reloaded(true);
  text = m.render();
  EXPECT_NE(text.find("kavrik_reloads_total{result=\"ok\"} 2\n"
                      "kavrik_reloads_total{result=\"failed\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("kavrik_last_reload_success_timestamp_seconds 0.000\n"), std::string::npos);
}

TEST(KnownPassphrases, KeptByTheKeyFilesAbsolutePath) {
  config::Config cfg;
  config::Tunnel t;
  t.Listen.Certs = std::vector<config::CertKeyPair>{{"c.pem", "/etc/k/./a.key", "", "", "one"},
                                                    {"c.pem", "/etc/k/b.key", "", "", ""}};
  t.Connect.Certs = std::vector<config::CertKeyPair>{{"c.pem", "/etc/k/a.key", "", "", "two"}};
  cfg.Tunnels = std::vector<config::Tunnel>{t};
  config::KnownPassphrases known;
  known.remember(cfg);
  ASSERT_NE(known.find("/etc/k/a.key"), nullptr);
  EXPECT_EQ(known.find("/etc/k/a.key")->view(), "two");  // the later one wins
  EXPECT_EQ(known.find("/etc/k/b.key"), nullptr);        // no pass phrase, nothing kept
  known.wipe();
  EXPECT_EQ(known.find("/etc/k/a.key"), nullptr);
}

TEST(HandoverConfigPath, WrittenFirstAndReadBack) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavrik reload test " + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const struct {
    std::string json;
    std::string path;
    std::string text;  // the file's start
  } cases[] = {
      {"{\n \"user\": \"u\"\n}", "/etc/kavrik/a b\"c.json",
       "{\n \"config-path\": \"/etc/kavrik/a b\\\"c.json\",\n \"user\": \"u\"\n}"},
      {"{}", "/x.json", "{\n \"config-path\": \"/x.json\"\n}"},
  };
  for (const auto& c : cases) {
    const std::string text = launch::withConfigPath(c.json, c.path);
    EXPECT_EQ(text, c.text);
    const auto file = dir / "handover";
    std::ofstream(file) << text;
    EXPECT_EQ(launch::handoverConfigPath(file.string()), c.path);
  }
  // Missing, not absolute, not a string, not JSON: none.
  for (const char* text : {"{\"user\": \"u\"}", "{\"config-path\": \"rel.json\"}",
                           "{\"config-path\": 3}", "{", "[]"}) {
    const auto file = dir / "handover";
    std::ofstream(file) << text;
    EXPECT_EQ(launch::handoverConfigPath(file.string()), "") << text;
  }
  EXPECT_EQ(launch::handoverConfigPath((dir / "gone").string()), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrik
