// Document pages from the renderer: the request and release lines, reply checks, limits,
// cancellation and time-outs, and page changes. The renderer is a test process speaking the
// protocol over the command server's loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "composite/DocumentPages.h"
#include "scene/CompositorDocumentHooks.h"
#include "scene/RendererTestSupport.h"
#include "support/ManualClock.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::documents::Acquire;
using pexon::documents::Page;
using pexon::documents::PageRequestCancelled;
using pexon::documents::PrepareChange;
using scene_test::AcquireOf;
using scene_test::Hash;
using scene_test::ReleaseOf;

namespace {

// The outcome of an Acquire run on another thread.
struct Outcome {
  // Left default-constructed when Acquire threw.
  Page page;
  // what() of the thrown exception; empty on success.
  std::string error;
  bool cancelled = false;  // PageRequestCancelled
};

// Runs Acquire with the third argument true on its own thread, so the test can drive the renderer
// while the request blocks. PageRequestCancelled is caught first so it is told apart from other
// failures.
std::future<Outcome> AcquireAsync(const std::string& hash, int page, std::function<bool()> cancel = {}) {
  return std::async(std::launch::async, [hash, page, cancel] {
    Outcome outcome;
    try {
      outcome.page = Acquire(hash, page, true, cancel);
    } catch (const PageRequestCancelled& e) {
      outcome.error = e.what();
      outcome.cancelled = true;
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    return outcome;
  });
}

// Waits at most 20 seconds so a hung request fails the test instead of hanging it; on time-out an
// empty Outcome is returned.
Outcome Get(std::future<Outcome>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the page request did not end";
    return {};
  }
  return future.get();
}

// The id of the newest acquire line the renderer received.
std::string LastAcquireId(const pexon::test::TestDocumentRenderer& renderer) {
  const auto lines = renderer.Lines();
  // Walking from the newest line back makes the id belong to the latest acquire after several
  // requests.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const json message = json::parse(*it);
    if (message.at("type") == "acquire") return message.at("id");
  }
  return {};
}

class DocumentPages : public scene_test::RendererTest {};

TEST_F(DocumentPages, AnAcquireLineAPageInTheCacheAndOneReleasePerHold) {
  const std::string hash = Hash('a');
  MakeRetainedDocument(hash);
  auto& renderer = Renderer(Pages());

  // A retained document goes through the renderer: Acquire sends an acquire line and returns once
  // the reply names a file in the page cache.
  Page page = Acquire(hash, 3, true, {});
  const auto acquire = renderer.WaitFor(AcquireOf(3));
  ASSERT_TRUE(acquire);
  const std::string id = acquire->at("id").get<std::string>();
  EXPECT_EQ(renderer.Lines().at(0), pexon::test::AcquireLine(true, hash, id, 3));
  // The returned path is canonical, so it is compared with the canonical cache folder.
  EXPECT_EQ(fs::path(page.path).parent_path(), fs::canonical(PageCache()));
  EXPECT_TRUE(fs::is_regular_file(page.path));
  ASSERT_TRUE(page.handle);

  // Copies share the hold: the release goes out once the last copy is gone.
  Page copy = page;
  page = Page{};
  copy = Page{};
  // Only after both copies are reset may the release line appear.
  ASSERT_TRUE(renderer.WaitFor(ReleaseOf(id)));

  // Two requests for the same page are two holds.
  Page first = Acquire(hash, 3, false, {});
  Page second = Acquire(hash, 3, false, {});
  const auto lines = renderer.Lines();
  // Four lines so far: the earlier acquire and release, then the two new acquires.
  ASSERT_EQ(lines.size(), 4u);
  const std::string firstId = json::parse(lines[2]).at("id");
  const std::string secondId = json::parse(lines[3]).at("id");
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(lines[2], pexon::test::AcquireLine(false, hash, firstId, 3));
  EXPECT_NE(first.path, second.path);
  first = Page{};
  second = Page{};
  ASSERT_TRUE(renderer.WaitFor(ReleaseOf(secondId)));
  ASSERT_TRUE(renderer.WaitFor(ReleaseOf(firstId)));
  // After both releases the renderer has seen 6 lines: three acquires and three releases.
  EXPECT_EQ(renderer.Lines().size(), 6u);
  for (const std::string& line : renderer.Lines()) {
    if (json::parse(line).at("type") == "release") {
      EXPECT_EQ(line, pexon::test::ReleaseLine(json::parse(line).at("id")));
    }
  }
}

TEST_F(DocumentPages, DocumentsThatAreNotRetainedNeedNoRenderer) {
  // Without retention the page path is built directly in the resource folder with no handle held,
  // and the page number is padded to two digits, so 4 gives page-04.png and 12 gives page-12.png.
  MakeResource(Hash('b'), json{{"is_multipage", true}});
  const Page page = Acquire(Hash('b'), 4, true, {});
  EXPECT_EQ(fs::path(page.path), CanonicalResources() / Hash('b') / "page-04.png");
  EXPECT_FALSE(page.handle);
  EXPECT_EQ(fs::path(Acquire(Hash('b'), 12, true, {}).path).filename(), "page-12.png");

  EXPECT_THROW(
      {
        try {
          // Page 0 is refused with a fixed message; the inner catch checks the text, then rethrows
          // for EXPECT_THROW.
          Acquire(Hash('b'), 0, true, {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Document page must be positive");
          throw;
        }
      },
      std::runtime_error);
  // A hash that climbs out of the resources folder is refused.
  EXPECT_THROW(Acquire("../x", 1, true, {}), std::runtime_error);
}

TEST_F(DocumentPages, TheCompositorReachesPagesThroughItsHooks) {
  // The hooks are process-wide, so the test clears them again at the end with an empty set.
  pexon::documents::InstallCompositorHooks();
  const auto hooks = pexon::composite::GetDocumentPageHooks();
  ASSERT_TRUE(hooks.isRetained && hooks.acquire);

  MakeResource(Hash('e'), json{{"is_multipage", true}});
  EXPECT_FALSE(hooks.isRetained(Hash('e')));
  const auto page = hooks.acquire(Hash('e'), 2, false, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(fs::path(page->path), CanonicalResources() / Hash('e') / "page-02.png");

  // A retained page request given up by its keep-going test is no page, not an error.
  MakeRetainedDocument(Hash('f'));
  EXPECT_TRUE(hooks.isRetained(Hash('f')));
  EXPECT_FALSE(hooks.acquire(Hash('f'), 1, false, [] { return false; }).has_value());
  pexon::composite::SetDocumentPageHooks({});
}

TEST_F(DocumentPages, PagePathsOutsideTheCacheAreRefusedAndReleased) {
  const std::string hash = Hash('c');
  MakeRetainedDocument(hash);
  fs::create_directories(PageCache());
  scene_test::WriteText(Storage() / "secret.png", "x");
  scene_test::WriteText(DocumentFolder(hash) / "page-01.png", "x");
  // The link and the png-named folder sit inside the cache by name, yet neither is a regular file
  // there.
  fs::create_symlink(Storage() / "secret.png", PageCache() / "link.png");
  fs::create_directories(PageCache() / "folder.png");

  const std::string unsafe[] = {
      (Storage() / "secret.png").string(),
      (DocumentFolder(hash) / "page-01.png").string(),
      (PageCache() / ".." / ".." / hash / "page-01.png").string(),
      (PageCache() / "link.png").string(),
      PageCache().string(),
      (PageCache() / "folder.png").string(),
  };
  std::vector<std::string> replies(std::begin(unsafe), std::end(unsafe));
  std::atomic<std::size_t> next{0};
  // Each acquire is answered with the next path from replies, in order.
  auto& renderer = Renderer([&](const json& acquire) -> std::optional<std::string> {
    const std::size_t i = next.fetch_add(1);
    return json{{"id", acquire.at("id")}, {"path", replies.at(i)}}.dump();
  });
  for (std::size_t i = 0; i < replies.size(); ++i) {
    try {
      Acquire(hash, 1, true, {});
      ADD_FAILURE() << "accepted " << replies[i];
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Document renderer returned an unsafe page path") << replies[i];
    }
    // Every refused reply still sends a release for its id, so the renderer's hold ends.
    EXPECT_TRUE(renderer.WaitFor(ReleaseOf(LastAcquireId(renderer)))) << replies[i];
  }

  // A page that does not exist fails with the file system's error, and is released as well.
  replies.push_back((PageCache() / "missing.png").string());
  // Appending to replies gives the next acquire a missing file in the cache, which fails with
  // filesystem_error rather than the path refusal.
  EXPECT_THROW(Acquire(hash, 1, true, {}), fs::filesystem_error);
  EXPECT_TRUE(renderer.WaitFor(ReleaseOf(LastAcquireId(renderer))));
}

TEST_F(DocumentPages, TheRenderersErrorTextIsTheFailure) {
  MakeRetainedDocument(Hash('d'));
  // An error member in the reply becomes the exception text unchanged.
  Renderer([](const json& acquire) -> std::optional<std::string> {
    return json{{"error", "page 9 does not exist"}, {"id", acquire.at("id")}}.dump();
  });
  try {
    Acquire(Hash('d'), 9, true, {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "page 9 does not exist");
  }
}

TEST_F(DocumentPages, ProtocolBreaksEndTheConnectionAndFailWaitingRequests) {
  const std::string hash = Hash('e');
  MakeRetainedDocument(hash);
  struct Case {
    // Builds the raw bytes to send, given the id of the pending acquire.
    std::function<std::string(const std::string& id)> line;
    std::string error;  // the server's reply names it
  };
  // The first two exceed 16384 bytes before a newline: 16385 bytes, and an 8-byte prefix plus
  // 16380 spaces, 16388 bytes. Then come a reply with only an id and one whose error and path are
  // both empty. The last three are not JSON, carry a numeric id, or carry no id; for these only
  // the Internal error prefix is checked.
  const Case cases[] = {
      {[](const std::string&) { return std::string(16385, 'x'); }, "Overlong document renderer reply"},
      {[](const std::string&) { return "{\"path\":" + std::string(16380, ' ') + "\n"; },
       "Overlong document renderer reply"},
      {[](const std::string& id) { return R"({"id":")" + id + R"("})" + "\n"; },
       "Document renderer returned neither a page nor an error"},
      {[](const std::string& id) { return R"({"error":"","id":")" + id + R"(","path":""})" + "\n"; },
       "Document renderer returned neither a page nor an error"},
      {[](const std::string&) { return std::string("{not json}\n"); }, ""},
      {[](const std::string&) { return std::string(R"({"id":7,"path":"x"})") + "\n"; }, ""},
      {[](const std::string&) { return std::string(R"({"path":"x"})") + "\n"; }, ""},
  };
  for (const Case& c : cases) {
    auto& renderer = Renderer();
    auto waiting = AcquireAsync(hash, 2);
    const auto acquire = renderer.WaitFor(AcquireOf(2));
    ASSERT_TRUE(acquire);
    renderer.Send(c.line(acquire->at("id").get<std::string>()));
    const Outcome outcome = Get(waiting);
    // Whatever the break, the waiting request sees the disconnect message, not the reason.
    EXPECT_EQ(outcome.error, "Document renderer disconnected while preparing the page") << c.error;
    ASSERT_TRUE(renderer.WaitClosed());
    // The reason is written back to the renderer before the connection closes.
    EXPECT_NE(renderer.Received().find("Internal error: " + c.error), std::string::npos) << renderer.Received();
  }
}

TEST_F(DocumentPages, ALineOfTheLongestAllowedLengthAndRepliesForUnknownIdsAreFine) {
  const std::string hash = Hash('f');
  MakeRetainedDocument(hash);
  auto& renderer = Renderer();
  auto waiting = AcquireAsync(hash, 1);
  const auto acquire = renderer.WaitFor(AcquireOf(1));
  ASSERT_TRUE(acquire);
  std::string line = R"({"error":")";
  const std::string tail = R"(","id":"no-such-request"})";
  // Padding with e's makes the line exactly 16384 bytes without the newline, the longest accepted;
  // its id matches no request, so it is ignored.
  line += std::string(16384 - line.size() - tail.size(), 'e') + tail;
  ASSERT_EQ(line.size(), 16384u);
  renderer.Send(line + "\n");
  // Still connected: the waiting request gets its answer.
  fs::create_directories(PageCache());
  scene_test::WriteText(PageCache() / "p.png", "x");
  renderer.Send(json{{"id", acquire->at("id")}, {"path", (PageCache() / "p.png").string()}}.dump() + "\n");
  const Outcome outcome = Get(waiting);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(fs::path(outcome.page.path), fs::canonical(PageCache() / "p.png"));
}

TEST_F(DocumentPages, OneRendererAtATimeAndOnlyWithTheToken) {
  MakeRetainedDocument(Hash('1'));
  auto& first = Renderer(Pages());
  // A synchronous Acquire returning a path proves the first renderer is registered before the
  // second connects.
  ASSERT_FALSE(Acquire(Hash('1'), 1, true, {}).path.empty());  // the first one is being served

  auto& second = Renderer(Pages());
  ASSERT_TRUE(second.WaitClosed());
  EXPECT_NE(second.Received().find("Internal error: A document renderer is already connected"), std::string::npos);

  auto& stranger = Renderer(Pages(), "wrong-token");
  ASSERT_TRUE(stranger.WaitClosed());
  // A wrong token gets an unauthorized reply rather than the renderer protocol.
  EXPECT_EQ(stranger.Received(), R"({"success":false,"error":"unauthorized"})");

  Acquire(Hash('1'), 2, true, {});
  EXPECT_TRUE(first.WaitFor(AcquireOf(2)));
  // The rejected second renderer never receives requests.
  EXPECT_FALSE(second.WaitFor(AcquireOf(2)));
}

TEST_F(DocumentPages, RequestsWaitForARendererAndFailWhenItLeaves) {
  const std::string hash = Hash('2');
  MakeRetainedDocument(hash);
  // A request made with no renderer waits for one and is sent once it connects.
  auto early = AcquireAsync(hash, 5);  // no renderer yet
  auto& silent = Renderer();
  ASSERT_TRUE(silent.WaitFor(AcquireOf(5)));
  auto second = AcquireAsync(hash, 6);
  ASSERT_TRUE(silent.WaitFor(AcquireOf(6)));
  // Closing fails every request still waiting, whether sent on connect or afterwards.
  silent.Close();
  EXPECT_EQ(Get(early).error, "Document renderer disconnected while preparing the page");
  EXPECT_EQ(Get(second).error, "Document renderer disconnected while preparing the page");

  // The next renderer serves new requests.
  auto& next = Renderer(Pages());
  EXPECT_FALSE(Acquire(hash, 5, true, {}).path.empty());
  EXPECT_TRUE(next.WaitFor(AcquireOf(5)));
}

TEST_F(DocumentPages, DeadlinesOfTheRendererAndTheReply) {
  const std::string hash = Hash('3');
  MakeRetainedDocument(hash);
  pexon::testing::ManualClock clock;
  // Deadlines are read from the manual clock, so time passes only when the test advances it.
  pexon::documents::detail::UseClockForTesting(&clock);

  auto unavailable = AcquireAsync(hash, 1);
  ASSERT_EQ(unavailable.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The request may not have read the clock yet; keep moving it until the request gives up.
  do {
    clock.Advance(std::chrono::seconds(125));
  } while (unavailable.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  EXPECT_EQ(Get(unavailable).error, "Document renderer is unavailable");

  auto& silent = Renderer();
  auto late = AcquireAsync(hash, 2);
  const auto acquire = silent.WaitFor(AcquireOf(2));
  ASSERT_TRUE(acquire);
  const std::string id = acquire->at("id");
  // 124 seconds is still within the reply limit; one more second passes it and the request fails.
  clock.Advance(std::chrono::seconds(124));
  ASSERT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get(late).error, "Document page request timed out");
  // The timed-out request releases its id.
  EXPECT_TRUE(silent.WaitFor(ReleaseOf(id)));

  // A reply after the requester gave up is ignored; the renderer stays connected.
  fs::create_directories(PageCache());
  scene_test::WriteText(PageCache() / "late.png", "x");
  silent.Send(json{{"id", id}, {"path", (PageCache() / "late.png").string()}}.dump() + "\n");
  auto after = AcquireAsync(hash, 3);
  const auto third = silent.WaitFor(AcquireOf(3));
  ASSERT_TRUE(third);
  // Answering the third request proves the connection survived the stale reply.
  silent.Send(json{{"id", third->at("id")}, {"path", (PageCache() / "late.png").string()}}.dump() + "\n");
  EXPECT_EQ(Get(after).error, "");
}

TEST_F(DocumentPages, CancelChecks) {
  const std::string hash = Hash('4');
  MakeRetainedDocument(hash);
  // A keep-going test that says no from the start.
  auto no = [] { return false; };

  Outcome superseded = [&] {
    // No renderer is connected yet; a request whose test already fails reports it was superseded.
    auto f = AcquireAsync(hash, 1, no);
    return Get(f);
  }();
  EXPECT_TRUE(superseded.cancelled);
  EXPECT_EQ(superseded.error, "Document page request was superseded");

  std::atomic<bool> wanted{true};
  auto beforeConnect = AcquireAsync(hash, 1, [&] { return wanted.load(); });
  // Still waiting after 100 ms shows it is blocked for a renderer; turning wanted off then ends it
  // with a different message.
  ASSERT_EQ(beforeConnect.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  wanted = false;
  const Outcome early = Get(beforeConnect);
  EXPECT_TRUE(early.cancelled);
  EXPECT_EQ(early.error, "Document page request was cancelled before the renderer connected");

  auto& silent = Renderer();
  wanted = true;
  auto waiting = AcquireAsync(hash, 7, [&] { return wanted.load(); });
  const auto acquire = silent.WaitFor(AcquireOf(7));
  ASSERT_TRUE(acquire);
  // Cancelling after the acquire line was sent gives a third message and releases the id.
  wanted = false;
  const Outcome cancelled = Get(waiting);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.error, "Document page request was cancelled");
  EXPECT_TRUE(silent.WaitFor(ReleaseOf(acquire->at("id"))));
}

TEST_F(DocumentPages, AtMost128RequestsWait) {
  const std::string hash = Hash('5');
  MakeRetainedDocument(hash);
  auto& silent = Renderer();
  std::atomic<bool> wanted{true};
  std::vector<std::future<Outcome>> waiting;
  // 128 requests wait on a renderer that never answers; the shared flag lets all of them be
  // cancelled later.
  for (int page = 1; page <= 128; ++page) waiting.push_back(AcquireAsync(hash, page, [&] { return wanted.load(); }));
  for (int page = 1; page <= 128; ++page) ASSERT_TRUE(silent.WaitFor(AcquireOf(page))) << page;

  try {
    // The 129th is refused at once with a fixed message rather than waiting.
    Acquire(hash, 129, true, {});
    ADD_FAILURE() << "a 129th request was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Too many pending document readers");
  }
  wanted = false;
  // All 128 end as cancelled once the flag turns off.
  for (auto& f : waiting) EXPECT_TRUE(Get(f).cancelled);
  // Room again once they are gone.
  silent.Close();
}

TEST_F(DocumentPages, ANewerPageChangeOfTheSameKeySupersedesTheOlder) {
  const std::string hash = Hash('6');
  MakeRetainedDocument(hash);
  MakeResource(Hash('7'));
  // A document that is not retained needs no renderer, so PrepareChange returns an empty Page with
  // no handle and no commit.
  const Page plain = PrepareChange(Hash('7'), 1, "p/" + Hash('7'));
  EXPECT_TRUE(plain.path.empty());
  EXPECT_FALSE(plain.handle);
  EXPECT_FALSE(plain.commit);

  // Page 1 is never answered; page 2 and 3 are.
  auto pages = Pages();
  auto& renderer = Renderer([pages](const json& acquire) -> std::optional<std::string> {
    if (acquire.at("page") == 1) return std::nullopt;
    return pages(acquire);
  });
  const std::string key = "p/" + hash;
  auto older = std::async(std::launch::async, [&] {
    Outcome outcome;
    try {
      outcome.page = PrepareChange(hash, 1, key);
    } catch (const PageRequestCancelled& e) {
      outcome.cancelled = true;
      outcome.error = e.what();
    }
    return outcome;
  });
  ASSERT_TRUE(renderer.WaitFor(AcquireOf(1)));
  // A change with the same key cancels the older one still waiting on its reply.
  Page newer = PrepareChange(hash, 2, key);
  const Outcome olderOutcome = Get(older);
  EXPECT_TRUE(olderOutcome.cancelled);
  EXPECT_EQ(olderOutcome.error, "Document page request was cancelled");

  // wanted reports whether this change is still the newest for its key, and commit runs the
  // callback only while it is.
  ASSERT_TRUE(newer.wanted && newer.commit);
  EXPECT_TRUE(newer.wanted());
  int runs = 0;
  newer.commit([&] { ++runs; });
  EXPECT_EQ(runs, 1);

  // A third change for the key makes the second unwanted; its commit throws without running the
  // callback, so runs stays 1.
  Page newest = PrepareChange(hash, 3, key);
  EXPECT_FALSE(newer.wanted());
  try {
    newer.commit([&] { ++runs; });
    ADD_FAILURE() << "a superseded change committed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Document page request was superseded before commit");
  }
  EXPECT_EQ(runs, 1);
  // Other keys are independent.
  Page other = PrepareChange(hash, 3, "q/" + hash);
  EXPECT_TRUE(newest.wanted());
  EXPECT_TRUE(other.wanted());
}

}  // namespace
