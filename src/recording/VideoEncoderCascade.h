#pragma once
// Opens an H.264 encoder for a recorded part: the encoder the user forced first, then this
// platform's encoders in a fixed order until one opens. Every failed attempt is kept with its
// reason and a short failure code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pexon::recording {

class VideoEncoderCascade {
 public:
  struct Request {
    int width = 0;
    int height = 0;
    int fps = 30;
    std::string preferredEncoder;  // empty or "auto": none
  };

  struct Attempt {
    std::string encoder;
    std::string reason;
    std::string code;
  };

  struct Result {
    AVCodecContext* context = nullptr;  // the caller takes ownership
    std::string encoderLabel;
    std::string error;
    std::vector<Attempt> attempts;
  };

  enum class Platform : int { MacOS = 0, Windows = 1, Linux = 2 };

  // The order of the platform this engine is built for.
  static Result Open(const Request& request);
  static Result OpenNamed(const std::string& name, const Request& request);
  static std::vector<std::string> DefaultEncoderOrder(Platform platform);
  static std::string ClassifyEncoderFailure(std::string_view reason);
  static Platform ThisPlatform();
};

namespace detail {

// Private options of an encoder context being configured; keeps the first rejection.
class PrivOptions {
 public:
  PrivOptions(AVCodecContext* context, std::string encoderName)
      : context_(context), encoderName_(std::move(encoderName)) {}
  void Set(const char* name, long long value);
  void Set(const char* name, const char* value);
  const std::optional<std::string>& error() const { return error_; }

 private:
  void Check(const char* name, const std::string& valueText, int ret);
  AVCodecContext* context_;
  std::string encoderName_;
  std::optional<std::string> error_;
};

using ConfigureFn = void (*)(AVCodecContext*, const VideoEncoderCascade::Request&, PrivOptions&);

struct EncoderRecipe {
  const char* name;
  const char* ffmpegName;
  const char* label;
  AVPixelFormat inputFormat;
  ConfigureFn configure;
};

// Every recipe this cascade knows, for any platform.
const std::vector<EncoderRecipe>& AllEncoders();
const EncoderRecipe* FindEncoder(std::string_view name);

// BGRA when the encoder advertises it, else the recipe's format (then tagged BT.709 limited).
AVPixelFormat ChooseInputPixFmt(const AVCodec* codec, const EncoderRecipe& recipe,
                                AVCodecContext* context);

}  // namespace detail
}  // namespace pexon::recording
