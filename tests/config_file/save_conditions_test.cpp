// The If-Match check of a group of saves, in the order they arrived: which document the
// file is left holding and each save's verdict, for a table of groups.
#include "config/save_conditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = config::SaveVerdict::Outcome;

// A save of a document whose tag is `tag`, conditional when `ifMatch` is not "".
struct Save {
  // Tags are compared with their quotes, hence the raw literals such as R"("b")" in the table.
  std::string tag;
  // Either a quoted tag or "*", which asks only that some file exists by the time this save's turn
  // comes.
  std::string ifMatch;
};

struct Case {
  const char* name;
  std::string current;  // the file's tag; "" : no file
  // Tells a file that can't be read from one that isn't there, since current is "" for both.
  bool unreadable;
  std::vector<Save> saves;
  int written;  // index of the save whose document is written; -1 none
  // One verdict for each save, in the same order; the test indexes both lists with one counter.
  std::vector<Outcome> verdicts;
};

// Each save is checked against what the saves before it leave. With the file at "a" and two saves
// both asking for "a", the first passes and makes the tag "b"; the second then compares "a" with
// "b" and is refused, so save 0 is written.
const std::vector<Case> kCases = {
    {"unconditional saves: the newest",
     R"("a")",
     false,
     {{R"("b")", ""}, {R"("c")", ""}},
     1,
     {Outcome::Saved, Outcome::Saved}},
    {"one save from the current version",
     R"("a")",
     false,
     {{R"("b")", R"("a")"}},
     0,
     {Outcome::Saved}},
    {"one save from an older version",
     R"("a")",
     false,
     {{R"("b")", R"("z")"}},
     -1,
     {Outcome::Refused}},
    {"two saves from the same version: the first wins",
     R"("a")",
     false,
     {{R"("b")", R"("a")"}, {R"("c")", R"("a")"}},
     0,
     {Outcome::Saved, Outcome::Refused}},
    {"a save made from the one before it",
     R"("a")",
     false,
     {{R"("b")", R"("a")"}, {R"("c")", R"("b")"}},
     1,
     {Outcome::Saved, Outcome::Saved}},
    {"after an unconditional save, the old version is stale",
     R"("a")",
     false,
     {{R"("b")", ""}, {R"("c")", R"("a")"}},
     0,
     {Outcome::Saved, Outcome::Refused}},
    {"a refused save leaves the one before it",
     R"("a")",
     false,
     {{R"("b")", ""}, {R"("c")", R"("z")"}, {R"("d")", R"("b")"}},
     2,
     {Outcome::Saved, Outcome::Refused, Outcome::Saved}},
    {"* with no file", "", false, {{R"("b")", "*"}}, -1, {Outcome::Refused}},
    {"* once a save before it made the file",
     "",
     false,
     {{R"("b")", ""}, {R"("c")", "*"}},
     1,
     {Outcome::Saved, Outcome::Saved}},
    {"unreadable file: conditional saves fail, others go ahead",
     "",
     true,
     {{R"("b")", R"("a")"}, {R"("c")", ""}, {R"("d")", R"("c")"}},
     2,
     {Outcome::Failed, Outcome::Saved, Outcome::Saved}},
};

TEST(SaveConditions, Table) {
  for (const Case& c : kCases) {
    config::SaveBatch group;
    // The saves carry no document, because decideConditions gets their tags from the callback
    // below.
    for (const Save& save : c.saves) group.saves.push_back({.ifMatch = save.ifMatch});
    std::vector<std::size_t> asked;
    config::CurrentTag current{
        .tag = c.current, .unreadable = c.unreadable ? sys::Error("read x: denied") : sys::Error()};
    std::optional<std::size_t> written =
        config::decideConditions(group, current, [&](std::size_t i) {
          // Records each request for a tag, so that needless ones can be found afterwards.
          asked.push_back(i);
          return c.saves[i].tag;
        });
    EXPECT_EQ(written ? static_cast<int>(*written) : -1, c.written) << c.name;
    for (std::size_t i = 0; i < c.saves.size(); ++i) {
      // The verdict is dereferenced unchecked: decideConditions has to set one on every save,
      // refused and failed ones included.
      EXPECT_EQ(group.saves[i].verdict->outcome, c.verdicts[i]) << c.name << ", save " << i;
      if (c.verdicts[i] == Outcome::Failed) {
        EXPECT_EQ(group.saves[i].verdict->error.text(), "read x: denied") << c.name;
      }
    }
    // A tag is worked out only for a save that a conditional one follows.
    for (std::size_t i : asked) {
      // Looks for a conditional save later in the group. In the first row there is none, so asking
      // for any tag there fails the test.
      bool conditionalAfter = false;
      for (std::size_t j = i + 1; j < c.saves.size(); ++j)
        conditionalAfter = conditionalAfter || !c.saves[j].ifMatch.empty();
      EXPECT_TRUE(conditionalAfter) << c.name << ", asked for " << i;
    }
  }
}

json::CanonicalText document(const std::string& text) {
  json::CanonicalReader reader;
  reader.feed(text);
  reader.finish();
  // The result is taken without a check, so callers must pass valid JSON.
  return reader.take().value;
}

// Without an ifMatch the save is unconditional.
config::SaveBatch one(const std::string& text, const std::string& ifMatch = "") {
  config::SaveBatch batch;
  batch.saves.push_back({.document = document(text), .ifMatch = ifMatch});
  return batch;
}

TEST(SaveBatch, UnconditionalSavesKeepOnlyTheNewestDocument) {
  config::SaveBatch group;
  // gather() returns the saves whose documents the newcomer made useless; the first save replaces
  // nothing.
  EXPECT_TRUE(group.gather(one("{\"n\":1}")).saves.empty());
  EXPECT_EQ(group.gather(one("{\"n\":2}")).saves.size(), 1u);  // the first one's, dropped
  EXPECT_EQ(group.gather(one("{\"n\":3}")).saves.size(), 1u);
  // Dropping a document does not drop its save: all three stay in the group, each to get its own
  // verdict.
  ASSERT_EQ(group.saves.size(), 3u);
  EXPECT_FALSE(group.saves[0].document);
  EXPECT_FALSE(group.saves[1].document);
  EXPECT_TRUE(group.saves[2].document);
}

TEST(SaveBatch, AGroupWithAConditionalSaveKeepsEveryDocument) {
  config::SaveBatch group;
  (void)group.gather(one("{\"n\":1}"));
  // A conditional save may be refused, and then an earlier document is the one to write, so
  // nothing may be dropped.
  EXPECT_TRUE(group.gather(one("{\"n\":2}", "\"x\"")).saves.empty());
  // The newcomer is unconditional, but the conditional save already in the group still keeps every
  // document.
  EXPECT_TRUE(group.gather(one("{\"n\":3}")).saves.empty());
  for (const config::PendingSave& save : group.saves) EXPECT_TRUE(save.document);
}

}  // namespace
