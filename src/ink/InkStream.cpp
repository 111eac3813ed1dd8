// Parsing and checking the page's ink messages, writing the selection line, and the outbox.
#include "ink/InkStream.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ink/InkBoard.h"
#include "logging/Log.h"
#include "util/BoundedJson.h"

namespace pexon::ink {
namespace {

using Json = nlohmann::json;

// What is wrong with a line; never leaves ParseInkLine.
struct Invalid {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw Invalid{std::move(text)}; }

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxValue = 4096;
constexpr std::size_t kMaxPointElements = 1024;
constexpr float kMaxStrokeWidth = 0.05f;
constexpr float kMaxTextSize = 0.2f;

const char* const kToolError =
    "\"tool\" is not \"laser\", \"pen\" or \"eraser\" (or, hovering, \"text\"; beginning, \"rectangle\", "
    "\"ellipse\" or \"arrow\")";

class Reader {
 public:
  explicit Reader(const Json& object) : object_(object) {}

  bool Has(const char* key) const { return object_.contains(key); }

  const Json& Required(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) Fail("missing " + Quoted(key));
    return *it;
  }

  std::string Name(const char* key) const { return NameOf(Required(key), key); }

  std::string OptionalName(const char* key) const { return Has(key) ? NameOf(object_.at(key), key) : std::string(); }

  std::string Scene() const {
    const std::string presentation = NonEmptyString("presentation");
    const std::string scene = NonEmptyString("scene");
    return SceneKey(presentation, scene);
  }

  Point FramePoint() const {
    return {float(std::clamp(Coordinate(Required("x")), 0.0, 1.0)),
            float(std::clamp(Coordinate(Required("y")), 0.0, 1.0))};
  }

  Point GesturePoint() const {
    const double x = Coordinate(Required("x"));
    const double y = Coordinate(Required("y"));
    if (x < -1 || x > 2 || y < -1 || y > 2) Fail("a gesture point is too far off the frame");
    return {float(x), float(y)};
  }

  float Number(const char* key, double lo, double hi) const { return NumberOf(Required(key), key, lo, hi); }

  float Size(const char* key, float max) const { return SizeOf(Required(key), key, max); }

  std::optional<float> OptionalSize(const char* key, float max) const {
    if (!Has(key)) return std::nullopt;
    return SizeOf(object_.at(key), key, max);
  }

  std::optional<float> OptionalNumber(const char* key, double lo, double hi) const {
    if (!Has(key)) return std::nullopt;
    return NumberOf(object_.at(key), key, lo, hi);
  }

  bool Flag(const char* key) const { return FlagOf(Required(key), key); }

  bool OptionalFlag(const char* key) const { return Has(key) && FlagOf(object_.at(key), key); }

  Rgb Color() const { return ColorOf(Required("color")); }

  std::optional<Rgb> OptionalColor() const {
    if (!Has("color")) return std::nullopt;
    return ColorOf(object_.at("color"));
  }

  Tool ToolOf(bool beginning) const {
    const Json& value = Required("tool");
    if (value.is_string()) {
      const std::string& name = value.get_ref<const std::string&>();
      if (name == "laser") return Tool::laser;
      if (name == "pen") return Tool::pen;
      if (name == "eraser") return Tool::eraser;
      if (name == "text" && !beginning) return Tool::text;
      if (beginning) {
        if (name == "rectangle") return Tool::rectangle;
        if (name == "ellipse") return Tool::ellipse;
        if (name == "arrow") return Tool::arrow;
      }
    }
    Fail(kToolError);
  }

  std::string Value() const {
    const Json& value = Required("value");
    if (!value.is_string()) Fail("\"value\" is not a string");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxValue) Fail("\"value\" is too long");
    return text;
  }

  std::size_t Index(const char* key, std::size_t codePoints) const { return IndexOf(Required(key), key, codePoints); }

  std::optional<std::size_t> OptionalIndex(const char* key, std::size_t codePoints) const {
    if (!Has(key)) return std::nullopt;
    return IndexOf(object_.at(key), key, codePoints);
  }

  std::vector<Point> Points() const {
    const Json& value = Required("points");
    if (!value.is_array()) Fail("\"points\" is not an array");
    const std::size_t n = value.size();
    if (n > kMaxPointElements) Fail("too many points");
    if (n < 2 || n % 2 != 0) Fail("\"points\" is not x,y pairs");
    std::vector<Point> points;
    points.reserve(n / 2);
    for (std::size_t i = 0; i < n; i += 2) {
      points.push_back({float(std::clamp(Coordinate(value[i]), 0.0, 1.0)),
                        float(std::clamp(Coordinate(value[i + 1]), 0.0, 1.0))});
    }
    return points;
  }

  std::optional<NewText> Created() const {
    if (!Has("new")) return std::nullopt;
    const Json& value = object_.at("new");
    if (!value.is_object()) Fail("\"new\" is not an object");
    const Reader inner(value);
    NewText created;
    created.id = inner.Name("id");
    created.color = inner.Color();
    created.size = inner.Size("size", kMaxTextSize);
    return created;
  }

  OrderTo To() const {
    const Json& value = Required("to");
    if (value.is_string()) {
      const std::string& name = value.get_ref<const std::string&>();
      if (name == "forward") return OrderTo::forward;
      if (name == "backward") return OrderTo::backward;
      if (name == "front") return OrderTo::front;
      if (name == "back") return OrderTo::back;
    }
    Fail("\"to\" is not \"forward\", \"backward\", \"front\" or \"back\"");
  }

 private:
  static std::string NameOf(const Json& value, const char* key) {
    if (!value.is_string()) Fail(Quoted(key) + " is not a string");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxName) Fail(Quoted(key) + " is empty or too long");
    return text;
  }

  std::string NonEmptyString(const char* key) const {
    const Json& value = Required(key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      Fail(Quoted(key) + " is not a non-empty string");
    }
    return value.get<std::string>();
  }

  static double Coordinate(const Json& value) {
    if (!value.is_number()) Fail("a coordinate is not a number");
    const double v = value.get<double>();
    if (!std::isfinite(v)) Fail("a coordinate is not finite");
    return v;
  }

  static float NumberOf(const Json& value, const char* key, double lo, double hi) {
    if (!value.is_number()) Fail(Quoted(key) + " is not a number");
    const double v = value.get<double>();
    if (!(v >= lo && v <= hi)) Fail(Quoted(key) + " is out of range");
    return float(v);
  }

  static float SizeOf(const Json& value, const char* key, float max) {
    const float v = NumberOf(value, key, 0, double(max));
    if (!(value.get<double>() > 0)) Fail(Quoted(key) + " is out of range");
    return v;
  }

  static bool FlagOf(const Json& value, const char* key) {
    if (!value.is_boolean()) Fail(Quoted(key) + " is not a boolean");
    return value.get<bool>();
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static Rgb ColorOf(const Json& value) {
    if (!value.is_string()) Fail("\"color\" is not a string");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') Fail("\"color\" is not #rrggbb");
    Rgb color{};
    for (int i = 0; i < 3; ++i) {
      const int hi = HexDigit(text[size_t(1 + 2 * i)]);
      const int lo = HexDigit(text[size_t(2 + 2 * i)]);
      if (hi < 0 || lo < 0) Fail("\"color\" is not #rrggbb");
      color[size_t(i)] = std::uint8_t(hi * 16 + lo);
    }
    return color;
  }

  static std::size_t IndexOf(const Json& value, const char* key, std::size_t codePoints) {
    std::uint64_t index = 0;
    if (value.is_number_unsigned()) {
      index = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      index = std::uint64_t(value.get<std::int64_t>());
    } else {
      Fail(Quoted(key) + " is not a whole number");
    }
    if (index > codePoints) Fail(Quoted(key) + " is past the text");
    return std::size_t(index);
  }

  const Json& object_;
};

InkMessage ParseMessage(const Json& object) {
  const auto type = object.find("type");
  if (type == object.end()) Fail("missing \"type\"");
  if (!type->is_string()) Fail("unknown \"type\"");
  const std::string& name = type->get_ref<const std::string&>();
  const Reader r(object);

  if (name == "begin") {
    Begin m;
    m.tool = r.ToolOf(true);
    m.id = r.Name("id");
    if (m.tool != Tool::eraser) m.color = r.Color();
    m.width = r.Size("width", kMaxStrokeWidth);
    m.scene = r.Scene();
    m.at = r.FramePoint();
    return m;
  }
  if (name == "extend") {
    Extend m;
    m.id = r.Name("id");
    m.points = r.Points();
    m.alt = r.OptionalFlag("alt");
    m.shift = r.OptionalFlag("shift");
    return m;
  }
  if (name == "end") {
    End m;
    m.id = r.Name("id");
    m.request = r.OptionalName("request");
    m.select = r.OptionalFlag("select");
    return m;
  }
  if (name == "hover") {
    Hover m;
    m.tool = r.ToolOf(false);
    if (m.tool == Tool::laser || m.tool == Tool::pen) m.color = r.Color();
    m.at = r.FramePoint();
    return m;
  }
  if (name == "hoverOff") return HoverOff{};
  if (name == "undo") return Undo{};
  if (name == "redo") return Redo{};
  if (name == "clear") return Clear{};
  if (name == "textAt") {
    TextAt m;
    m.request = r.Name("request");
    m.scene = r.Scene();
    m.at = r.GesturePoint();
    m.created = r.Created();
    return m;
  }
  if (name == "textOpen") {
    TextOpen m;
    m.id = r.Name("id");
    m.request = r.Name("request");
    return m;
  }
  if (name == "textSet") {
    TextSet m;
    m.id = r.Name("id");
    m.value = r.Value();
    const std::size_t n = CodePoints(m.value);
    m.caret = r.Index("caret", n);
    m.anchor = r.OptionalIndex("anchor", n).value_or(m.caret);
    return m;
  }
  if (name == "grab") {
    Grab m;
    m.at = r.GesturePoint();
    m.scene = r.Scene();
    m.add = r.Flag("add");
    m.alt = r.Flag("alt");
    m.request = r.Name("request");
    return m;
  }
  if (name == "drag") {
    Drag m;
    m.at = r.GesturePoint();
    m.shift = r.Flag("shift");
    return m;
  }
  if (name == "drop") return Drop{};
  if (name == "selectAll") return SelectAll{};
  if (name == "deselect") return Deselect{};
  if (name == "delete") return Delete{};
  if (name == "restyle") {
    Restyle m;
    m.color = r.OptionalColor();
    m.size = r.OptionalSize("size", kMaxTextSize);
    m.scale = r.OptionalNumber("scale", 0.5, 2);
    if (!m.color && !m.size && !m.scale) Fail("a restyle without \"color\", \"size\" or \"scale\"");
    return m;
  }
  if (name == "nudge") {
    Nudge m;
    m.dx = r.Number("x", -100, 100);
    m.dy = r.Number("y", -100, 100);
    return m;
  }
  if (name == "duplicate") return Duplicate{};
  if (name == "copy") return Copy{};
  if (name == "cut") return Cut{};
  if (name == "paste") {
    Paste m;
    m.scene = r.Scene();
    m.at = r.FramePoint();
    return m;
  }
  if (name == "textPaste") {
    TextPaste m;
    m.id = r.Name("id");
    m.color = r.Color();
    m.size = r.Size("size", kMaxTextSize);
    m.value = r.Value();
    m.scene = r.Scene();
    m.at = r.FramePoint();
    if (m.value.empty()) Fail("\"value\" is empty");
    return m;
  }
  if (name == "order") return Order{r.To()};
  Fail("unknown \"type\"");
}

double Snapped(double v, double step) { return std::round(v / step) * step; }

std::string Hex(const Rgb& color) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color[0], color[1], color[2]);
  return text;
}

const char* HandlesName(Handles handles) {
  switch (handles) {
    case Handles::corners:
      return "corners";
    case Handles::all:
      return "all";
    case Handles::text:
      return "text";
    default:
      return "none";
  }
}

}  // namespace

ParsedLine ParseInkLine(std::string_view line) {
  const Json document = pexon::util::ParseBoundedJsonOrDiscarded<Json>(line);
  if (document.is_discarded()) return {std::nullopt, "not JSON"};
  if (!document.is_object()) return {std::nullopt, "not a JSON object"};
  try {
    return {ParseMessage(document), {}};
  } catch (const Invalid& invalid) {
    return {std::nullopt, invalid.text};
  } catch (const Json::exception&) {
    // Every member is checked before it is read; this is only a guard.
    return {std::nullopt, "not JSON"};
  }
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string SelectionLine(cv::Size frame, const std::optional<SelectionLook>& look,
                          const std::vector<ToldMark>& items, const std::optional<ToldEditing>& editing) {
  Json line = Json::object();
  if (look && look->handles != Handles::none) {
    const TurnedBox& box = look->box;
    line["box"] = {{"cx", Snapped(box.center.x, 0.01)},
                   {"cy", Snapped(box.center.y, 0.01)},
                   {"width", Snapped(box.width, 0.01)},
                   {"height", Snapped(box.height, 0.01)},
                   {"angle", Snapped(box.angle, 0.0001)}};
  } else {
    line["box"] = nullptr;
  }
  const TextShape* edited = editing ? std::get_if<TextShape>(&editing->mark.get().shape) : nullptr;
  if (edited) {
    Json e = Json::object();
    e["id"] = editing->mark.get().id;
    e["text"] = edited->value;
    if (editing->request.empty()) {
      e["request"] = nullptr;
    } else {
      e["request"] = std::string(editing->request);
    }
    e["caret"] = editing->caret;
    e["size"] = Snapped(editing->size, 0.000001);
    e["color"] = Hex(editing->mark.get().color);
    line["editing"] = std::move(e);
  } else {
    line["editing"] = nullptr;
  }
  if (std::int64_t(frame.width) * frame.height >= 1) {
    line["frame"] = {{"width", frame.width}, {"height", frame.height}};
  } else {
    line["frame"] = nullptr;
  }
  line["handles"] = HandlesName(look ? look->handles : Handles::none);
  Json list = Json::array();
  for (const ToldMark& item : items) {
    const Mark& mark = item.mark.get();
    Json entry = Json::object();
    entry["id"] = mark.id;
    entry["color"] = Hex(mark.color);
    if (const TextShape* text = std::get_if<TextShape>(&mark.shape)) {
      entry["kind"] = "text";
      entry["text"] = text->value;
      entry["size"] = Snapped(item.size, 0.000001);
    } else {
      entry["kind"] = "pen";
    }
    list.push_back(std::move(entry));
  }
  line["items"] = std::move(list);
  line["type"] = "selection";
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void InkOutbox::Post(std::string line) {
  {
    std::lock_guard lock(mutex);
    latest = std::move(line);
    ++sequence;
  }
  cv.notify_all();
}

std::string InkOutbox::Latest() {
  std::lock_guard lock(mutex);
  return latest;
}

// ---- The page's connection

namespace {

// Sends all of `bytes`; false (errno kept) when a call sends nothing or fails. Never raises SIGPIPE.
bool SendAll(int socket, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

void SetTimeout(int socket, int option, long microseconds) {
  timeval tv{};
  tv.tv_sec = microseconds / 1000000;
  tv.tv_usec = microseconds % 1000000;
  ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

bool PostLines(std::string& buffer, InkBoard& board) {
  std::size_t start = 0;
  for (std::size_t newline; (newline = buffer.find('\n', start)) != std::string::npos; start = newline + 1) {
    const std::string_view line(buffer.data() + start, newline - start);
    if (line.empty()) continue;
    ParsedLine parsed = ParseInkLine(line);
    if (!parsed.message) {
      PEXON_ERROR("tcp", "INK_STREAM: closing the line on an invalid message ({})", parsed.error);
      return false;
    }
    board.Post(std::move(*parsed.message));
  }
  buffer.erase(0, start);
  if (buffer.size() > kMaxInkLineBytes) {
    PEXON_ERROR("tcp", "INK_STREAM: closing the line on a {}-byte line", buffer.size());
    return false;
  }
  return true;
}

void WriteOutbox(int socket, InkOutbox& outbox, const bool& stop) {
  std::uint64_t seen = 0;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(outbox.mutex);
      outbox.cv.wait(lock, [&] { return stop || outbox.sequence != seen; });
      if (stop) return;
      line = outbox.latest;
      seen = outbox.sequence;
    }
    line.push_back('\n');
    if (!SendAll(socket, line)) {
      PEXON_WARN("tcp", "INK_STREAM: writing to the page failed ({})", std::strerror(errno));
      return;
    }
  }
}

void ServeInkStream(int socket, std::string_view leftover, InkBoard& board, const std::atomic<bool>& running) {
  if (!SendAll(socket, "{\"success\":true}\n")) {
    PEXON_WARN("tcp", "INK_STREAM: the peer left before the line opened");
    return;
  }
  PEXON_INFO("tcp", "INK_STREAM: open");
  SetTimeout(socket, SO_RCVTIMEO, 500000);
  SetTimeout(socket, SO_SNDTIMEO, 2000000);

  InkOutbox& outbox = board.outbox();
  bool stop = false;  // guarded by the outbox's mutex
  std::thread writer([socket, &outbox, &stop] { WriteOutbox(socket, outbox, stop); });

  std::string buffer(leftover);
  if (PostLines(buffer, board)) {
    char chunk[4096];
    while (running.load()) {
      const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, std::size_t(n));
        if (!PostLines(buffer, board)) break;
      } else if (n == 0) {
        break;
      } else if (errno == EAGAIN || errno == EINTR) {
        continue;
      } else {
        PEXON_WARN("tcp", "INK_STREAM: read failed ({})", std::strerror(errno));
        break;
      }
    }
  }

  {
    std::lock_guard lock(outbox.mutex);
    stop = true;
  }
  outbox.cv.notify_all();
  writer.join();
  board.PostDisconnect();
  PEXON_INFO("tcp", "INK_STREAM: closed");
}

}  // namespace pexon::ink
