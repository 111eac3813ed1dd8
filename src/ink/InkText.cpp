/*
 * Loads font faces from a directory into a shared font set, lays UTF-8 text out into lines, carets
 * and placed glyphs, and paints those glyphs, rotated, onto an 8-bit image. LoadInkFonts builds a
 * new Fonts and swaps it into g_fonts under g_fontsMutex. LayOutText copies that shared pointer
 * into the layout, so a layout keeps its fonts alive across a later reload. Layout shapes runs of
 * code points per face with HarfBuzz and then wraps at spaces. PaintText rasterizes each glyph
 * with FreeType through a cache held in Fonts, keyed by face, glyph, rotation-scale and
 * quarter-pixel phase, and blends its coverage mask into the target.
 */
#include "ink/InkText.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "logging/Log.h"
#include "util/Utf8.h"

namespace pexon::ink {

// The current font set, or null after a failed load; readers copy the pointer while holding
// g_fontsMutex and use their copy without the lock.
std::shared_ptr<const Fonts> g_fonts;
std::mutex g_fontsMutex;

// Release helpers that accept null, so a half-built Face or Fonts can be torn down.
void HbFontDone(hb_font_t* font) {
  if (font) hb_font_destroy(font);
}
void FtFaceDone(FT_FaceRec_* face) {
  if (face) FT_Done_Face(face);
}
void FtLibraryDone(FT_LibraryRec_* library) {
  if (library) FT_Done_FreeType(library);
}

// Copies the char8_t text of u8string into a plain std::string for log messages and face names.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The file is read whole into `bytes` because both the FreeType face and the HarfBuzz blob are
// created over that memory, so `bytes` must outlive both.
Face::Face(FT_LibraryRec_* library, const std::filesystem::path& path) {
  {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(path, ec);
    if (!in || ec) throw std::runtime_error("cannot read " + Utf8(path));
    bytes.resize(static_cast<std::size_t>(fileSize));
    if (fileSize > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(fileSize))) {
      throw std::runtime_error("cannot read " + Utf8(path));
    }
  }
  name = Utf8(path.filename());
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    throw std::runtime_error("FreeType cannot read " + Utf8(path));
  }
  ftFace = face;
  // Only outline fonts are kept because Draw renders outlines; the face is released here because
  // the destructor does not run when the constructor throws.
  if (!FT_IS_SCALABLE(face)) {
    FtFaceDone(ftFace);
    ftFace = nullptr;
    throw std::runtime_error(Utf8(path) + " has no outlines");
  }
  // The blob and face are reference counted, so dropping the local references after creating the
  // font leaves the font holding them.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned int>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hbFace = hb_face_create(blob, 0);
  hbFont = hb_font_create(hbFace);
  hb_face_destroy(hbFace);
  hb_blob_destroy(blob);
  hb_font_make_immutable(hbFont);
  unitsPerEm = face->units_per_EM;
  const FT_BBox& box = face->bbox;
  // The largest absolute bounding-box coordinate in ems, for example 1.1 for a box reaching 1100
  // with 1000 units per em; PaintText multiplies it by the size to get a radius for skipping
  // glyphs that fall outside the target.
  extent = std::max({std::abs(static_cast<double>(box.xMin)), std::abs(static_cast<double>(box.yMin)),
                     std::abs(static_cast<double>(box.xMax)), std::abs(static_cast<double>(box.yMax))}) /
           unitsPerEm;
}

Face::~Face() {
  HbFontDone(hbFont);
  FtFaceDone(ftFace);
}

Fonts::Fonts() = default;

// The cache and faces are released before the FreeType library because the faces were created from
// it.
Fonts::~Fonts() {
  glyphCache.clear();
  faces.clear();
  FtLibraryDone(library);
}

// Multiply-xor mixing of every key field; the two phases, each 0 to 3, fold into the single value
// 4 * phaseX + phaseY without collisions.
std::size_t GlyphKeyHash::operator()(const GlyphKey& key) const noexcept {
  std::uint64_t h = key.face;
  h = h * 1000003u ^ key.glyph;
  h = h * 1000003u ^ static_cast<std::uint64_t>(key.xx);
  h = h * 1000003u ^ static_cast<std::uint64_t>(key.xy);
  h = h * 1000003u ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(4 * key.phaseX + key.phaseY));
  return static_cast<std::size_t>(h);
}

namespace {

// The first font file is required and any failure throws; once `library` is stored, the Fonts
// destructor frees it if the face load throws.
std::shared_ptr<Fonts> BuildFonts(const std::filesystem::path& directory) {
  auto fonts = std::make_shared<Fonts>();
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType did not start");
  fonts->library = library;
  fonts->faces.push_back(std::make_unique<Face>(fonts->library, directory / kFontFiles[0]));
  return fonts;
}

}  // namespace

// A missing main font clears g_fonts so later layouts run without fonts, while a missing fallback
// only logs; fallbacks follow the main face in kFontFiles order, which FaceFor relies on.
bool LoadInkFonts(const std::filesystem::path& directory) {
  std::shared_ptr<Fonts> fonts;
  try {
    fonts = BuildFonts(directory);
  } catch (const std::exception& e) {
    PEXON_ERROR("composite", "Ink: text will not show, its font did not load from {}: {}", Utf8(directory), e.what());
    std::lock_guard<std::mutex> lock(g_fontsMutex);
    g_fonts.reset();
    return false;
  }
  for (std::size_t i = 1; i < kFontFiles.size(); ++i) {
    try {
      fonts->faces.push_back(std::make_unique<Face>(fonts->library, directory / kFontFiles[i]));
    } catch (const std::exception& e) {
      PEXON_WARN("composite", "Ink: text goes without the fallback font {}: {}", kFontFiles[i], e.what());
    }
  }

  const Face& main = *fonts->faces.front();
  hb_position_t ascender = 0, descender = 0;
  hb_ot_metrics_get_position_with_fallback(main.hbFont, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender);
  hb_ot_metrics_get_position_with_fallback(main.hbFont, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender);
  const double u = main.unitsPerEm;
  // The baseline in ems centers the ascender-to-descender span within the 1.25 em row: with 1000
  // units per em, ascender 800 and descender -200, it is 0.8 + (1.25 - 1.0) / 2 = 0.925.
  fonts->baseline = ascender / u + (1.25 - (ascender - descender) / u) / 2.0;
  hb_codepoint_t spaceGlyph = 0;
  // The space advance in ems sets the tab width in LayOutText; it stays unset when the main face
  // has no space glyph.
  if (hb_font_get_nominal_glyph(main.hbFont, 0x20, &spaceGlyph)) {
    fonts->space = hb_font_get_glyph_h_advance(main.hbFont, spaceGlyph) / u;
  }

  std::lock_guard<std::mutex> lock(g_fontsMutex);
  g_fonts = std::move(fonts);
  PEXON_INFO("composite", "Ink: text fonts loaded from {}", Utf8(directory));
  return true;
}

namespace {

// A shaped glyph before line breaking: x is measured from its paragraph's start, and cluster is
// the code point index in the whole text.
struct Shaped {
  std::uint64_t face = 0;
  std::uint32_t glyph = 0;
  double x = 0;
  double y = 0;
  std::uint64_t cluster = 0;
};

// Lets a line whose width exceeds the wrap width only by rounding error still fit.
constexpr double kWrapTolerance = 0.000000001;
constexpr double kLineHeight = 1.25;

// C0 and C1 control code points, which FaceFor reports as having no face, so they draw nothing.
bool IsControl(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The first face with a glyph for `cp`, or -1.
int FaceFor(const Fonts* fonts, std::uint32_t cp) {
  if (!fonts || IsControl(cp)) return -1;
  for (std::size_t f = 0; f < fonts->faces.size(); ++f) {
    hb_codepoint_t glyph = 0;
    if (hb_font_get_nominal_glyph(fonts->faces[f]->hbFont, cp, &glyph)) return static_cast<int>(f);
  }
  return -1;
}

struct BufferDone {
  void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};

}  // namespace

// Throws for a size outside (0, 16384] pixels or a wrap width that is not finite and positive;
// with no fonts loaded, it still returns lines and carets, all at x 0.
TextLayout LayOutText(std::string_view text, double size, std::optional<double> wrap) {
  if (!std::isfinite(size) || size <= 0 || size > 16384) {
    throw std::invalid_argument("LayOutText: font size " + std::to_string(size) + " px");
  }
  if (wrap && (!std::isfinite(*wrap) || *wrap <= 0)) {
    throw std::invalid_argument("LayOutText: wrap width " + std::to_string(*wrap) + " px");
  }
  auto impl = std::make_shared<TextLayout::Impl>();
  {
    std::lock_guard<std::mutex> lock(g_fontsMutex);
    impl->fonts = g_fonts;
  }
  impl->size = size;
  const Fonts* fonts = impl->fonts.get();

  // Carets get one entry per code point plus one per paragraph end, n + 1 in total, because each
  // newline's index holds its paragraph's end caret; later code indexes carets[q] on that basis.
  const std::vector<std::uint32_t> cps = util::DecodeUtf8(text).code_points;
  const std::size_t n = cps.size();
  std::vector<double>& carets = impl->carets;
  carets.reserve(n + 1);
  std::vector<Shaped> shaped;
  std::unique_ptr<hb_buffer_t, BufferDone> buffer;
  // With no fonts, FaceFor always returns -1, so the null buffer is never used.
  if (fonts) buffer.reset(hb_buffer_create());

  std::vector<double> runCarets;
  std::vector<bool> runKnown;
  std::size_t p = 0;
  while (true) {
    std::size_t q = p;
    while (q < n && cps[q] != 0x0A) ++q;
    // Pen positions restart at 0 in each paragraph, so caret x values are relative to their
    // paragraph.
    double pen = 0;
    std::size_t i = p;
    while (i < q) {
      const int face = FaceFor(fonts, cps[i]);
      // A code point with no face gets a caret but no glyph, and only a tab advances the pen, by
      // four spaces.
      if (face < 0) {
        carets.push_back(pen);
        if (cps[i] == 0x09 && fonts) pen += 4.0 * fonts->space * size;
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < q && FaceFor(fonts, cps[end]) == face) ++end;
      const std::size_t runLength = end - i;
      const Face& f = *fonts->faces[static_cast<std::size_t>(face)];
      hb_buffer_t* buf = buffer.get();
      hb_buffer_clear_contents(buf);
      // Monotone character clusters keep cluster values ascending, one per code point, which the
      // caret fill below needs.
      hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
      // The whole paragraph is added as context but only the run is shaped, so shaping sees its
      // neighbours; cluster values come back as indices into the paragraph, hence the p + cluster
      // below.
      hb_buffer_add_utf32(buf, cps.data() + p, static_cast<int>(q - p), static_cast<unsigned int>(i - p),
                          static_cast<int>(runLength));
      hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
      hb_buffer_guess_segment_properties(buf);
      hb_shape(f.hbFont, buf, nullptr, 0);
      const double scale = size / f.unitsPerEm;

      runCarets.assign(runLength, 0.0);
      runKnown.assign(runLength, false);
      runCarets[0] = pen;
      runKnown[0] = true;
      unsigned int count = 0;
      const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buf, &count);
      const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buf, &count);
      for (unsigned int g = 0; g < count; ++g) {
        const std::uint64_t cluster = p + infos[g].cluster;
        shaped.push_back(Shaped{static_cast<std::uint64_t>(face), infos[g].codepoint,
                                pen + positions[g].x_offset * scale, -(positions[g].y_offset * scale), cluster});
        // The first glyph of each later cluster sets that code point's caret to the pen position
        // just before the glyph.
        if (cluster > i && cluster < end && !runKnown[cluster - i]) {
          runCarets[cluster - i] = pen;
          runKnown[cluster - i] = true;
        }
        pen += positions[g].x_advance * scale;
      }
      // Code points inside a cluster share its advance evenly.
      for (std::size_t j = 1; j < runLength; ++j) {
        if (runKnown[j]) continue;
        std::size_t k = j + 1;
        while (k < runLength && !runKnown[k]) ++k;
        const double next = k < runLength ? runCarets[k] : pen;
        const double previous = runCarets[j - 1];
        runCarets[j] = previous + (next - previous) / static_cast<double>(k - (j - 1));
        runKnown[j] = true;
      }
      carets.insert(carets.end(), runCarets.begin(), runCarets.end());
      i = end;
    }
    // The caret after the paragraph's last code point goes at index q, the newline's own index.
    carets.push_back(pen);

    // Lines of this paragraph.
    std::vector<TextLayout::Line>& lines = impl->lines;
    // `t` is the caret x where the current line starts; line x and width are measured from it.
    double t = carets[p];
    if (!wrap || carets[q] - t <= *wrap + kWrapTolerance) {
      lines.push_back({p, q, false, t, carets[q] - t});
    } else {
      const double limit = *wrap + kWrapTolerance;
      std::size_t g = p;
      while (true) {
        bool seenSpace = false;
        bool overflow = false;
        std::size_t b = g;
        std::size_t e = q;
        // Spaces never overflow; they only move the break point to just after them, so the break
        // falls after the last space, or before the overflowing code point, and every line keeps
        // at least one code point.
        for (std::size_t k = g; k < q; ++k) {
          if (cps[k] == 0x20) {
            seenSpace = true;
            b = k + 1;
            continue;
          }
          if (carets[k + 1] - t > limit) {
            // For example, "ab cd" with 10 px per code point and a wrap of 35 overflows at d,
            // whose right edge is 50, and breaks at index 3 after the space.
            e = seenSpace ? b : (k > g ? k : g + 1);
            overflow = true;
            break;
          }
        }
        // No overflow, or a break only at the paragraph end, makes the rest a final hard line.
        if (!overflow || e == q) {
          lines.push_back({g, q, false, t, carets[q] - t});
          break;
        }
        std::size_t k = e;
        while (k > g && cps[k - 1] == 0x20) --k;
        lines.push_back({g, e, true, t, carets[k] - t});
        g = e;
        t = carets[e];
        if (carets[q] - t <= limit) {
          lines.push_back({e, q, false, t, carets[q] - t});
          break;
        }
      }
    }
    if (q >= n) break;
    p = q + 1;
  }

  const double baselinePixels = fonts ? size * fonts->baseline : 0.0;
  const std::vector<TextLayout::Line>& lines = impl->lines;
  impl->glyphs.reserve(shaped.size());
  for (const Shaped& s : shaped) {
    // Each glyph goes to the last line starting at or before its cluster, then is shifted left by
    // that line's start x and down by its row and the baseline.
    auto after = std::upper_bound(lines.begin(), lines.end(), s.cluster,
                                  [](std::uint64_t c, const TextLayout::Line& line) { return c < line.start; });
    const std::size_t lineIndex = after == lines.begin() ? 0 : static_cast<std::size_t>(after - lines.begin()) - 1;
    impl->glyphs.push_back(PlacedGlyph{s.face, s.glyph, s.x - lines[lineIndex].x,
                                       s.y + kLineHeight * size * static_cast<double>(lineIndex) + baselinePixels});
  }
  double width = 0;
  for (const auto& line : lines) width = std::max(width, line.width);
  impl->width = width;
  // Rows are 1.25 em tall, and empty text still yields one line, so height is never zero for a
  // valid size.
  impl->height = kLineHeight * size * static_cast<double>(lines.size());
  return TextLayout(std::move(impl));
}

namespace {

// The line holding `index`: the last whose start is at most it, else the first.
std::size_t LineOf(const std::vector<TextLayout::Line>& lines, std::size_t index) {
  std::size_t found = 0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (lines[l].start <= index) found = l;
    else break;
  }
  return found;
}

}  // namespace

double TextLayout::em() const { return impl_ ? impl_->size : 0.0; }

cv::Size_<double> TextLayout::size() const {
  return impl_ ? cv::Size_<double>(impl_->width, impl_->height) : cv::Size_<double>(0, 0);
}

// Clamps the index to the last caret and returns the caret's x within its line and the top of its
// row.
cv::Point_<double> TextLayout::CaretAt(std::size_t index) const {
  if (!impl_ || impl_->carets.empty() || impl_->lines.empty()) return {0, 0};
  index = std::min(index, impl_->carets.size() - 1);
  const std::size_t line = LineOf(impl_->lines, index);
  return {impl_->carets[index] - impl_->lines[line].x, kLineHeight * impl_->size * static_cast<double>(line)};
}

// The row comes from floor(y / rowHeight), clamped, with NaN falling to row 0; a soft line leaves
// out its end index, which belongs to the next line, and the nearest caret wins, the earlier one
// on ties.
std::size_t TextLayout::IndexAt(const cv::Point_<double>& point) const {
  if (!impl_ || impl_->lines.empty()) return 0;
  const double rowHeight = kLineHeight * impl_->size;
  double row = std::floor(point.y / rowHeight);
  if (!(row >= 0)) row = 0;
  row = std::min(row, static_cast<double>(impl_->lines.size() - 1));
  const Line& line = impl_->lines[static_cast<std::size_t>(row)];
  const std::size_t last = line.soft ? line.end - 1 : line.end;
  std::size_t best = line.start;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = line.start; i <= last && i < impl_->carets.size(); ++i) {
    const double distance = std::abs(impl_->carets[i] - line.x - point.x);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

// Gives one rectangle per line that the range [from, to) touches; a hard line reaches past its end
// to its newline index, which there has the same caret as its end, so it can yield a zero-width
// rectangle.
std::vector<cv::Rect_<double>> TextLayout::RangeRects(std::size_t from, std::size_t to) const {
  std::vector<cv::Rect_<double>> rects;
  if (!impl_ || from >= to) return rects;
  const double rowHeight = kLineHeight * impl_->size;
  const std::size_t lastCaret = impl_->carets.size() - 1;
  for (std::size_t l = 0; l < impl_->lines.size(); ++l) {
    const Line& line = impl_->lines[l];
    const std::size_t s = std::max<std::size_t>(line.start, from);
    const std::size_t reach = line.soft ? line.end : line.end + 1;
    if (s < std::min(reach, to)) {
      const std::size_t stop = std::min<std::size_t>(std::min<std::size_t>(line.end, to), lastCaret);
      const double x = impl_->carets[std::min(s, lastCaret)];
      rects.emplace_back(x - line.x, rowHeight * static_cast<double>(l), impl_->carets[stop] - x, rowHeight);
    }
  }
  return rects;
}

// Loads the outline unscaled in font units; the 16.16 matrix scales it to 26.6 pixels and rotates
// it in FreeType's y-up space, matching the angle in PaintText's y-down space.
std::shared_ptr<const GlyphImage> Draw(const Fonts& fonts, const GlyphKey& key) {
  auto image = std::make_shared<GlyphImage>();
  const Face& face = *fonts.faces[key.face];
  FT_Face ft = face.ftFace;
  const FT_Error loadError = FT_Load_Glyph(ft, key.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
  if (loadError != 0) {
    PEXON_WARN("composite", "Ink: glyph {} of {} did not load (FreeType error {})", key.glyph, face.name, loadError);
    return image;
  }
  if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return image;
  FT_Outline* outline = &ft->glyph->outline;
  FT_Matrix matrix;
  matrix.xx = static_cast<FT_Fixed>(key.xx);
  matrix.xy = static_cast<FT_Fixed>(key.xy);
  matrix.yx = static_cast<FT_Fixed>(-key.xy);
  matrix.yy = static_cast<FT_Fixed>(key.xx);
  FT_Outline_Transform(outline, &matrix);
  // A phase step of 16 in 26.6 units is a quarter pixel; y is negated because the outline's y axis
  // points up.
  FT_Outline_Translate(outline, 16 * key.phaseX, -16 * key.phaseY);
  FT_BBox box;
  FT_Outline_Get_CBox(outline, &box);
  const long x0 = static_cast<long>(std::floor(box.xMin / 64.0));
  const long y0 = static_cast<long>(std::floor(box.yMin / 64.0));
  const long x1 = static_cast<long>(std::ceil(box.xMax / 64.0));
  const long y1 = static_cast<long>(std::ceil(box.yMax / 64.0));
  // A glyph with an empty box, such as a space, gets no mask.
  if (x1 <= x0 || y1 <= y0) return image;
  // Moves the box's lower-left corner to the origin so the bitmap covers exactly the box.
  FT_Outline_Translate(outline, -64 * x0, -64 * y0);
  cv::Mat mask(static_cast<int>(y1 - y0), static_cast<int>(x1 - x0), CV_8UC1, cv::Scalar(0));
  FT_Bitmap bitmap{};
  bitmap.rows = static_cast<unsigned int>(mask.rows);
  bitmap.width = static_cast<unsigned int>(mask.cols);
  bitmap.pitch = static_cast<int>(mask.step[0]);
  bitmap.buffer = mask.data;
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  const FT_Error drawError = FT_Outline_Get_Bitmap(fonts.library, outline, &bitmap);
  if (drawError != 0) {
    PEXON_WARN("composite", "Ink: glyph {} of {} did not draw (FreeType error {})", key.glyph, face.name, drawError);
    // A failed draw keeps an empty mask, which is cached like any other, so that glyph is skipped
    // rather than drawn again.
    mask = cv::Mat();
  }
  image->mask = mask;
  // (x0, -y1) is the mask's top-left corner relative to the pen point in y-down image coordinates.
  image->offset = cv::Point(static_cast<int>(x0), static_cast<int>(-y1));
  return image;
}

namespace {

// Clips the mask to the target and mixes each channel toward the color by coverage, rounding: a 0
// channel toward 255 at coverage 128 gives (32640 + 127) / 255 = 128. The RGB color is written in
// BGR order, and a fourth channel is pushed toward 255.
void Blend(cv::Mat& target, const GlyphImage& glyph, int left, int top, const std::array<std::uint8_t, 3>& color) {
  const cv::Mat& mask = glyph.mask;
  const int channels = target.channels();
  const int colStart = std::max(0, -left), colEnd = std::min(mask.cols, target.cols - left);
  const int rowStart = std::max(0, -top), rowEnd = std::min(mask.rows, target.rows - top);
  const int source[4] = {color[2], color[1], color[0], 255};
  for (int r = rowStart; r < rowEnd; ++r) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
    std::uint8_t* t = target.ptr<std::uint8_t>(top + r);
    for (int c = colStart; c < colEnd; ++c) {
      const int coverage = m[c];
      if (coverage == 0) continue;
      std::uint8_t* pixel = t + static_cast<std::size_t>(left + c) * static_cast<std::size_t>(channels);
      for (int ch = 0; ch < channels; ++ch) {
        pixel[ch] = static_cast<std::uint8_t>((pixel[ch] * (255 - coverage) + source[ch] * coverage + 127) / 255);
      }
    }
  }
}

}  // namespace

// Rotates each glyph's pen point about the layout's center by `angle` and skips glyphs whose
// extent radius lies wholly outside the target.
void PaintText(cv::Mat& target, const TextLayout& layout, const cv::Point_<double>& origin, double angle,
               const std::array<std::uint8_t, 3>& color) {
  const TextLayout::Impl* impl = layout.impl();
  if (!impl || impl->glyphs.empty() || target.empty()) return;
  if (target.depth() != CV_8U || (target.channels() != 3 && target.channels() != 4)) {
    throw std::invalid_argument("PaintText: the target must be 8-bit BGRA or BGR");
  }
  if (!std::isfinite(origin.x) || !std::isfinite(origin.y) || !std::isfinite(angle)) {
    throw std::invalid_argument("PaintText: a position or angle that is not a number");
  }
  const Fonts& fonts = *impl->fonts;
  const double cosA = std::cos(angle), sinA = std::sin(angle);
  const cv::Point_<double> center(origin.x + impl->width / 2.0, origin.y + impl->height / 2.0);
  for (const PlacedGlyph& placed : impl->glyphs) {
    const Face& face = *fonts.faces[placed.face];
    const double dx = placed.x - impl->width / 2.0, dy = placed.y - impl->height / 2.0;
    const double px = center.x + dx * cosA - dy * sinA + 0.5;
    const double py = center.y + dx * sinA + dy * cosA + 0.5;
    const double reach = face.extent * impl->size + 1.0;
    if (px + reach < 0 || py + reach < 0 || px - reach > target.cols || py - reach > target.rows) continue;

    // The +0.5 above makes floor act as rounding, and the remaining fraction picks a quarter-pixel
    // phase; for example, px 10.9 floors to 10, its phase rounds to 4 and carries, so the glyph is
    // drawn at 11 with phase 0.
    const double floorX = std::floor(px), floorY = std::floor(py);
    int phaseX = static_cast<int>(std::lround(4.0 * (px - floorX)));
    int phaseY = static_cast<int>(std::lround(4.0 * (py - floorY)));
    int carryX = 0, carryY = 0;
    if (phaseX == 4) {
      phaseX = 0;
      carryX = 1;
    }
    if (phaseY == 4) {
      phaseY = 0;
      carryY = 1;
    }
    // k makes the key's xx and xy the 16.16 fixed-point factors that turn font units into 26.6
    // pixels at this size.
    const double k = impl->size * 64.0 / face.unitsPerEm * 65536.0;
    const GlyphKey key{placed.face, placed.glyph, std::llround(cosA * k), std::llround(sinA * k), phaseX, phaseY};

    std::shared_ptr<const GlyphImage> image;
    {
      // The cache is shared by every layout on this Fonts, so lookup and insert hold cacheMutex;
      // once the byte count passes kGlyphCacheBudget the whole cache is dropped before the next
      // insert, so it can overshoot the budget by one entry.
      std::lock_guard<std::mutex> lock(fonts.cacheMutex);
      auto found = fonts.glyphCache.find(key);
      if (found != fonts.glyphCache.end()) {
        image = found->second;
      } else {
        image = Draw(fonts, key);
        if (fonts.cacheBytes > kGlyphCacheBudget) {
          fonts.glyphCache.clear();
          fonts.cacheBytes = 0;
        }
        fonts.glyphCache.emplace(key, image);
        fonts.cacheBytes += image->mask.total() + kGlyphEntryCost;
      }
    }
    if (image->mask.empty()) continue;
    Blend(target, *image, static_cast<int>(floorX) + carryX + image->offset.x,
          static_cast<int>(floorY) + carryY + image->offset.y, color);
  }
}

}  // namespace pexon::ink
