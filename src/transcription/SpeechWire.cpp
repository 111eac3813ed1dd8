#include "transcription/SpeechWire.h"

#include <cstring>
#include <stdexcept>

namespace pexon::transcription::wire {

namespace {

// Appends a frame's body; the length prefix is filled in by Finish.
class Writer {
 public:
  explicit Writer(std::size_t bodyBytes) {
    if (bodyBytes > kMaxBody) throw std::length_error("a speech message is too long");
    bytes_.reserve(bodyBytes + 4);
    Put<std::uint32_t>(static_cast<std::uint32_t>(bodyBytes));
  }
  template <typename T>
  void Put(T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // the machine is little-endian, as the wire is
    bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
  }
  void PutBytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<std::uint8_t> Finish() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
  template <typename T>
  T Take() {
    Need(sizeof(T));
    T value;
    std::memcpy(&value, body_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::string TakeText() {
    const auto length = Take<std::uint32_t>();
    if (length > kMaxText) throw std::runtime_error("a speech message's text is too long");
    Need(length);
    std::string text(reinterpret_cast<const char*>(body_.data() + at_), length);
    at_ += length;
    return text;
  }
  void TakeFloats(std::vector<float>& out, std::uint64_t count) {
    Need(count * sizeof(float));
    out.resize(count);
    if (count > 0) std::memcpy(out.data(), body_.data() + at_, count * sizeof(float));
    at_ += count * sizeof(float);
  }
  void End() const {
    if (at_ != body_.size()) throw std::runtime_error("a speech message runs on past its end");
  }
  std::size_t Size() const { return body_.size(); }

 private:
  void Need(std::uint64_t bytes) const {
    if (bytes > body_.size() - at_) throw std::runtime_error("a speech message ends early");
  }
  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

SpeechGpus CheckedGpus(std::uint8_t value) {
  if (value >= 3) throw std::runtime_error("a speech message names no GPUs it knows");
  return static_cast<SpeechGpus>(value);
}

}  // namespace

std::vector<std::uint8_t> EncodeLoad(const std::string& path, SpeechGpus gpus) {
  Writer w(6 + path.size());
  w.Put<std::uint8_t>(1);
  w.Put<std::uint8_t>(static_cast<std::uint8_t>(gpus));
  w.Put<std::uint32_t>(static_cast<std::uint32_t>(path.size()));
  w.PutBytes(path.data(), path.size());
  return w.Finish();
}

std::vector<std::uint8_t> EncodeTranscribe(std::span<const float> samples, std::int64_t offset_ms,
                                           std::int32_t threads) {
  Writer w(21 + samples.size_bytes());
  w.Put<std::uint8_t>(2);
  w.Put<std::int64_t>(offset_ms);
  w.Put<std::int32_t>(threads);
  w.Put<std::uint64_t>(samples.size());
  w.PutBytes(samples.data(), samples.size_bytes());
  return w.Finish();
}

std::vector<std::uint8_t> EncodeReply(const Reply& reply) {
  std::size_t body = 12;
  for (const TimedPiece& piece : reply.pieces) body += kSmallestPiece + piece.text.size();
  Writer w(body);
  w.Put<std::int32_t>(reply.code);
  w.Put<std::uint64_t>(reply.pieces.size());
  for (const TimedPiece& piece : reply.pieces) {
    w.Put<std::int64_t>(piece.t0);
    w.Put<std::int64_t>(piece.t1);
    w.Put<std::uint8_t>(piece.word_start ? 1 : 0);
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(piece.text.size()));
    w.PutBytes(piece.text.data(), piece.text.size());
  }
  return w.Finish();
}

Request DecodeRequest(std::span<const std::uint8_t> body) {
  Reader r(body);
  const auto kind = r.Take<std::uint8_t>();
  if (kind == 1) {
    LoadRequest load;
    load.gpus = CheckedGpus(r.Take<std::uint8_t>());
    load.path = r.TakeText();
    r.End();
    return load;
  }
  if (kind == 2) {
    TranscribeRequest transcribe;
    transcribe.offset_ms = r.Take<std::int64_t>();
    transcribe.threads = r.Take<std::int32_t>();
    const auto count = r.Take<std::uint64_t>();
    if (count > kMaxSamples) throw std::runtime_error("a speech request's sound is too long");
    r.TakeFloats(transcribe.samples, count);
    r.End();
    return transcribe;
  }
  throw std::runtime_error("a speech request of no kind it knows");
}

Reply DecodeReply(std::span<const std::uint8_t> body) {
  Reader r(body);
  Reply reply;
  reply.code = r.Take<std::int32_t>();
  const auto count = r.Take<std::uint64_t>();
  if (count > r.Size() / kSmallestPiece) throw std::runtime_error("a speech reply counts more pieces than it holds");
  reply.pieces.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    TimedPiece piece;
    piece.t0 = r.Take<std::int64_t>();
    piece.t1 = r.Take<std::int64_t>();
    piece.word_start = r.Take<std::uint8_t>() != 0;
    piece.text = r.TakeText();
    reply.pieces.push_back(std::move(piece));
  }
  r.End();
  return reply;
}

}  // namespace pexon::transcription::wire
