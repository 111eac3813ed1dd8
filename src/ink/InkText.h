#pragma once
// The ink's text: one process-wide font set (a main face and two fallbacks, loaded at start-up),
// shaping and wrapping a string into a TextLayout, the layout's caret and range queries, and
// painting a layout into an 8-bit BGR or BGRA picture at any angle through a glyph cache.
// Positions are output-frame pixels; text indices are code-point indices.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

struct FT_LibraryRec_;
struct FT_FaceRec_;
struct hb_font_t;

namespace pexon::ink {

// The font files looked for in the font directory: the main face, then the fallbacks in order.
inline constexpr std::array<const char*, 3> kFontFiles = {"Excalifont-Regular.ttf", "Poppins-Regular.ttf",
                                                          "NotoEmoji-Regular.ttf"};

// Glyph cache budget: past this many bytes the cache starts again empty.
inline constexpr std::uint64_t kGlyphCacheBudget = 33554432;
// What one cache entry costs besides its mask pixels.
inline constexpr std::uint64_t kGlyphEntryCost = 104;

void HbFontDone(hb_font_t* font);
void FtFaceDone(FT_FaceRec_* face);
void FtLibraryDone(FT_LibraryRec_* library);

// One loaded font file. The FreeType face and the HarfBuzz font read from `bytes`.
struct Face {
  Face(FT_LibraryRec_* library, const std::filesystem::path& path);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  std::vector<unsigned char> bytes;
  std::string name;
  hb_font_t* hbFont = nullptr;  // scale left at font units
  FT_FaceRec_* ftFace = nullptr;
  double unitsPerEm = 0;
  double extent = 0;  // in em: how far any glyph reaches from its origin
};

struct GlyphKey {
  std::uint64_t face = 0;
  std::uint32_t glyph = 0;
  std::int64_t xx = 0;  // first row of the 16.16 raster transform
  std::int64_t xy = 0;
  std::int32_t phaseX = 0;  // quarter pixels, 0 to 3
  std::int32_t phaseY = 0;
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& key) const noexcept;
};

// One rasterised glyph: an 8-bit coverage mask (empty for nothing to draw) and the position of
// its top-left pixel relative to the integer pen position, y downwards.
struct GlyphImage {
  cv::Mat mask;
  cv::Point offset;
};

// The font set: published once and then only read, except for its glyph cache.
struct Fonts {
  Fonts();
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  FT_LibraryRec_* library = nullptr;
  std::vector<std::unique_ptr<Face>> faces;  // main face first, then the fallbacks that loaded
  double baseline = 0;                       // em, from a line box's top to the baseline
  double space = 0;                          // em, advance of U+0020 in the main face

  mutable std::mutex cacheMutex;
  mutable std::unordered_map<GlyphKey, std::shared_ptr<const GlyphImage>, GlyphKeyHash> glyphCache;
  mutable std::uint64_t cacheBytes = 0;
};

extern std::shared_ptr<const Fonts> g_fonts;
extern std::mutex g_fontsMutex;

// Loads the three fonts from `directory` and publishes them; false (logged) when the main face
// did not load, which leaves no font set. Never throws.
bool LoadInkFonts(const std::filesystem::path& directory);

struct PlacedGlyph {
  std::uint64_t face = 0;
  std::uint32_t glyph = 0;
  double x = 0;  // glyph origin, layout coordinates; y on the line's baseline
  double y = 0;
};

// A laid-out text; cheap to copy. A default layout answers every query with zeros.
class TextLayout {
 public:
  struct Line {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool soft = false;  // ended by wrapping
    double x = 0;       // caret position of start
    double width = 0;
  };
  struct Impl {
    std::shared_ptr<const Fonts> fonts;
    double size = 0;
    double width = 0;
    double height = 0;
    std::vector<PlacedGlyph> glyphs;
    std::vector<double> carets;  // one per code point, plus one
    std::vector<Line> lines;
  };

  TextLayout() = default;
  explicit TextLayout(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  double em() const;
  cv::Size_<double> size() const;
  cv::Point_<double> CaretAt(std::size_t index) const;
  std::size_t IndexAt(const cv::Point_<double>& point) const;
  std::vector<cv::Rect_<double>> RangeRects(std::size_t from, std::size_t to) const;

  // The layout's innards (null for a default layout), for painting and inspection.
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Shapes and wraps `text` at `size` pixels per em, wrapping at `wrap` pixels when given.
// std::invalid_argument for a size that is not finite, not positive or above 16384, and for a wrap
// that is not finite or not positive.
TextLayout LayOutText(std::string_view text, double size, std::optional<double> wrap);

// Paints `layout` into an 8-bit BGR or BGRA `target`: the unturned layout box's top-left at
// `origin`, turned by `angle` (radians, clockwise on screen) about its centre, in `color` (red,
// green, blue). std::invalid_argument for another target type or a non-finite origin or angle.
void PaintText(cv::Mat& target, const TextLayout& layout, const cv::Point_<double>& origin, double angle,
               const std::array<std::uint8_t, 3>& color);

// Rasterises one glyph of `fonts` for `key`; an empty image when there is nothing to draw.
std::shared_ptr<const GlyphImage> Draw(const Fonts& fonts, const GlyphKey& key);

// A path's text as UTF-8, for messages.
std::string Utf8(const std::filesystem::path& path);

}  // namespace pexon::ink
