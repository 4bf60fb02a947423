// End to end: the real daemon pushes CEF alerts to a webhook in the test,
// shows the notifier in its settings and metrics without the URL's
// secrets, and an endpoint that never answers slows neither ingest nor the
// stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/http_call.h"
#include "support/http_client.h"
#include "support/udp_sender.h"
#include "support/webhook.h"

namespace tarvex::test {
namespace {

// A CEF record of severity `sev` from 10.0.{n/256}.{n%256}.
std::string cef(u32 n, int sev, std::string_view name = "Threat Detected") {
    return "<134>Dec  8 05:00:02 gw CEF:0|Ubiquiti|UniFi Network|10.0|201|" + std::string(name) +
           "|" + std::to_string(sev) + "|proto=TCP src=10.0." + std::to_string((n >> 8) & 255) +
           "." + std::to_string(n & 255) + " dst=192.168.0.233 dpt=443";
}

std::map<std::string, std::string> env(int http, int udp, const std::string& notify_url) {
    return {{"PORT", std::to_string(http)}, {"SYSLOG_PORT", std::to_string(udp)},
            {"HOST", "127.0.0.1"},          {"NOTIFY_URL", notify_url},
            {"NEW_DEVICE_ALERTS", "0"},     {"NOTIFY_LINK_BASE", "http://tarvex.lan:3000"}};
}

HttpReply pollFor(int port, const std::string& target, const std::string& part, int ms = 20000) {
    HttpReply r;
    for (int waited = 0; waited <= ms; waited += 50) {
        RawConn c(port);
        r = call(c, "GET", target);
        if (r.body.find(part) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
}

TEST(E2eNotify, CefAlertsReachTheWebhookWithTheirDashboardLink) {
    Webhook hook;
    ASSERT_TRUE(hook.started());
    const int http = freePort(SOCK_STREAM), udp = freePort(SOCK_DGRAM);
    const std::string url =
        "http://ops:pw7x@127.0.0.1:" + std::to_string(hook.port()) + "/hook?token=tk7x";
    std::map<std::string, std::string> e = env(http, udp, url);
    e["NOTIFY_MIN_SEVERITY"] = "critical";
    Daemon d({}, e);
    ASSERT_TRUE(d.waitForLine("HTTP server listening"));
    ASSERT_TRUE(waitForApi(http));

    UdpSender s(udp);
    s.send(cef(5, 7, "Just High"));        // alert 1, high: below the threshold
    s.send(cef(9, 9, "Critical Threat"));  // alert 2, critical
    std::vector<HookRequest> got = hook.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method_path, "POST /hook?token=tk7x");
    EXPECT_EQ(got[0].authorization, "Basic b3BzOnB3N3g=");  // ops:pw7x
    nlohmann::json body = nlohmann::json::parse(got[0].body);
    EXPECT_EQ(body["id"], 2);
    EXPECT_EQ(body["severity"], "critical");
    EXPECT_EQ(body["title"].get<std::string>().rfind("Critical Threat", 0), 0u) << got[0].body;
    EXPECT_EQ(body["source"], "10.0.0.9");
    EXPECT_EQ(body["destination"], "192.168.0.233");
    EXPECT_GT(body["created_at"].get<i64>(), 1700000000);
    EXPECT_EQ(body["link"], "http://tarvex.lan:3000/#/alerts/2");

    HttpReply m = pollFor(http, "/metrics", "tarvex_notifications_total{outcome=\"sent\"} 1\n");
    EXPECT_NE(m.body.find("tarvex_notifications_total{outcome=\"sent\"} 1\n"), std::string::npos);
    EXPECT_NE(m.body.find("tarvex_notifications_configured 1\n"), std::string::npos);
    RawConn c(http);
    HttpReply settings = call(c, "GET", "/api/settings");
    EXPECT_NE(settings.body.find("\"notifications\":{\"configured\":true,\"format\":\"json\","
                                 "\"min_severity\":\"critical\",\"new_devices\":false,"
                                 "\"target\":\"http://127.0.0.1:" +
                                 std::to_string(hook.port()) +
                                 "\",\"link_base\":\"http://tarvex.lan:3000\"}}"),
              std::string::npos)
        << settings.body;
    EXPECT_EQ(hook.count(), 1u) << "the high alert is below NOTIFY_MIN_SEVERITY";
    for (const std::string& l : d.lines()) {
        EXPECT_EQ(l.find("pw7x"), std::string::npos) << l;
        EXPECT_EQ(l.find("tk7x"), std::string::npos) << l;
    }
    EXPECT_EQ(settings.body.find("pw7x"), std::string::npos);
    EXPECT_EQ(settings.body.find("tk7x"), std::string::npos);
}

TEST(E2eNotify, DeadEndpointSlowsNeitherIngestNorTheStop) {
    DeadEndpoint dead;
    const int http = freePort(SOCK_STREAM), udp = freePort(SOCK_DGRAM);
    Daemon d({}, env(http, udp, dead.url()));
    ASSERT_TRUE(d.waitForLine("HTTP server listening"));
    ASSERT_TRUE(waitForApi(http));

    // Every line is a critical alert; the first POST hangs, the queue fills
    // and the rest are dropped, while the listener goes on.
    constexpr u32 kLines = 3000;
    UdpSender s(udp);
    for (u32 i = 0; i < kLines; ++i) s.send(cef(i, 9));
    HttpReply stats =
        pollFor(http, "/api/stats", "\"events_processed\":" + std::to_string(kLines) + ",");
    EXPECT_NE(stats.body.find("\"events_processed\":" + std::to_string(kLines) + ","),
              std::string::npos)
        << stats.body;
    EXPECT_NE(stats.body.find("\"events_dropped\":0,"), std::string::npos) << stats.body;
    EXPECT_NE(stats.body.find("\"alerts\":" + std::to_string(kLines) + ","), std::string::npos)
        << stats.body;
    RawConn c(http);
    const std::string metrics = call(c, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("tarvex_notifications_total{outcome=\"sent\"} 0\n"), std::string::npos);
    EXPECT_EQ(metrics.find("tarvex_notifications_total{outcome=\"dropped\"} 0\n"),
              std::string::npos)
        << "a full queue counts its drops";

    const auto t0 = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(15000), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 8000) << "the notifier gets 5 s of the stop, not more";
    for (const std::string& l : d.lines())
        EXPECT_EQ(l.find("did not stop in time"), std::string::npos) << l;
}

}  // namespace
}  // namespace tarvex::test
