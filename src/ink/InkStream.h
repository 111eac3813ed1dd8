#pragma once
// The messages of the ink stream: one JSON object per line from the page, parsed and checked into
// an InkMessage; the selection line the engine answers with; and the latest-wins outbox between the
// board and the stream's writer.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "ink/InkMark.h"

namespace pexon::ink {

enum class OrderTo : std::int32_t { forward = 0, backward = 1, front = 2, back = 3 };

struct NewText {
  std::string id;
  Rgb color{};
  float size = 0;
  bool operator==(const NewText&) const = default;
};

struct Begin {
  Tool tool = Tool::pen;
  std::string id;
  Rgb color{};
  float width = 0;
  std::string scene;
  Point at;
};
struct Extend {
  std::string id;
  std::vector<Point> points;
  bool alt = false;
  bool shift = false;
};
struct End {
  std::string id;
  std::string request;
  bool select = false;
};
struct Hover {
  Tool tool = Tool::pen;
  Rgb color{};
  Point at;
};
struct HoverOff {};
struct Undo {};
struct Redo {};
struct Clear {};
struct TextAt {
  std::string request;
  std::string scene;
  Point at;
  std::optional<NewText> created;
};
struct TextOpen {
  std::string id;
  std::string request;
};
struct TextSet {
  std::string id;
  std::string value;
  std::size_t caret = 0;
  std::size_t anchor = 0;
};
struct Grab {
  Point at;
  std::string scene;
  bool add = false;
  bool alt = false;
  std::string request;
};
struct Drag {
  Point at;
  bool shift = false;
};
struct Drop {};
struct SelectAll {};
struct Deselect {};
struct Delete {};
struct Restyle {
  std::optional<Rgb> color;
  std::optional<float> size;
  std::optional<float> scale;
};
struct Nudge {
  float dx = 0;
  float dy = 0;
};
struct Duplicate {};
struct Copy {};
struct Cut {};
struct Paste {
  std::string scene;
  Point at;
};
struct TextPaste {
  std::string id;
  Rgb color{};
  float size = 0;
  std::string value;
  std::string scene;
  Point at;
};
struct Order {
  OrderTo to = OrderTo::forward;
};

using InkMessage = std::variant<Begin, Extend, End, Hover, HoverOff, Undo, Redo, Clear, TextAt, TextOpen, TextSet,
                                Grab, Drag, Drop, SelectAll, Deselect, Delete, Restyle, Nudge, Duplicate, Copy, Cut,
                                Paste, TextPaste, Order>;

// One parsed line, or the text saying what is wrong with it.
struct ParsedLine {
  std::optional<InkMessage> message;
  std::string error;
};

// Parses one line (without its newline). Never throws for bad input.
ParsedLine ParseInkLine(std::string_view line);

// The number of UTF-8 code points: the bytes that are not continuation bytes. No validation.
std::size_t CodePoints(std::string_view text);

// A selected mark as the selection line tells it; `size` is a text mark's size as a fraction of
// the frame width.
struct ToldMark {
  std::reference_wrapper<const Mark> mark;
  double size = 0;
};

struct ToldEditing {
  std::reference_wrapper<const Mark> mark;
  double size = 0;
  std::uint64_t caret = 0;
  std::string_view request;
};

// The selection line: one compact JSON object, members in ascending byte order, no newline.
std::string SelectionLine(cv::Size frame, const std::optional<SelectionLook>& look,
                          const std::vector<ToldMark>& items, const std::optional<ToldEditing>& editing);

// Hands the newest selection line to the stream's writer; only the newest is kept.
class InkOutbox {
 public:
  explicit InkOutbox(std::string initial) : latest(std::move(initial)) {}
  InkOutbox(const InkOutbox&) = delete;
  InkOutbox& operator=(const InkOutbox&) = delete;

  void Post(std::string line);
  std::string Latest();

  // The writer waits on these itself.
  std::mutex mutex;
  std::condition_variable cv;
  std::string latest;
  std::uint64_t sequence = 1;
};

// ---- The page's connection

class InkBoard;

// The longest unterminated line the stream keeps while waiting for its newline.
inline constexpr std::size_t kMaxInkLineBytes = 65536;

// Runs one ink stream on `socket` after the command server handed it over: answers
// {"success":true} and a line feed, then posts every line from the page to `board` and sends the
// board's newest selection line back from a writer thread, until the page leaves, a line is bad or
// `running` turns false. The socket stays open; the caller owns it.
void ServeInkStream(int socket, std::string_view leftover, InkBoard& board, const std::atomic<bool>& running);

// Posts every complete line of `buffer` to `board` and keeps the unterminated rest. False closes
// the stream: a line that does not parse, or a rest longer than kMaxInkLineBytes.
bool PostLines(std::string& buffer, InkBoard& board);

// The writer of one stream: sends each newest line of `outbox` (the current one first) until
// `stop`, guarded by the outbox's mutex, is set or a send fails.
void WriteOutbox(int socket, InkOutbox& outbox, const bool& stop);

}  // namespace pexon::ink
