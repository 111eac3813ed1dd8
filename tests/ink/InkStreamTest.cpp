// The ink stream's messages: every error text, the edge cases of the readers, the parsed fields of
// each kind, the selection line and the outbox.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ink/InkStream.h"

using namespace pexon::ink;

namespace {

// Builds a JSON array of `elements` numbers, each 0.5. The count is of numbers, not pairs, so 1024
// elements make 512 points and 3 make an odd list.
std::string Points(int elements) {
  std::string list;
  for (int i = 0; i < elements; ++i) list += (i ? "," : "") + std::string("0.5");
  return "[" + list + "]";
}

// Lines built from this fragment parse to SceneKey("p1", "s1").
const std::string kScene = R"("presentation":"p1","scene":"s1")";

// Builds a begin line from the given members, plus the scene and the point (0.5, 0.5).
std::string BeginLine(const std::string& members) {
  return R"({"type":"begin",)" + members + "," + kScene + R"(,"x":0.5,"y":0.5})";
}

struct ErrorCase {
  std::string line;
  std::string error;
};

}  // namespace

TEST(InkStreamParse, RefusesEachFaultWithItsText) {
  const std::string pen = R"("tool":"pen","id":"a","color":"#ff0000")";
  // Besides the texts, the cases pin several behaviours. Text after a complete object is "not
  // JSON", and a numeric type counts as unknown. An id of 65 characters fails, as does a width of
  // 0 or 0.051. A colour needs '#' and six hex digits. A caret written as 2.0 is refused though it
  // is whole. In a nudge, 101 is out of range.
  const std::vector<ErrorCase> cases = {
      {"{", "not JSON"},
      {R"({"type":"undo"} x)", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"id":"a"})", "missing \"type\""},
      {R"({"type":"draw"})", "unknown \"type\""},
      {R"({"type":3})", "unknown \"type\""},
      {BeginLine(R"("tool":"text","id":"a","color":"#ff0000","width":0.01)"),
       "\"tool\" is not \"laser\", \"pen\" or \"eraser\" (or, hovering, \"text\"; beginning, \"rectangle\", "
       "\"ellipse\" or \"arrow\")"},
      {R"({"type":"hover","tool":"arrow","x":0.5,"y":0.5})",
       "\"tool\" is not \"laser\", \"pen\" or \"eraser\" (or, hovering, \"text\"; beginning, \"rectangle\", "
       "\"ellipse\" or \"arrow\")"},
      {BeginLine(R"("tool":"pen","color":"#ff0000","width":0.01)"), "missing \"id\""},
      {BeginLine(R"("tool":"pen","id":7,"color":"#ff0000","width":0.01)"), "\"id\" is not a string"},
      {BeginLine(R"("tool":"pen","id":"","color":"#ff0000","width":0.01)"), "\"id\" is empty or too long"},
      {BeginLine(R"("tool":"pen","id":")" + std::string(65, 'i') + R"(","color":"#ff0000","width":0.01)"),
       "\"id\" is empty or too long"},
      {BeginLine(R"("tool":"pen","id":"a","width":0.01)"), "missing \"color\""},
      {BeginLine(R"("tool":"pen","id":"a","color":255,"width":0.01)"), "\"color\" is not a string"},
      {BeginLine(R"("tool":"pen","id":"a","color":"#ABCDEG","width":0.01)"), "\"color\" is not #rrggbb"},
      {BeginLine(R"("tool":"pen","id":"a","color":"0ABCDEF","width":0.01)"), "\"color\" is not #rrggbb"},
      {BeginLine(R"("tool":"pen","id":"a","color":"#ABCDE","width":0.01)"), "\"color\" is not #rrggbb"},
      {BeginLine(pen + R"(,"width":0)"), "\"width\" is out of range"},
      {BeginLine(pen + R"(,"width":0.051)"), "\"width\" is out of range"},
      {BeginLine(pen + R"(,"width":"thin")"), "\"width\" is not a number"},
      {R"({"type":"begin",)" + pen + R"(,"width":0.01,"scene":"s1","x":0.5,"y":0.5})", "missing \"presentation\""},
      {R"({"type":"begin",)" + pen + R"(,"width":0.01,"presentation":"","scene":"s1","x":0.5,"y":0.5})",
       "\"presentation\" is not a non-empty string"},
      {R"({"type":"begin",)" + pen + R"(,"width":0.01,)" + kScene + R"(,"x":"left","y":0.5})",
       "a coordinate is not a number"},
      {R"({"type":"begin",)" + pen + R"(,"width":0.01,)" + kScene + R"(,"x":0.5})", "missing \"y\""},
      {R"({"type":"grab","x":2.5,"y":0.5,)" + kScene + R"(,"add":false,"alt":false,"request":"r"})",
       "a gesture point is too far off the frame"},
      {R"({"type":"grab","x":0.5,"y":0.5,)" + kScene + R"(,"add":1,"alt":false,"request":"r"})",
       "\"add\" is not a boolean"},
      {R"({"type":"extend","id":"a","points":{}})", "\"points\" is not an array"},
      {R"({"type":"extend","id":"a","points":)" + Points(1026) + "}", "too many points"},
      {R"({"type":"extend","id":"a","points":)" + Points(3) + "}", "\"points\" is not x,y pairs"},
      {R"({"type":"extend","id":"a","points":[]})", "\"points\" is not x,y pairs"},
      {R"({"type":"extend","id":"a","points":[0.1,"y"]})", "a coordinate is not a number"},
      {R"({"type":"extend","id":"a","points":[0.1,0.2],"alt":"yes"})", "\"alt\" is not a boolean"},
      {R"({"type":"end","id":"a","request":""})", "\"request\" is empty or too long"},
      {R"({"type":"textSet","id":"a","value":"héllo","caret":6})", "\"caret\" is past the text"},
      {R"({"type":"textSet","id":"a","value":"héllo","caret":-1})", "\"caret\" is not a whole number"},
      {R"({"type":"textSet","id":"a","value":"héllo","caret":2.0})", "\"caret\" is not a whole number"},
      {R"({"type":"textSet","id":"a","value":"abc","caret":1,"anchor":4})", "\"anchor\" is past the text"},
      {R"({"type":"textSet","id":"a","value":7,"caret":0})", "\"value\" is not a string"},
      {R"({"type":"textSet","id":"a","value":")" + std::string(4097, 'v') + R"(","caret":0})",
       "\"value\" is too long"},
      {R"({"type":"textAt","request":"r",)" + kScene + R"(,"x":0.5,"y":0.5,"new":null})",
       "\"new\" is not an object"},
      {R"({"type":"textAt","request":"r",)" + kScene + R"(,"x":0.5,"y":0.5,"new":{"id":"t","color":"#000000"}})",
       "missing \"size\""},
      {R"({"type":"restyle"})", "a restyle without \"color\", \"size\" or \"scale\""},
      {R"({"type":"restyle","scale":2.5})", "\"scale\" is out of range"},
      {R"({"type":"restyle","size":0.21})", "\"size\" is out of range"},
      {R"({"type":"nudge","x":101,"y":0})", "\"x\" is out of range"},
      {R"({"type":"nudge","x":1})", "missing \"y\""},
      {R"({"type":"order","to":"up"})", "\"to\" is not \"forward\", \"backward\", \"front\" or \"back\""},
      {R"({"type":"textPaste","id":"t","color":"#000000","size":0.05,"value":"",)" + kScene +
           R"(,"x":0.5,"y":0.5})",
       "\"value\" is empty"},
  };
  // Each case must fail with exactly its own text.
  for (const ErrorCase& c : cases) {
    const ParsedLine parsed = ParseInkLine(c.line);
    // A refused line carries no message.
    EXPECT_FALSE(parsed.message.has_value()) << c.line.substr(0, 120);
    // Lines are cut to 120 characters in failure output, since some cases run past 4000.
    EXPECT_EQ(parsed.error, c.error) << c.line.substr(0, 120);
  }
}

TEST(InkStreamParse, ReadsTheFieldsOfEachKind) {
  // Falls back to Undo when parsing fails, so the typed std::get that follows throws
  // std::bad_variant_access instead of reading an empty optional.
  auto parse = [](const std::string& line) {
    ParsedLine parsed = ParseInkLine(line);
    EXPECT_TRUE(parsed.message.has_value()) << parsed.error << " in " << line.substr(0, 120);
    return parsed.message.value_or(InkMessage{Undo{}});
  };

  const InkMessage begin =
      parse(BeginLine(R"("tool":"arrow","id":")" + std::string(64, 'i') + R"(","color":"#ABCDEF","width":0.05)"));
  const auto& b = std::get<Begin>(begin);
  EXPECT_EQ(b.tool, Tool::arrow);
  EXPECT_EQ(b.id.size(), 64u);
  // Upper-case hex is accepted: AB, CD and EF are 171, 205 and 239.
  EXPECT_EQ(b.color, (Rgb{171, 205, 239}));
  EXPECT_FLOAT_EQ(b.width, 0.05f);
  EXPECT_EQ(b.scene, SceneKey("p1", "s1"));

  // Frame points are clamped into the frame; an eraser needs no colour.
  const auto clamped = std::get<Begin>(parse(R"({"type":"begin","tool":"eraser","id":"e","width":0.02,)" + kScene +
                                              R"(,"x":1.7,"y":-0.5})"));
  // 1.7 is clamped to 1 and -0.5 to 0.
  EXPECT_EQ(clamped.at, (Point{1.f, 0.f}));
  // An eraser sent without a colour gets black.
  EXPECT_EQ(clamped.color, (Rgb{0, 0, 0}));

  // Gesture points are kept off the frame within [-1, 2].
  const auto grab = std::get<Grab>(
      parse(R"({"type":"grab","x":1.7,"y":-1,)" + kScene + R"(,"add":true,"alt":false,"request":"r9"})"));
  // 1.7 and -1 lie within the gesture range, so they come through unchanged.
  EXPECT_FLOAT_EQ(grab.at.x, 1.7f);
  EXPECT_FLOAT_EQ(grab.at.y, -1.f);
  EXPECT_TRUE(grab.add);
  EXPECT_EQ(grab.request, "r9");

  const auto hover = std::get<Hover>(parse(R"({"type":"hover","tool":"text","x":0.5,"y":0.5})"));
  EXPECT_EQ(hover.tool, Tool::text);

  const auto extend = std::get<Extend>(parse(R"({"type":"extend","id":"a","points":)" + Points(1024) + "}"));
  // A list of 1024 numbers is accepted as 512 points, and alt defaults to false.
  EXPECT_EQ(extend.points.size(), 512u);
  EXPECT_FALSE(extend.alt);
  const auto clampedExtend = std::get<Extend>(parse(R"({"type":"extend","id":"a","points":[1.5,-2,0,1],"shift":true})"));
  // Each pair is clamped on its own, so (1.5, -2) becomes (1, 0).
  EXPECT_EQ(clampedExtend.points, (std::vector<Point>{{1, 0}, {0, 1}}));
  EXPECT_TRUE(clampedExtend.shift);

  const auto end = std::get<End>(parse(R"({"type":"end","id":"a"})"));
  // An end without a request gives an empty one, and select defaults to false.
  EXPECT_TRUE(end.request.empty());
  EXPECT_FALSE(end.select);

  // Five code points in six bytes: a caret of 2 is inside, 5 is the end.
  const auto set = std::get<TextSet>(parse(R"({"type":"textSet","id":"a","value":"héllo","caret":2})"));
  EXPECT_EQ(set.caret, 2u);
  // Without "anchor", the anchor equals the caret.
  EXPECT_EQ(set.anchor, 2u);
  // A caret of 5 is the end of the five-code-point text and still valid.
  EXPECT_EQ(std::get<TextSet>(parse(R"({"type":"textSet","id":"a","value":"héllo","caret":5,"anchor":0})")).anchor, 0u);

  const auto at = std::get<TextAt>(
      parse(R"({"type":"textAt","request":"r",)" + kScene + R"(,"x":0.5,"y":0.5,"new":{"id":"t","color":"#010203","size":0.2}})"));
  ASSERT_TRUE(at.created.has_value());
  EXPECT_EQ(*at.created, (NewText{"t", {1, 2, 3}, 0.2f}));
  // Without "new", no text is created.
  EXPECT_FALSE(std::get<TextAt>(parse(R"({"type":"textAt","request":"r",)" + kScene + R"(,"x":0.5,"y":0.5})"))
                   .created.has_value());

  const auto restyle = std::get<Restyle>(parse(R"({"type":"restyle","scale":0.5})"));
  // Fields absent from a restyle stay empty.
  EXPECT_FALSE(restyle.color.has_value());
  EXPECT_FLOAT_EQ(restyle.scale.value_or(0), 0.5f);

  const auto nudge = std::get<Nudge>(parse(R"({"type":"nudge","x":-100,"y":2.5})"));
  // Nudges accept fractions and reach down to -100.
  EXPECT_FLOAT_EQ(nudge.dx, -100.f);
  EXPECT_FLOAT_EQ(nudge.dy, 2.5f);
  EXPECT_EQ(std::get<Order>(parse(R"({"type":"order","to":"back"})")).to, OrderTo::back);

  // The kinds in their variant order.
  const std::vector<std::string> kinds = {"hoverOff", "undo",     "redo", "clear",     "drop",
                                          "selectAll", "deselect", "delete", "duplicate", "copy", "cut"};
  // The expected indices pin the order of InkMessage's alternatives, so moving one breaks this
  // loop.
  const std::vector<std::size_t> indices = {4, 5, 6, 7, 13, 14, 15, 16, 19, 20, 21};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Each line carries an unknown "extra" member, which the reader ignores.
    EXPECT_EQ(parse(R"({"type":")" + kinds[i] + R"(","extra":[1]})").index(), indices[i]) << kinds[i];
  }
}

TEST(InkStreamParse, CountsCodePointsByLeadBytes) {
  // An empty string has no code points.
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("héllo"), 5u);
  // A four-byte sequence followed by "!" counts as 2, one per lead byte.
  EXPECT_EQ(CodePoints("\xF0\x9F\x98\x80!"), 2u);
  EXPECT_EQ(CodePoints("\x80\x80"), 0u);  // stray continuation bytes are not counted
}

TEST(InkSelectionLine, StartsEmptyAndWritesSortedSnappedMembers) {
  // With a zero frame size, no look and no editing, every member is null or empty, and the keys
  // come out in alphabetical order.
  EXPECT_EQ(SelectionLine(cv::Size(0, 0), std::nullopt, {}, std::nullopt),
            R"({"box":null,"editing":null,"frame":null,"handles":"none","items":[],"type":"selection"})");

  Mark pen;
  pen.id = "p1";
  pen.color = {255, 0, 16};
  pen.shape = PenShape{0.01f, {{0, 0}}};
  Mark text;
  text.id = "t1";
  text.color = {1, 2, 3};
  text.shape = TextShape{0.05f, "h\xC3\xA9\xFF", {0, 0}, std::nullopt, std::nullopt};

  SelectionLook look;
  // The box's fields are centre, width, height and angle, as the expected output shows.
  look.box = TurnedBox{{100.123456, 50.005}, 20.0049, 10, 0.123456};
  look.handles = Handles::all;
  // The centre snaps to hundredths, so 100.123456 becomes 100.12. Sizes snap to millionths, so
  // 0.0333333333 becomes 0.033333 and 0.0123456789 becomes 0.012346. Colours are written in
  // lower-case hex.
  const std::string line =
      SelectionLine(cv::Size(1920, 1080), look, {ToldMark{pen, 0}, ToldMark{text, 0.0333333333}},
                    ToldEditing{text, 0.0123456789, 3, ""});
  // Snapped values are the nearest whole multiple times the step, written in their shortest form.
  EXPECT_EQ(line,
            R"({"box":{"angle":0.12350000000000001,"cx":100.12,"cy":50.01,"height":10.0,"width":20.0},)"
            R"("editing":{"caret":3,"color":"#010203","id":"t1","request":null,"size":0.012346,"text":"hé�"},)"
            R"("frame":{"height":1080,"width":1920},"handles":"all",)"
            R"("items":[{"color":"#ff0010","id":"p1","kind":"pen"},)"
            R"({"color":"#010203","id":"t1","kind":"text","size":0.033333,"text":"hé�"}],"type":"selection"})");

  // A look without handles writes no box; an editing of a pen mark is not told; a request is.
  look.handles = Handles::none;
  // A frame of 1 × 0 counts as no frame, just as 0 × 0 does.
  EXPECT_EQ(SelectionLine(cv::Size(1, 0), look, {}, ToldEditing{pen, 0, 0, "r"}),
            R"({"box":null,"editing":null,"frame":null,"handles":"none","items":[],"type":"selection"})");
  // A request on the editing is written out even without a look.
  EXPECT_NE(SelectionLine(cv::Size(2, 2), std::nullopt, {}, ToldEditing{text, 0, 0, "r7"}).find(R"("request":"r7")"),
            std::string::npos);
}

TEST(InkOutbox, KeepsOnlyTheNewestLineAndWakesTheWriter) {
  // Constructing with a line counts as the first post, so the sequence starts at 1.
  InkOutbox outbox("first");
  EXPECT_EQ(outbox.Latest(), "first");
  EXPECT_EQ(outbox.sequence, 1u);

  std::string seen;
  std::thread writer([&] {
    std::unique_lock lock(outbox.mutex);
    // The predicate makes the wait return at once if both posts happened before the thread took
    // the lock. Otherwise it keeps waiting through wakeups until the sequence reaches 3.
    outbox.cv.wait(lock, [&] { return outbox.sequence >= 3; });
    // Only the newest line is kept, so the writer reads "third" and "second" is gone.
    seen = outbox.latest;
  });
  outbox.Post("second");
  outbox.Post("third");
  writer.join();
  EXPECT_EQ(seen, "third");
  EXPECT_EQ(outbox.sequence, 3u);
}
