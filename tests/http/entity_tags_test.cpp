// If-Match and If-None-Match against a resource's one strong tag (RFC 9110 13.1.1,
// 13.1.2): a table of fields.
#include "platform/http/entity_tags.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* field;
  const char* current;  // "" : no representation
  bool ifMatch;         // ifMatchHolds
  bool noneMatch;       // noneMatchFails
};

const Case kCases[] = {
    {R"("abc")", R"("abc")", true, true},
    {R"("abd")", R"("abc")", false, false},
    {R"(W/"abc")", R"("abc")", false, true},  // weak: only If-None-Match's comparison
    {R"("x", "abc")", R"("abc")", true, true},
    {R"("x",W/"abc" , "y")", R"("abc")", false, true},
    {R"( "abc" )", R"("abc")", true, true},
    {"*", R"("abc")", true, true},
    {"*", "", false, false},  // no file: "*" matches nothing
    {R"("abc")", "", false, false},
    {"abc", R"("abc")", false, false},         // unquoted: not a tag
    {R"("ab"c")", R"("ab"c")", false, false},  // a quote inside
    {R"("abc)", R"("abc")", false, false},     // cut short
    {R"(, ,"abc",)", R"("abc")", true, true},  // empty members are skipped
    {R"("ABC")", R"("abc")", false, false},    // opaque: case counts
    {R"(*, "abc")", R"("abc")", true, true},   // "*" in a list is no tag; the tag matches
    {R"(*, "x")", R"("abc")", false, false},
};

TEST(EntityTags, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(http::ifMatchHolds(c.field, c.current), c.ifMatch)
        << "If-Match: " << c.field << " on " << c.current;
    EXPECT_EQ(http::noneMatchFails(c.field, c.current), c.noneMatch)
        << "If-None-Match: " << c.field << " on " << c.current;
  }
}

}  // namespace
