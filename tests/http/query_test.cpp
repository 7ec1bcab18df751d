// Reading values from raw query strings.
#include <gtest/gtest.h>

#include "platform/http/http.hpp"

namespace {

TEST(RequestQuery, ValuesByTheQueryRules) {
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"", "bind", ""},
      {"bind=h:1", "bind", "h:1"},
      {"bind=", "bind", ""},
      {"bind", "bind", ""},              // a key without "=" has an empty value
      {"BIND=h", "bind", ""},            // keys are case-sensitive
      {"bind=a&bind=b", "bind", "a"},    // the first occurrence wins
      {"bind=a;b", "bind", ""},          // a piece holding ";" is skipped
      {"bind=a;b&bind=c", "bind", "c"},  // ... and the next one counts
      {"x=1;bind=a", "bind", ""},
      {"bind=%zz&bind=ok", "bind", "ok"},  // a bad escape skips its piece
      {"bind=%4", "bind", ""},
      {"bind=%", "bind", ""},
      {"b%69nd=h", "bind", "h"},  // keys are decoded too
      {"bind=a+b%20c", "bind", "a b c"},
      {"bind=%3a%3A", "bind", "::"},  // hex digits in either case
      {"bind=a=b", "bind", "a=b"},    // split at the first "="
      {"&&bind=h&", "bind", "h"},     // empty pieces are skipped
      {"bi+nd=h&bind=g", "bind", "g"},
      {"bind=x&protocol=https", "protocol", "https"},
      {"protocol=%zz&bind=x", "protocol", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::queryValue(c.query, c.key), std::string(c.value)) << c.query;
  }
  EXPECT_EQ(http::queryValue("bind=%00", "bind"), std::string("\0", 1));
}

}  // namespace
