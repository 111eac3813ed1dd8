/*
 * Opens an H.264 encoder by trying FFmpeg encoder recipes in a platform order. Open tries a named
 * preferred encoder first, then each name in DefaultEncoderOrder except the one just tried, and
 * returns the first context that opens together with every failed attempt and its classified code.
 * OpenRecipe does the setup common to all recipes: context, size, timing, pixel format, the
 * recipe's own options through PrivOptions, then avcodec_open2 with FFmpeg's log captured as the
 * failure reason. PrivOptions keeps only the first rejected option, and any rejection abandons
 * that recipe before it is opened.
 */
#include "recording/VideoEncoderCascade.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "logging/FfmpegLog.h"
#include "logging/Log.h"
#include "recording/FfmpegErrors.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace pexon::recording {
namespace {

constexpr const char* kLog = "recording";
// Most characters of FFmpeg log kept from one avcodec_open2 call for use as the failure reason.
constexpr std::uint64_t kOpenLogCaptureChars = 400;

using Request = VideoEncoderCascade::Request;
using detail::PrivOptions;

void ConfigureVideoToolbox(AVCodecContext* ctx, const Request& req, PrivOptions& opts) {
  opts.Set("realtime", 0LL);
  opts.Set("allow_sw", 0LL);
  const double pixels = static_cast<double>(req.height) * static_cast<double>(req.width);
  // The bit rate is fps times width times height times a fixed factor, so doubling the frame rate
  // doubles it.
  ctx->bit_rate = std::llround(static_cast<double>(req.fps) * pixels * 0.09645061728395062);
}

void ConfigureNvenc(AVCodecContext*, const Request&, PrivOptions& opts) {
  opts.Set("preset", "p4");
  opts.Set("tune", "ll");
  opts.Set("rc", "vbr");
  opts.Set("cq", 23LL);
}

void ConfigureQsv(AVCodecContext* ctx, const Request&, PrivOptions& opts) {
  opts.Set("preset", "fast");
  opts.Set("async_depth", 4LL);
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  // global_quality is given in lambda units, hence the FF_QP2LAMBDA scale applied to a quantizer
  // of 23.
  ctx->global_quality = 23 * FF_QP2LAMBDA;
}

void ConfigureAmf(AVCodecContext*, const Request&, PrivOptions& opts) {
  opts.Set("quality", "balanced");
  opts.Set("rc", "cqp");
  opts.Set("qp_i", 23LL);
  opts.Set("qp_p", 23LL);
}

void ConfigureOpenH264(AVCodecContext* ctx, const Request&, PrivOptions& opts) {
  opts.Set("allow_skip_frames", 0LL);
  ctx->bit_rate = 6250000;
  ctx->rc_max_rate = 7500000;
  ctx->rc_buffer_size = 12500000;
  ctx->slices = 4;
  // A thread_count of 0 leaves the number of threads for FFmpeg to choose.
  ctx->thread_count = 0;
  ctx->thread_type = FF_THREAD_SLICE;
}

void ConfigureLibx264(AVCodecContext* ctx, const Request&, PrivOptions& opts) {
  opts.Set("preset", "veryfast");
  opts.Set("tune", "zerolatency");
  ctx->bit_rate = 6250000;
  ctx->rc_max_rate = 7500000;
  ctx->rc_buffer_size = 12500000;
  ctx->thread_count = 0;
}

// Returns an open context and sets *label, or returns nullptr with *reason set. A context that
// fails at any step is freed here, so the caller owns only a context that is returned.
AVCodecContext* OpenRecipe(const detail::EncoderRecipe& recipe, const Request& req, std::string* label,
                           std::string* reason) {
  const AVCodec* codec = avcodec_find_encoder_by_name(recipe.ffmpegName);
  if (codec == nullptr) {
    PEXON_INFO(kLog, "{} encoder not available, skipping", recipe.label);
    *reason = "encoder not available in this FFmpeg build";
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) {
    PEXON_WARN(kLog, "{}: failed to allocate codec context", recipe.label);
    *reason = "failed to allocate codec context";
    return nullptr;
  }
  ctx->width = req.width;
  ctx->height = req.height;
  // Timestamps on this context are counted in microseconds.
  ctx->time_base = AVRational{1, 1000000};
  ctx->framerate = AVRational{req.fps, 1};
  ctx->pix_fmt = detail::ChooseInputPixFmt(codec, recipe, ctx);
  // A keyframe every two seconds (60 frames at 30 fps), and no B-frames, so frames are never
  // reordered.
  ctx->gop_size = 2 * req.fps;
  ctx->max_b_frames = 0;
  // The recorder's container is MP4, which carries the codec headers out of band.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  PrivOptions opts(ctx, recipe.ffmpegName);
  recipe.configure(ctx, req, opts);
  if (opts.error()) {
    PEXON_ERROR(kLog, "{}", *opts.error());
    *reason = *opts.error();
    avcodec_free_context(&ctx);
    return nullptr;
  }

  int ret = 0;
  std::string captured;
  {
    // The capture covers only the open call; its text is preferred over the bare error text as the
    // reason.
    logging::FfmpegLogCapture capture(kOpenLogCaptureChars);
    ret = avcodec_open2(ctx, codec, nullptr);
    captured = capture.Text();
  }
  if (ret < 0) {
    const std::string errText = AvErrorText(ret);
    PEXON_WARN(kLog, "{} open failed: avcodec_open2 ret={} '{}'", recipe.label, ret, errText);
    std::string detailText = !captured.empty() ? captured : errText;
    if (detailText.empty()) detailText = "open failed";
    *reason = std::string(recipe.ffmpegName) + " avcodec_open2 ret=" + std::to_string(ret) + ": " + detailText;
    avcodec_free_context(&ctx);
    return nullptr;
  }
  PEXON_INFO(kLog, "{} encoder initialized successfully", recipe.label);
  *label = recipe.label;
  return ctx;
}

bool Contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

namespace detail {

void PrivOptions::Check(const char* name, const std::string& valueText, int ret) {
  // Only the first rejection is kept; later Set calls still run but cannot replace it.
  if (ret >= 0 || error_) return;
  error_ = encoderName_ + " option '" + name + "'='" + valueText + "' rejected: " + AvErrorText(ret);
}

void PrivOptions::Set(const char* name, long long value) {
  // A context with no private options reports every option as not found.
  const int ret = context_->priv_data != nullptr ? av_opt_set_int(context_->priv_data, name, value, 0)
                                                 : AVERROR_OPTION_NOT_FOUND;
  Check(name, std::to_string(value), ret);
}

void PrivOptions::Set(const char* name, const char* value) {
  const int ret = context_->priv_data != nullptr ? av_opt_set(context_->priv_data, name, value, 0)
                                                 : AVERROR_OPTION_NOT_FOUND;
  Check(name, value, ret);
}

const std::vector<EncoderRecipe>& AllEncoders() {
  // Each recipe is: the short name used in orders and preferences, the FFmpeg encoder name, the
  // label for logs and status, the default input format, and the option hook. Built once, on first
  // use.
  static const std::vector<EncoderRecipe> kAllEncoders = {
      {"videotoolbox", "h264_videotoolbox", "VideoToolbox (h264_videotoolbox)", AV_PIX_FMT_NV12,
       &ConfigureVideoToolbox},
      {"nvenc", "h264_nvenc", "NVENC (h264_nvenc)", AV_PIX_FMT_NV12, &ConfigureNvenc},
      {"qsv", "h264_qsv", "QSV (h264_qsv)", AV_PIX_FMT_NV12, &ConfigureQsv},
      {"amf", "h264_amf", "AMF (h264_amf)", AV_PIX_FMT_NV12, &ConfigureAmf},
      {"openh264", "libopenh264", "openh264 (CPU)", AV_PIX_FMT_YUV420P, &ConfigureOpenH264},
      {"libx264", "libx264", "libx264 (CPU)", AV_PIX_FMT_YUV420P, &ConfigureLibx264},
  };
  return kAllEncoders;
}

// Exact match on the short name; an unknown name gives nullptr.
const EncoderRecipe* FindEncoder(std::string_view name) {
  for (const auto& recipe : AllEncoders()) {
    if (name == recipe.name) return &recipe;
  }
  return nullptr;
}

AVPixelFormat ChooseInputPixFmt(const AVCodec* codec, const EncoderRecipe& recipe, AVCodecContext* ctx) {
  bool bgra = false;
  for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_BGRA) bgra = true;
  }
  if (bgra) {
    if (recipe.inputFormat != AV_PIX_FMT_BGRA) {
      PEXON_INFO(kLog,
                 "{}: codec advertises BGRA input -- opening with BGRA (zero-conversion camera-only path; "
                 "RGBA needs only a SIMD swizzle)",
                 recipe.label);
    }
    return AV_PIX_FMT_BGRA;
  }
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  return recipe.inputFormat;
}

}  // namespace detail

VideoEncoderCascade::Platform VideoEncoderCascade::ThisPlatform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

// Hardware encoders come first and CPU ones last; any platform other than Windows and Linux gets
// the macOS order.
std::vector<std::string> VideoEncoderCascade::DefaultEncoderOrder(Platform platform) {
  switch (platform) {
    case Platform::Windows:
      return {"nvenc", "qsv", "amf", "openh264"};
    case Platform::Linux:
      return {"libx264", "openh264"};
    default:
      return {"videotoolbox", "openh264"};
  }
}

// Lower-cases the reason and checks substrings in a fixed order, first match wins: a reason
// containing "required nvidia driver" is driver_too_old, one containing "busy" is busy, and one
// matching nothing is open_failed.
std::string VideoEncoderCascade::ClassifyEncoderFailure(std::string_view reason) {
  std::string r(reason);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Contains(r, "not available in this ffmpeg build")) return "unavailable";
  if (Contains(r, "nvenc api version") || Contains(r, "required nvidia driver")) return "driver_too_old";
  if (Contains(r, "mfx") || Contains(r, "cannot load") || Contains(r, "failed to load")) return "no_device";
  if (Contains(r, "no capable devices") || Contains(r, "cannot init cuda") || Contains(r, "createcontext") ||
      Contains(r, "amf failed") || Contains(r, "no such device") || Contains(r, "not supported")) {
    return "no_device";
  }
  if (Contains(r, "videotoolbox") || Contains(r, "contended") || Contains(r, "busy")) return "busy";
  return "open_failed";
}

VideoEncoderCascade::Result VideoEncoderCascade::OpenNamed(const std::string& name, const Request& request) {
  Result result;
  const detail::EncoderRecipe* recipe = detail::FindEncoder(name);
  if (recipe == nullptr) {
    // An unknown name produces an error but no attempt.
    result.error = "unknown encoder '" + name + "'";
    return result;
  }
  std::string reason;
  result.context = OpenRecipe(*recipe, request, &result.encoderLabel, &reason);
  if (result.context == nullptr) {
    result.error = "encoder '" + name + "' failed to open: " + reason;
    result.attempts.push_back({name, reason, ClassifyEncoderFailure(reason)});
  }
  return result;
}

VideoEncoderCascade::Result VideoEncoderCascade::Open(const Request& request) {
  Result result;
  std::string triedName;
  std::string tried;
  const std::string& preferred = request.preferredEncoder;
  // An empty or "auto" preference goes straight to the cascade.
  if (!preferred.empty() && preferred != "auto") {
    PEXON_INFO(kLog, "preferredEncoder='{}' -- trying it before the cascade", preferred);
    Result named = OpenNamed(preferred, request);
    if (named.context != nullptr) return named;
    PEXON_WARN(kLog, "preferredEncoder='{}' failed at init, falling back to cascade", preferred);
    result.attempts = std::move(named.attempts);
    // An unknown preferred name records no attempt, so it is neither skipped below nor named in
    // the error.
    if (!result.attempts.empty()) {
      triedName = preferred;
      tried = preferred;
    }
  }
  for (const std::string& name : DefaultEncoderOrder(ThisPlatform())) {
    // A preferred encoder that has already failed is not tried again, and it appears only once in
    // tried.
    if (!triedName.empty() && name == triedName) continue;
    const detail::EncoderRecipe* recipe = detail::FindEncoder(name);
    if (recipe == nullptr) continue;
    std::string reason;
    AVCodecContext* ctx = OpenRecipe(*recipe, request, &result.encoderLabel, &reason);
    if (ctx != nullptr) {
      result.context = ctx;
      return result;
    }
    result.attempts.push_back({name, reason, ClassifyEncoderFailure(reason)});
    if (!tried.empty()) tried += ", ";
    tried += name;
  }
  // Reached only when nothing opened: context stays null and attempts holds every failure.
  result.error = "All encoders failed (tried: " + tried + ")";
  return result;
}

}  // namespace pexon::recording
