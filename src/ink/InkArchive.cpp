/*
 * Keeps each document's marks as JSON with a first-page thumbnail beside them, and does all
 * writing on one background thread. Save only replaces the document's entry in `pending`, so saves
 * that arrive before the writer reaches it collapse into one write of the newest marks. Run takes
 * one document at a time and drops the mutex while writing; Flush waits on `idle` for an empty
 * queue with `busy` clear. Load reads on the caller's thread and accepts version 1 (list
 * "strokes", pens only) and version 2 (list "marks"); Write always produces version 2.
 */
#include "ink/InkArchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "pixels/ImageFile.h"
#include "logging/Log.h"
#include "platform/SignalStack.h"
#include "util/BoundedJson.h"

namespace pexon::ink {

namespace {

constexpr int kThumbnailWidth = 480;
constexpr std::size_t kLongestText = 4096;
constexpr std::size_t kLongestId = 128;

// Only 1 to 128 ASCII letters, digits, '_' and '-' pass, so an id holds no separator or dot and
// root / id always names a folder directly under root.
bool SafeDocumentId(const std::string& id) {
  if (id.empty() || id.size() > kLongestId) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Narrows the double to float before the finiteness test. A missing member or a non-number throws
// the JSON library's exceptions, which Load catches like the runtime errors; `shownAs` is the name
// the message uses.
float Finite(const nlohmann::json& object, const char* name, const char* shownAs) {
  const float value = static_cast<float>(object.at(name).get<double>());
  if (!std::isfinite(value)) throw std::runtime_error(std::string(shownAs) + " is not finite");
  return value;
}

float Finite(const nlohmann::json& object, const char* name) { return Finite(object, name, name); }

std::int64_t Integer(const nlohmann::json& value, const char* name) {
  if (!value.is_number_integer()) throw std::runtime_error(std::string(name) + " is not an integer");
  return value.get<std::int64_t>();
}

// An optional positive width: absent or null is none.
std::optional<float> OptionalPositive(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  const float value = static_cast<float>(found->get<double>());
  if (!std::isfinite(value)) throw std::runtime_error(std::string(name) + " is not finite");
  if (!(value > 0)) throw std::runtime_error(std::string(name) + " not positive");
  return value;
}

// `latest` is true for version 2 files, where angle and kind are required; a version 1 mark is
// always a pen with the default angle 0. One bad mark makes the whole file unreadable.
SavedMark ReadMark(const nlohmann::json& item, bool latest) {
  SavedMark mark;
  const std::int64_t page = Integer(item.at("page"), "page");
  if (page < 1) throw std::runtime_error("page below 1");
  if (page > std::numeric_limits<int>::max()) throw std::runtime_error("page is not an integer");
  mark.page = static_cast<int>(page);
  const nlohmann::json& rgb = item.at("rgb");
  if (!rgb.is_array() || rgb.size() != 3) throw std::runtime_error("rgb is not 3 values");
  for (std::size_t c = 0; c < 3; ++c) {
    const std::int64_t v = Integer(rgb[c], "rgb");
    // Each channel must be a JSON integer from 0 to 255; 255.0 is refused.
    if (v < 0 || v > 255) throw std::runtime_error("rgb out of range");
    mark.rgb[c] = static_cast<std::uint8_t>(v);
  }
  std::string kind = "pen";
  if (latest) {
    mark.angle = Finite(item, "angle");
    kind = item.at("kind").get<std::string>();
  }
  if (kind == "pen") {
    PenShape pen;
    pen.width = Finite(item, "width");
    if (!(pen.width > 0)) throw std::runtime_error("width not positive");
    const nlohmann::json& points = item.at("points");
    // Points are flat: [0.1, 0.2, 0.3, 0.4] becomes the two points (0.1, 0.2) and (0.3, 0.4). An
    // empty or odd list is refused.
    if (!points.is_array() || points.empty() || points.size() % 2 != 0) {
      throw std::runtime_error("points are not x, y pairs");
    }
    pen.points.reserve(points.size() / 2);
    for (std::size_t i = 0; i < points.size(); i += 2) {
      const float x = static_cast<float>(points[i].get<double>());
      const float y = static_cast<float>(points[i + 1].get<double>());
      if (!std::isfinite(x)) throw std::runtime_error("x is not finite");
      if (!std::isfinite(y)) throw std::runtime_error("y is not finite");
      pen.points.push_back({x, y});
    }
    mark.shape = std::move(pen);
  } else if (kind == "text") {
    TextShape text;
    text.size = Finite(item, "size");
    if (!(text.size > 0)) throw std::runtime_error("size not positive");
    text.value = item.at("value").get<std::string>();
    if (text.value.empty() || text.value.size() > kLongestText) throw std::runtime_error("text empty or too long");
    text.at = {Finite(item, "x"), Finite(item, "y")};
    // An absent or null width or wrap gives none, and ToJson writes none back as null.
    text.width = OptionalPositive(item, "width");
    text.wrap = OptionalPositive(item, "wrap");
    mark.shape = std::move(text);
  } else {
    throw std::runtime_error("unknown kind of mark");
  }
  return mark;
}

std::vector<SavedMark> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open");
  const nlohmann::json document = pexon::util::ParseBoundedJson(in);
  // The version picks the list key; any version other than 1 or 2 is refused.
  const std::int64_t version = Integer(document.at("version"), "version");
  const char* list = nullptr;
  if (version == 2) list = "marks";
  else if (version == 1) list = "strokes";
  else throw std::runtime_error("unknown version");
  std::vector<SavedMark> marks;
  for (const nlohmann::json& item : document.at(list)) marks.push_back(ReadMark(item, version == 2));
  return marks;
}

// Always writes the version 2 form with angle and kind, the shape ReadMark reads back with
// `latest` true. Floats are widened to double for the JSON.
nlohmann::json ToJson(const SavedMark& mark) {
  nlohmann::json item;
  item["page"] = mark.page;
  item["rgb"] = {mark.rgb[0], mark.rgb[1], mark.rgb[2]};
  item["angle"] = static_cast<double>(mark.angle);
  auto optional = [](const std::optional<float>& v) {
    return v ? nlohmann::json(static_cast<double>(*v)) : nlohmann::json(nullptr);
  };
  if (const TextShape* text = std::get_if<TextShape>(&mark.shape)) {
    item["kind"] = "text";
    item["size"] = static_cast<double>(text->size);
    item["value"] = text->value;
    item["x"] = static_cast<double>(text->at.x);
    item["y"] = static_cast<double>(text->at.y);
    item["width"] = optional(text->width);
    item["wrap"] = optional(text->wrap);
  } else {
    const PenShape& pen = std::get<PenShape>(mark.shape);
    item["kind"] = "pen";
    item["width"] = static_cast<double>(pen.width);
    nlohmann::json points = nlohmann::json::array();
    for (const Point& p : pen.points) {
      points.push_back(static_cast<double>(p.x));
      points.push_back(static_cast<double>(p.y));
    }
    item["points"] = std::move(points);
  }
  return item;
}

}  // namespace

void WriteWhole(const std::filesystem::path& path, const void* bytes, std::size_t length) {
  // The temporary file sits beside the target, so the rename replaces `path` in one step and
  // readers see either the old file or the new one.
  const std::string tmp = path.string() + ".tmp";
  try {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + tmp);
    const char* data = static_cast<const char*>(bytes);
    std::size_t written = 0;
    bool ok = true;
    while (written < length) {
      const ssize_t n = ::write(fd, data + written, length - written);
      // An interrupted write is retried. A short write advances `written` and loops for the rest,
      // and a result of 0 counts as failure so the loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so a power loss cannot leave an empty file behind the new name.
    ok = ok && ::fsync(fd) == 0;
    // close is the left operand, so it runs even after a failed write or sync; its own failure
    // also fails the save.
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + tmp);
    std::filesystem::rename(tmp, path);
  } catch (...) {
    // Catches everything, including a failed rename. It removes the temporary file, ignoring any
    // error since the file may not exist when open failed, and rethrows.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
}

InkArchive::InkArchive(std::filesystem::path root) : root(std::move(root)) {
  // The thread starts in the body, after every member is constructed, and runs until the
  // destructor sets `stop`.
  writer = std::thread([this] {
    pexon::platform::EnsureSignalStack();
    Run();
  });
}

InkArchive::~InkArchive() {
  {
    // `stop` is set under the mutex so Run cannot test it and then miss the notification. Because
    // Run drains `pending` before returning, join waits for every queued write.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  if (writer.joinable()) writer.join();
}

std::filesystem::path InkArchive::FileOf(const std::string& document) const {
  if (root.empty() || !SafeDocumentId(document)) return {};
  return root / document / "ink.json";
}

std::vector<SavedMark> InkArchive::Load(const std::string& document) {
  const std::filesystem::path path = FileOf(document);
  if (path.empty()) {
    PEXON_ERROR("composite", "Ink: no place to keep the ink of document {}", document);
    return {};
  }
  std::error_code ec;
  // A file that is absent, or whose status cannot be read, counts as no ink and is not logged.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  try {
    return ReadFile(path);
  } catch (const std::exception& e) {
    // The unreadable file is renamed aside, replacing any earlier one of that name. The next Write
    // then creates a fresh ink.json while the bad content stays on disk.
    const std::filesystem::path aside = path.parent_path() / "ink.unreadable.json";
    std::error_code moveError;
    std::filesystem::rename(path, aside, moveError);
    const std::string outcome =
        moveError ? "could not move it aside: " + moveError.message() : "moved aside to " + aside.string();
    PEXON_ERROR("composite", "Ink: the saved ink of document {} is unreadable ({}); {}", document, e.what(), outcome);
    return {};
  }
}

void InkArchive::Save(const std::string& document, std::vector<SavedMark> marks) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A second Save before the writer takes the document replaces the first, so only the newest
    // state is written.
    pending[document] = std::move(marks);
  }
  wake.notify_one();
}

void InkArchive::Flush() {
  std::unique_lock<std::mutex> lock(mutex);
  // Returns at once when nothing is queued or being written. Otherwise it waits for Run's
  // notification of `idle`, sent after a write that leaves `pending` empty.
  idle.wait(lock, [this] { return pending.empty() && !busy; });
}

void InkArchive::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    wake.wait(lock, [this] { return !pending.empty() || stop; });
    // With `stop` set, the loop keeps writing until `pending` is empty and only then returns.
    if (pending.empty()) return;
    // The map is ordered by document id, so documents are written in id order, not in the order
    // they were saved.
    auto first = pending.begin();
    const std::string document = first->first;
    const std::vector<SavedMark> marks = std::move(first->second);
    // The marks are moved out and the entry erased before unlocking, so a Save during the write
    // queues a new entry and leaves this one alone. `busy` keeps Flush waiting meanwhile.
    pending.erase(first);
    busy = true;
    lock.unlock();
    Write(document, marks);
    lock.lock();
    busy = false;
    if (pending.empty()) idle.notify_all();
  }
}

void InkArchive::Write(const std::string& document, const std::vector<SavedMark>& marks) const {
  const std::filesystem::path path = FileOf(document);
  if (path.empty()) {
    PEXON_ERROR("composite", "Ink: no place to keep the ink of document {}", document);
    return;
  }
  std::error_code ec;
  // A missing document folder means the document is gone, so nothing is written and no folder is
  // created.
  if (!std::filesystem::is_directory(path.parent_path(), ec)) {
    PEXON_INFO("composite", "Ink: document {} is gone; its ink is not saved", document);
    return;
  }
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const SavedMark& mark : marks) list.push_back(ToJson(mark));
    nlohmann::json whole;
    whole["version"] = 2;
    whole["marks"] = std::move(list);
    const std::string text = whole.dump();
    WriteWhole(path, text.data(), text.size());
  } catch (const std::exception& e) {
    PEXON_ERROR("composite", "Ink: saving the ink of document {} failed: {}", document, e.what());
    return;
  }
  // The thumbnail follows only a successful save of ink.json, so it never shows marks that failed
  // to save.
  WriteThumbnail(document, marks);
}

void InkArchive::WriteThumbnail(const std::string& document, const std::vector<SavedMark>& marks) const {
  try {
    const std::filesystem::path folder = root / document;
    const cv::Mat page = pexon::image::ReadImageFile(folder / "page-01.png", pexon::image::ReadAs::Bgr);
    if (page.empty()) throw std::runtime_error("cannot read its first page");
    // Scales to 480 wide, keeping the aspect: a 1920 × 1080 page gives height lround(1080 × 480 /
    // 1920) = 270. An empty image was refused above, so cols is not zero.
    const int height = static_cast<int>(std::lround(page.rows * static_cast<double>(kThumbnailWidth) / page.cols));
    cv::Mat scaled;
    cv::resize(page, scaled, cv::Size(kThumbnailWidth, height), 0, 0, cv::INTER_AREA);
    cv::Mat canvas;
    cv::cvtColor(scaled, canvas, cv::COLOR_BGR2BGRA);
    const cv::Rect2d rect(0, 0, kThumbnailWidth, height);
    for (const SavedMark& saved : marks) {
      // Only first-page marks are painted, over a rectangle covering the whole thumbnail.
      if (saved.page != 1) continue;
      Mark mark;
      mark.color = saved.rgb;
      mark.angle = saved.angle;
      mark.shape = saved.shape;
      PaintMark(canvas, {0, 0}, mark, rect);
    }
    cv::Mat bgr;
    cv::cvtColor(canvas, bgr, cv::COLOR_BGRA2BGR);
    std::vector<unsigned char> png;
    if (!pexon::image::EncodePng(bgr, png)) throw std::runtime_error("cannot encode it");
    WriteWhole(folder / "thumbnail.png", png.data(), png.size());
  } catch (const std::exception& e) {
    PEXON_ERROR("composite", "Ink: the thumbnail of document {} was not saved: {}", document, e.what());
  }
}

}  // namespace pexon::ink
