// Recorded-part timelines over fake timelines: which edge a continuing part opens at, which
// parts are remembered, and that every cue made is rolled.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "composite/PartTimelines.h"

namespace {

using pexon::recording::PartEdge;
using pexon::recording::PartOpening;

struct FakeTimeline {
  std::string at;
};
struct FakeCue {
  std::string from;  // "entry" when the scene opens as on entering it
  std::string last;  // "none" when where it was left is unknown
};
using Timelines = pexon::recording::PartTimelines<FakeTimeline, FakeCue>;

class PartTimelinesTest : public ::testing::Test {
 protected:
  Timelines::Scene Scene() {
    Timelines::Scene scene;
    scene.timeline = [this] { return FakeTimeline{shown}; };
    scene.cue = [this](const FakeTimeline* from, const FakeTimeline* last) {
      FakeCue cue{from ? from->at : "entry", last ? last->at : "none"};
      cued.push_back(cue);
      return cue;
    };
    scene.roll = [this](FakeCue cue) { rolled.push_back(cue.from + "|" + cue.last); };
    return scene;
  }

  // A start function that records the part (calling onStarting like the recorder) or fails.
  static Timelines::StartFn Starting(bool ok) {
    return [ok](const std::function<void()>& onStarting) {
      onStarting();
      return ok;
    };
  }

  int Start(Timelines& timelines, const std::string& part, std::optional<PartEdge> from = std::nullopt) {
    return timelines.StartPart(PartOpening{part, std::move(from)}, Starting(true));
  }

  // Records part `id` from timeline `startAt` to `endAt`.
  void Record(Timelines& timelines, const std::string& id, const std::string& startAt, const std::string& endAt,
              std::optional<PartEdge> from = std::nullopt) {
    shown = startAt;
    Start(timelines, id, std::move(from));
    shown = endAt;
    timelines.EndPart();
  }

  std::string shown = "t0";
  std::vector<FakeCue> cued;
  std::vector<std::string> rolled;
};

TEST_F(PartTimelinesTest, AContinuingPartOpensAtTheEdgeItNames) {
  struct Row {
    PartEdge::At at;
    std::string expectedFrom;
  };
  for (const Row& row : {Row{PartEdge::At::End, "A-end"}, Row{PartEdge::At::Start, "A-start"}}) {
    Timelines timelines(Scene());
    cued.clear();
    Record(timelines, "A", "A-start", "A-end");
    shown = "now";
    EXPECT_EQ(Start(timelines, "B", PartEdge{"A", row.at}), Timelines::ContinuesKnown);
    ASSERT_EQ(cued.size(), 2u);
    EXPECT_EQ(cued.back().from, row.expectedFrom);
    EXPECT_EQ(cued.back().last, "A-end");
    EXPECT_EQ(rolled.back(), row.expectedFrom + "|A-end");
  }
}

TEST_F(PartTimelinesTest, UnknownOpenAndForgottenPartsOpenAsOnEntering) {
  Timelines timelines(Scene());
  EXPECT_EQ(Start(timelines, "A"), Timelines::NewPart);
  EXPECT_EQ(cued.back().from, "entry");
  EXPECT_EQ(cued.back().last, "none");

  // A is still open: it has no end to continue from.
  EXPECT_EQ(Start(timelines, "B", PartEdge{"A", PartEdge::At::End}), Timelines::ContinuesUnknown);
  shown = "B-end";
  timelines.EndPart();
  // A part nobody recorded.
  EXPECT_EQ(Start(timelines, "C", PartEdge{"elsewhere", PartEdge::At::Start}), Timelines::ContinuesUnknown);
  EXPECT_EQ(cued.back().from, "entry");
  EXPECT_EQ(cued.back().last, "B-end");  // where the last part left the scene
  timelines.EndPart();

  // A new recording forgets the earlier parts.
  Record(timelines, "D", "D-start", "D-end");
  EXPECT_EQ(cued.back().from, "entry");
  EXPECT_EQ(Start(timelines, "E", PartEdge{"B", PartEdge::At::End}), Timelines::ContinuesUnknown);
  EXPECT_EQ(cued.back().last, "D-end");
}

TEST_F(PartTimelinesTest, AFailedOrThrowingStartRollsItsCueAndRemembersNothing) {
  Timelines timelines(Scene());
  EXPECT_EQ(timelines.StartPart(PartOpening{"A", std::nullopt}, Starting(false)), Timelines::NotStarted);
  EXPECT_EQ(rolled.size(), 1u);
  timelines.EndPart();  // nothing is open
  EXPECT_EQ(Start(timelines, "B", PartEdge{"A", PartEdge::At::Start}), Timelines::ContinuesUnknown);
  EXPECT_EQ(cued.back().last, "none");

  // A refusal before the recording began makes no cue.
  EXPECT_EQ(timelines.StartPart(PartOpening{"C", std::nullopt}, [](const std::function<void()>&) { return false; }),
            Timelines::NotStarted);
  EXPECT_EQ(rolled.size(), 2u);

  const Timelines::StartFn throwing = [](const std::function<void()>& onStarting) -> bool {
    onStarting();
    throw std::runtime_error("encoder exploded");
  };
  EXPECT_THROW(timelines.StartPart(PartOpening{"D", std::nullopt}, throwing), std::runtime_error);
  EXPECT_EQ(rolled.size(), 3u);
}

TEST_F(PartTimelinesTest, EndingTwiceChangesNothingTheSecondTime) {
  Timelines timelines(Scene());
  Record(timelines, "A", "A-start", "A-end");
  shown = "later";
  timelines.EndPart();
  EXPECT_EQ(Start(timelines, "B", PartEdge{"A", PartEdge::At::End}), Timelines::ContinuesKnown);
  EXPECT_EQ(cued.back().from, "A-end");
  EXPECT_EQ(cued.back().last, "A-end");
}

TEST_F(PartTimelinesTest, AMissingSceneFunctionIsAProgrammingError) {
  Timelines::Scene scene = Scene();
  scene.cue = nullptr;
  Timelines timelines(std::move(scene));
  EXPECT_THROW(Start(timelines, "A"), std::logic_error);
}

}  // namespace
