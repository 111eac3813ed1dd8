#pragma once
// Text building that is safe inside a signal handler: fixed buffers, no allocation.
#include <cstddef>
#include <cstdint>

namespace pexon::error {

template <typename Char, std::size_t Capacity>
class BasicSignalSafeText {
 public:
  void Append(Char c) {
    if (length_ < Capacity) {
      data_[length_++] = c;
      data_[length_] = Char(0);
    }
  }
  void Append(const Char* text) {
    if (text == nullptr) return;
    for (; *text != Char(0); ++text) Append(*text);
  }
  // Decimal digits, padded with leading zeros to `minWidth`.
  void AppendNumber(std::uint64_t value, unsigned minWidth = 1) {
    char digits[24];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < sizeof(digits));
    while (n < minWidth && n < sizeof(digits)) digits[n++] = '0';
    while (n > 0) Append(static_cast<Char>(digits[--n]));
  }
  const Char* data() const { return data_; }
  std::size_t size() const { return length_; }
  static constexpr std::size_t capacity() { return Capacity; }

 private:
  Char data_[Capacity + 1] = {};
  std::size_t length_ = 0;
};

using SignalSafeText = BasicSignalSafeText<char, 512>;

struct LocalClockTime {
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
  std::uint32_t milliseconds = 0;
};

// Local time of day from real-time seconds and nanoseconds and the local offset from UTC.
inline LocalClockTime LocalClockTimeFrom(std::int64_t seconds, std::int64_t nanoseconds,
                                         std::int64_t offsetSeconds) {
  constexpr std::int64_t kDayMs = 86400000;
  std::int64_t ms = ((seconds + offsetSeconds) * 1000 + nanoseconds / 1000000) % kDayMs;
  if (ms < 0) ms += kDayMs;
  LocalClockTime t;
  t.hours = static_cast<std::uint32_t>(ms / 3600000);
  t.minutes = static_cast<std::uint32_t>((ms / 60000) % 60);
  t.seconds = static_cast<std::uint32_t>((ms / 1000) % 60);
  t.milliseconds = static_cast<std::uint32_t>(ms % 1000);
  return t;
}

// The name of a signal as the fatal report writes it.
inline const char* SignalName(int signal) {
  switch (signal) {
    case 2: return "SIGINT (Interrupt)";
    case 4: return "SIGILL (Illegal Instruction)";
    case 6: return "SIGABRT (Abort)";
    case 8: return "SIGFPE (Floating Point Exception)";
    case 11: return "SIGSEGV (Segmentation Fault)";
    case 15: return "SIGTERM (Termination)";
    default: return "Unknown Signal";
  }
}

// Appends the one-line fatal report (without its ending), shaped like a console error line of
// the "general" logger.
template <std::size_t Capacity>
void AppendFatalSignalLine(BasicSignalSafeText<char, Capacity>& text, const LocalClockTime& time,
                           std::uint64_t threadId, int signal, std::uint64_t lastFrame) {
  text.Append('[');
  text.AppendNumber(time.hours, 2);
  text.Append(':');
  text.AppendNumber(time.minutes, 2);
  text.Append(':');
  text.AppendNumber(time.seconds, 2);
  text.Append('.');
  text.AppendNumber(time.milliseconds, 3);
  text.Append("] [");
  text.AppendNumber(threadId);
  text.Append("] [error] [general] [FATAL][SIGNAL] Signal received: ");
  text.Append(SignalName(signal));
  text.Append(" | Details: last frame processed ");
  text.AppendNumber(lastFrame);
}

}  // namespace pexon::error
