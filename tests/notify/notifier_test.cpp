// The notifier against a real HTTP endpoint in the test: each format's body
// and headers, which alerts are sent, the limit and its digest, retries,
// what the log may show of the URL, a dead endpoint and the stop.
#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api/notify_body.h"
#include "common/clock.h"
#include "support/log_capture.h"
#include "support/webhook.h"

namespace tarvex::test {
namespace {

Alert makeAlert(u32 id, AlertSeverity severity, std::string_view title = "Port scan",
                std::string_view src = "10.0.0.5", std::string_view dst = "203.0.113.9") {
    Alert a{};
    a.id = id;
    a.created_at = 1765227000;  // 2025-12-08 20:50:00 UTC
    a.severity = severity;
    a.title_len = static_cast<u8>(title.size());
    std::memcpy(a.title, title.data(), title.size());
    a.setSourceIp(src);
    a.setDestIp(dst);
    a.active = true;
    return a;
}

NotifyOptions options(const std::string& url, NotifyFormat format = NotifyFormat::json) {
    NotifyOptions o;
    o.url = url;
    o.link_base = "http://tarvex.lan:3000/";
    o.format = format;
    o.formatter = notifyFormatter();
    o.backoff_ms = 20;
    return o;
}

// Waits until `pred` holds on the notifier's counters (or 10 s passed).
template <class P>
Notifier::Counters waitCounters(const Notifier& n, P pred) {
    Notifier::Counters c = n.counters();
    for (int i = 0; i < 1000 && !pred(c); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c = n.counters();
    }
    return c;
}

struct FormatCase {
    const char* name;
    NotifyFormat format;
    const char* content_type;
    const char* body;
    const char *title, *priority, *tags, *click;
};

TEST(NotifierDelivery, EachFormatBodyAndHeaders) {
    const char* text =
        "Severity: critical\nSource: 10.0.0.5\nDestination: 203.0.113.9\nRaised: 2025-12-08 "
        "20:50:00 UTC\nhttp://tarvex.lan:3000/#/alerts/7";
    const FormatCase cases[] = {
        {"json", NotifyFormat::json, "application/json",
         "{\"id\":7,\"title\":\"Port \\\"scan\\\"\",\"severity\":\"critical\",\"source\":"
         "\"10.0.0.5\",\"destination\":\"203.0.113.9\",\"created_at\":1765227000,\"link\":"
         "\"http://tarvex.lan:3000/#/alerts/7\"}",
         "", "", "", ""},
        {"ntfy puts title, priority, tags and link in headers", NotifyFormat::ntfy,
         "text/plain; charset=utf-8", text, "Port \"scan\"", "5", "rotating_light,critical",
         "http://tarvex.lan:3000/#/alerts/7"},
        {"gotify", NotifyFormat::gotify, "application/json",
         "{\"title\":\"Port \\\"scan\\\"\",\"message\":\"Severity: critical\\nSource: "
         "10.0.0.5\\nDestination: 203.0.113.9\\nRaised: 2025-12-08 20:50:00 UTC\\n"
         "http://tarvex.lan:3000/#/alerts/7\",\"priority\":9,\"extras\":{"
         "\"client::notification\":{\"click\":{\"url\":\"http://tarvex.lan:3000/#/alerts/7\"}}}}",
         "", "", "", ""},
    };
    for (const FormatCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Webhook hook;
        ASSERT_TRUE(hook.started());
        // Credentials in the URL go out as basic authentication.
        const std::string url =
            "http://user:pa55@127.0.0.1:" + std::to_string(hook.port()) + "/hook?token=t0k";
        std::unique_ptr<Notifier> n = Notifier::create(options(url, fc.format));
        ASSERT_TRUE(n);
        ASSERT_EQ(n->start(), Err::None);
        n->offer(makeAlert(7, AlertSeverity::critical, "Port \"scan\""), false);
        std::vector<HookRequest> got = hook.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method_path, "POST /hook?token=t0k");
        EXPECT_EQ(got[0].content_type, fc.content_type);
        EXPECT_EQ(got[0].body, fc.body);
        EXPECT_EQ(got[0].title, fc.title);
        EXPECT_EQ(got[0].priority, fc.priority);
        EXPECT_EQ(got[0].tags, fc.tags);
        EXPECT_EQ(got[0].click, fc.click);
        EXPECT_EQ(got[0].authorization, "Basic dXNlcjpwYTU1");  // user:pa55
        Notifier::Counters c = waitCounters(*n, [](auto c) { return c.sent == 1; });
        EXPECT_EQ(c.sent, 1u);
        EXPECT_EQ(c.failed, 0u);
    }
}

TEST(NotifierDelivery, OnlyAtOrAboveTheThresholdAndNewDevices) {
    Webhook hook;
    ASSERT_TRUE(hook.started());
    const std::string url = hook.url();
    NotifyOptions o = options(url, NotifyFormat::ntfy);
    o.min_severity = AlertSeverity::high;
    std::unique_ptr<Notifier> n = Notifier::create(o);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->start(), Err::None);
    n->offer(makeAlert(1, AlertSeverity::medium), false);  // below: not sent
    n->offer(makeAlert(2, AlertSeverity::high), false);
    // A new device is low, and sent whatever the threshold, a little louder.
    n->offer(makeAlert(3, AlertSeverity::low, "New device: phone (Apple, AA:BB:CC:DD:EE:FF)"),
             true);
    n->offer(makeAlert(4, AlertSeverity::info), false);
    std::vector<HookRequest> got = hook.waitFor(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = hook.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].click, "http://tarvex.lan:3000/#/alerts/2");
    EXPECT_EQ(got[0].priority, "4");
    EXPECT_EQ(got[1].title, "New device: phone (Apple, AA:BB:CC:DD:EE:FF)");
    EXPECT_EQ(got[1].priority, "3");
    EXPECT_EQ(got[1].tags, "new,low");
}

TEST(NotifierDelivery, NtfyTitleBeyondAsciiIsAnEncodedWord) {
    Webhook hook;
    ASSERT_TRUE(hook.started());
    const std::string url = hook.url();
    std::unique_ptr<Notifier> n = Notifier::create(options(url, NotifyFormat::ntfy));
    ASSERT_TRUE(n);
    ASSERT_EQ(n->start(), Err::None);
    // A line break in a header would end it; UTF-8 goes as RFC 2047.
    n->offer(makeAlert(1, AlertSeverity::high, "Scan\r\nX-Evil: 1"), false);
    n->offer(makeAlert(2, AlertSeverity::high, "Caf\xC3\xA9"), false);
    std::vector<HookRequest> got = hook.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "Scan  X-Evil: 1");
    EXPECT_EQ(got[1].title, "=?UTF-8?B?Q2Fmw6k=?=");
}

TEST(NotifierLimit, ThirtyInAWindowThenOneDigestWithTheCount) {
    const struct {
        NotifyFormat format;
        const char* digest_part;
    } cases[] = {
        {NotifyFormat::json,
         "{\"held_back\":4,\"title\":\"tarvex: 4 alerts held back\",\"link\":"
         "\"http://tarvex.lan:3000/#/alerts\"}"},
        {NotifyFormat::ntfy, "4 more alerts held back by the limit of 30 notifications a minute."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(notifyFormatName(tc.format));
        Webhook hook;
        ASSERT_TRUE(hook.started());
        const std::string url = hook.url();
        NotifyOptions o = options(url, tc.format);
        o.window_ms = 1500;
        std::unique_ptr<Notifier> n = Notifier::create(o);
        ASSERT_TRUE(n);
        ASSERT_EQ(n->start(), Err::None);
        const i64 start = monoNanos();
        for (u32 id = 1; id <= 34; ++id) n->offer(makeAlert(id, AlertSeverity::high), false);
        std::vector<HookRequest> got = hook.waitFor(31);
        const i64 elapsed_ms = (monoNanos() - start) / 1000000;
        ASSERT_EQ(got.size(), 31u);
        for (u32 i = 0; i < 30; ++i) {
            const std::string id = std::to_string(i + 1);
            if (tc.format == NotifyFormat::json) {
                EXPECT_EQ(got[i].body.rfind("{\"id\":" + id + ",", 0), 0u) << got[i].body;
            } else {
                EXPECT_EQ(got[i].click, "http://tarvex.lan:3000/#/alerts/" + id);
            }
        }
        // The digest waits for the window: never a 31st message in it. The
        // window counts whole milliseconds, so the gap may fall short of
        // 1500 ms by less than one.
        EXPECT_GE(elapsed_ms, 1499);
        EXPECT_NE(got[30].body.find(tc.digest_part), std::string::npos) << got[30].body;
        Notifier::Counters c = waitCounters(*n, [](auto c) { return c.sent == 31; });
        EXPECT_EQ(c.sent, 31u);
        EXPECT_EQ(c.digested, 4u);
        EXPECT_EQ(c.dropped, 0u);
    }
}

TEST(NotifierRetry, FailuresRetriedWithinBoundsAndLoggedWithoutCredentials) {
    const struct {
        const char* rule;
        std::initializer_list<u16> answers;
        size_t requests;  // made in all
        u64 sent, failed;
        const char* first_line;
    } cases[] = {
        {"a server error is retried until it succeeds",
         {500, 503},
         3,
         1,
         0,
         "failed: HTTP 500 (attempt 1 of 4)"},
        {"a refusal is not retried", {404}, 1, 0, 1, "failed: HTTP 404 (attempt 1 of 4)"},
        {"every attempt failing gives up after four",
         {500, 500, 500, 500},
         4,
         0,
         1,
         "failed: HTTP 500 (attempt 1 of 4)"},
        {"too many requests is retried", {429}, 2, 1, 0, "failed: HTTP 429 (attempt 1 of 4)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.rule);
        LogCapture log;
        Webhook hook;
        ASSERT_TRUE(hook.started());
        hook.answer(tc.answers);
        const std::string url =
            "http://alice:s3cret@127.0.0.1:" + std::to_string(hook.port()) + "/hook?token=t0k3n";
        std::unique_ptr<Notifier> n = Notifier::create(options(url));
        ASSERT_TRUE(n);
        ASSERT_EQ(n->start(), Err::None);
        n->offer(makeAlert(1, AlertSeverity::high), false);
        Notifier::Counters c = waitCounters(*n, [](auto c) { return c.sent + c.failed == 1; });
        EXPECT_EQ(c.sent, tc.sent);
        EXPECT_EQ(c.failed, tc.failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(hook.count(), tc.requests);
        const std::string target = "http://127.0.0.1:" + std::to_string(hook.port());
        EXPECT_TRUE(log.has("warning(notify): notification to " + target + " " + tc.first_line));
        if (tc.failed) {
            EXPECT_TRUE(log.has("warning(notify): notification to " + target + " given up"));
        }
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            EXPECT_EQ(line.find("alice"), std::string::npos) << line;
            EXPECT_EQ(line.find("t0k3n"), std::string::npos) << line;
            EXPECT_EQ(line.find("/hook"), std::string::npos) << line;
        }
    }
}

TEST(NotifierStop, DeadEndpointNeitherHoldsTheOffersNorTheStop) {
    LogCapture log;
    DeadEndpoint dead;
    const std::string url = dead.url();
    std::unique_ptr<Notifier> n = Notifier::create(options(url));
    ASSERT_TRUE(n);
    ASSERT_EQ(n->start(), Err::None);
    // The first alert hangs in its POST; the queue fills behind it (and
    // behind the batch the thread took with it) and further alerts are
    // counted as dropped, without waiting.
    constexpr u32 kOffered = 2000;
    for (u32 id = 1; id <= kOffered; ++id) n->offer(makeAlert(id, AlertSeverity::high), false);
    Notifier::Counters c = n->counters();
    EXPECT_EQ(c.sent, 0u);
    EXPECT_GE(c.dropped, kOffered - 2 * kNotifyQueueItems);
    EXPECT_TRUE(log.hasSubstring("notification queue full (256 alerts waiting)"));

    const i64 start = monoNanos();
    n->requestStop(start + 300 * i64{1000000});
    ASSERT_TRUE(n->waitStopped(3000));
    EXPECT_LT((monoNanos() - start) / 1000000, 2000);
    c = n->counters();
    // Every alert is accounted for: the one cut off and the rest dropped.
    EXPECT_EQ(c.sent, 0u);
    EXPECT_EQ(c.failed + c.dropped, kOffered);
    EXPECT_TRUE(log.hasSubstring("warning(notify): notification to http://127.0.0.1:"));
    EXPECT_TRUE(log.hasSubstring(" cut off by the stop")) << ::testing::PrintToString(log.lines());
}

TEST(NotifierConcurrency, OffersFromSeveralThreadsWhileSendingAndCounting) {
    Webhook hook;
    ASSERT_TRUE(hook.started());
    const std::string url = hook.url();
    NotifyOptions o = options(url);
    o.per_window = 1024;
    std::unique_ptr<Notifier> n = Notifier::create(o);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->start(), Err::None);
    constexpr u32 kThreads = 4, kEach = 150;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            Notifier::Counters c = n->counters();
            EXPECT_LE(c.sent + c.dropped, u64{kThreads * kEach});
        }
    });
    std::vector<std::thread> offerers;
    for (u32 t = 0; t < kThreads; ++t) {
        offerers.emplace_back([&, t] {
            for (u32 i = 0; i < kEach; ++i)
                n->offer(makeAlert(t * kEach + i + 1, AlertSeverity::critical), false);
        });
    }
    for (auto& t : offerers) t.join();
    Notifier::Counters c = waitCounters(
        *n, [](auto c) { return c.sent + c.dropped + c.failed == u64{kThreads * kEach}; });
    done = true;
    reader.join();
    EXPECT_EQ(c.sent + c.dropped, u64{kThreads * kEach});
    EXPECT_EQ(c.failed, 0u);
    EXPECT_EQ(hook.count(), c.sent);
    n->requestStop(monoNanos() + 1000 * i64{1000000});
    EXPECT_TRUE(n->waitStopped(3000));
}

TEST(NotifyTarget, ShowsOnlySchemeHostAndPort) {
    const struct {
        const char* url;
        const char* target;  // "" when the URL is refused
    } cases[] = {
        {"https://ntfy.sh/my-secret-topic", "https://ntfy.sh"},
        {"HTTPS://alice:pw@gotify.lan:8443/message?token=abc", "https://gotify.lan:8443"},
        {"http://[fd00::1]:8080/hook#x", "http://[fd00::1]:8080"},
        {"http://user@host?token=x", "http://host"},
        {"ftp://host/x", ""},
        {"http://", ""},
        {"http://user:pw@/x", ""},
        {"http://[fd00::1/x", ""},
        {"http://bad host/x", ""},
        {"ntfy.sh/topic", ""},
    };
    for (const auto& tc : cases) {
        FixedText<300> t;
        appendNotifyTarget(t, tc.url);
        EXPECT_EQ(t.view(), tc.target) << tc.url;
        EXPECT_EQ(isNotifyUrl(tc.url), tc.target[0] != 0) << tc.url;
    }
}

}  // namespace
}  // namespace tarvex::test
