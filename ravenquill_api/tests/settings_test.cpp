/*
 * Checks which base URLs are accepted and in what form they come back, then that configure either
 * replaces the shared settings or throws and leaves them as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/settings.hpp"
#include "support.hpp"

using namespace ravenquill;

TEST(Settings, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string url;
    std::string stored; // empty: refused
  };
  // Plain http passes only for loopback hosts, matched whole: 127.0.0.1.evil.com starts like one
  // yet is refused. Over https, a path, query, user info, empty port or port above 65535 is still
  // refused.
  const Case cases[] = {
      {"https://forms.example.com", "https://forms.example.com"},
      {"https://forms.example.com/", "https://forms.example.com"},
      {"https://forms.example.com:8443", "https://forms.example.com:8443"},
      {"HTTPS://forms.example.com", "HTTPS://forms.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.5.6.7", "http://127.5.6.7"},
      {"http://localhost:1234", "http://localhost:1234"},
      {"http://[::1]:1234", "http://[::1]:1234"},
      {"http://forms.example.com", ""},
      {"http://128.0.0.1", ""},
      {"http://127.0.0.1.evil.com", ""},
      {"http://localhost.evil.com", ""},
      {"ftp://forms.example.com", ""},
      {"forms.example.com", ""},
      {"https://", ""},
      {"https://forms.example.com/api", ""},
      {"https://forms.example.com?x=1", ""},
      {"https://user@forms.example.com", ""},
      {"https://forms.example.com:99999", ""},
      {"https://forms.example.com:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.stored.empty()) {
      EXPECT_THROW(validate_base_url(c.url), std::invalid_argument) << c.url;
    } else {
      // Exact comparison: the trailing slash is dropped, but HTTPS keeps its capitals.
      EXPECT_EQ(validate_base_url(c.url), c.stored) << c.url;
    }
  }
}

TEST(Settings, ConfigureReplacesAndRefuses) {
  // A copy, so it still holds the old values after the settings change.
  const ServiceSettings before = settings();
  {
    rqtest::ScopedSettings scoped("http://127.0.0.1:9", "sandbox.test");
    EXPECT_EQ(settings().base_url, "http://127.0.0.1:9");
    EXPECT_EQ(settings().issuer, "sandbox.test");
    // Placeholders fill in order: RQ1, then 7.
    EXPECT_EQ(service_url("/api/v1/entries/{}/fields/{}/revisions", {"RQ1", "7"}),
              "http://127.0.0.1:9/api/v1/entries/RQ1/fields/7/revisions");
    // Matching the message ties the refusal to the http host, not the issuer.
    EXPECT_THAT(
        [] {
          configure({"http://example.com", "x"});
        },
        testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("loopback")));
    // This URL is acceptable, so the empty issuer causes the throw.
    EXPECT_THROW(configure({"https://example.com", ""}), std::invalid_argument);
    EXPECT_EQ(settings().base_url, "http://127.0.0.1:9"); // a refused call changes nothing
  }
  // The guard's scope has ended, which must restore the earlier URL.
  EXPECT_EQ(settings().base_url, before.base_url);
}
