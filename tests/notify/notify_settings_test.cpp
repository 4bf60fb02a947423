// The notification settings: how they are read, what start-up logs of them
// and what the settings endpoint shows (never the URL's secrets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ai/llm.h"
#include "api/records.h"
#include "config.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace tarvex {
namespace {

const char* const kVars[] = {"NOTIFY_URL",        "NOTIFY_FORMAT", "NOTIFY_MIN_SEVERITY",
                             "NOTIFY_LINK_BASE",  "HOST",          "PORT",
                             "NEW_DEVICE_ALERTS", "DATABASE_URL"};

struct EnvCase {
    const char* rule;
    std::vector<std::pair<const char*, const char*>> env;
    bool configured;
    NotifyFormat format;
    AlertSeverity min_severity;
    std::string link_base;  // "@" stands for this machine's host name
    const char* line;       // logged by load(); "" for none
};

std::string hostName() {
    char name[128] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(NotifySettings, ReadFromTheEnvironment) {
    const std::string secret_url = "https://alice:pw9@ntfy.sh/my-topic-77?auth=tk5";
    const EnvCase cases[] = {
        {"nothing set: off, json, high, the dashboard by host name",
         {},
         false,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://@:3000",
         ""},
        {"a URL with credentials is logged by scheme and host only",
         {{"NOTIFY_URL", secret_url.c_str()},
          {"NOTIFY_FORMAT", "ntfy"},
          {"NOTIFY_MIN_SEVERITY", "critical"},
          {"HOST", "192.168.1.2"},
          {"PORT", "8080"}},
         true,
         NotifyFormat::ntfy,
         AlertSeverity::critical,
         "http://192.168.1.2:8080",
         "info(config): notifications: ntfy to https://ntfy.sh for alerts at or above critical "
         "and new devices"},
        {"without new-device alerts the line says so by leaving them out",
         {{"NOTIFY_URL", "http://10.0.0.3:9000/hook"}, {"NEW_DEVICE_ALERTS", "0"}},
         true,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://@:3000",
         "info(config): notifications: json to http://10.0.0.3:9000 for alerts at or above high"},
        {"an unknown format keeps json",
         {{"NOTIFY_URL", "http://h/x"}, {"NOTIFY_FORMAT", "slack"}},
         true,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://@:3000",
         "warning(config): invalid value for NOTIFY_FORMAT: slack (json, ntfy or gotify), using "
         "default json"},
        {"severity names are lower case",
         {{"NOTIFY_URL", "http://h/x"}, {"NOTIFY_MIN_SEVERITY", "HIGH"}},
         true,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://@:3000",
         "warning(config): invalid value for NOTIFY_MIN_SEVERITY: HIGH (info, low, medium, high "
         "or critical), using default high"},
        {"a URL that is not http or https turns notifications off, unshown",
         {{"NOTIFY_URL", "ftp://bob:pw9@h/x"}},
         false,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://@:3000",
         "warning(config): NOTIFY_URL is not an http or https URL \xE2\x80\x94 notifications "
         "are off"},
        {"an IPv6 HOST is bracketed; a link base given is kept",
         {{"NOTIFY_URL", "http://h/x"}, {"HOST", "fd00::2"}},
         true,
         NotifyFormat::json,
         AlertSeverity::high,
         "http://[fd00::2]:3000",
         ""},
        {"NOTIFY_LINK_BASE wins",
         {{"NOTIFY_LINK_BASE", "https://tarvex.home/"}, {"NOTIFY_FORMAT", "gotify"}},
         false,
         NotifyFormat::gotify,
         AlertSeverity::high,
         "https://tarvex.home/",
         ""},
    };
    for (const EnvCase& tc : cases) {
        SCOPED_TRACE(tc.rule);
        for (const char* v : kVars) unsetenv(v);
        setenv("DATABASE_URL", "", 1);
        for (const auto& [k, v] : tc.env) setenv(k, v, 1);
        test::LogCapture log;
        Config c = load();
        EXPECT_EQ(c.alerts.notifyConfigured(), tc.configured);
        EXPECT_EQ(c.alerts.notify_format, tc.format);
        EXPECT_EQ(c.alerts.notify_min_severity, tc.min_severity);
        std::string base = tc.link_base;
        if (size_t at = base.find('@'); at != std::string::npos) base.replace(at, 1, hostName());
        EXPECT_EQ(c.alerts.getNotifyLinkBase(), base);
        if (tc.line[0]) {
            EXPECT_TRUE(log.has(tc.line)) << tc.line;
        }
        for (const std::string& l : log.lines()) {
            EXPECT_EQ(l.find("pw9"), std::string::npos) << l;
            EXPECT_EQ(l.find("my-topic"), std::string::npos) << l;
            EXPECT_EQ(l.find("tk5"), std::string::npos) << l;
        }
    }
    for (const char* v : kVars) unsetenv(v);
}

TEST(NotifySettings, SettingsBodyShowsTheTargetNeverTheSecret) {
    Config cfg;
    const std::string_view url = "https://alice:pw9@gotify.lan:8443/message?token=tk5";
    copyBounded(cfg.alerts.notify_url, cfg.alerts.notify_url_len, url);
    cfg.alerts.notify_format = NotifyFormat::gotify;
    cfg.alerts.notify_min_severity = AlertSeverity::medium;
    copyBounded(cfg.alerts.notify_link_base, cfg.alerts.notify_link_base_len,
                std::string_view("http://box:3000"));
    LlmManager llm;
    const std::string body =
        test::writtenJson([&](JsonWriter& j) { writeSettingsBody(j, cfg, llm); });
    const std::string tail =
        ",\"notifications\":{\"configured\":true,\"format\":\"gotify\",\"min_severity\":"
        "\"medium\",\"new_devices\":true,\"target\":\"https://gotify.lan:8443\",\"link_base\":"
        "\"http://box:3000\"}}";
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    EXPECT_EQ(body.find("pw9"), std::string::npos);
    EXPECT_EQ(body.find("tk5"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
