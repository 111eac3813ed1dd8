// A stand-in speech worker for the engine-side tests: it speaks the worker's wire format and
// misbehaves on request (environment): FAKE_WORKER_ENV_FILE writes its environment there;
// FAKE_WORKER_DIE_ON_GPU_LOAD dies on a load under a GPU policy; FAKE_WORKER_KILL_ON_GPU_CHUNK
// is killed by SIGKILL on a chunk under a GPU policy; FAKE_WORKER_HANG_ON_CHUNK never answers a
// chunk; FAKE_WORKER_HANG_ON_LOAD writes its process id into the file it names and never answers
// a load. A chunk is answered with one piece "gpus=<policy> samples=<count>" at the chunk's offset.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transcription/SpeechWire.h"

extern char** environ;

namespace wire = pexon::transcription::wire;

namespace {

bool Flag(const char* name) { return std::getenv(name) != nullptr; }

bool ReadExactly(void* data, std::size_t size) { return std::fread(data, 1, size, stdin) == size; }

void Answer(const wire::Reply& reply) {
  const std::vector<std::uint8_t> frame = wire::EncodeReply(reply);
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (const char* file = std::getenv("FAKE_WORKER_ENV_FILE")) {
    std::ofstream out(file);
    for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << "\n";
  }
  int gpus = -1;
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadExactly(&length, sizeof(length))) return 0;
    std::vector<std::uint8_t> body(length);
    if (!ReadExactly(body.data(), body.size())) return 1;
    const wire::Request request = wire::DecodeRequest(body);
    if (const auto* load = std::get_if<wire::LoadRequest>(&request)) {
      gpus = static_cast<int>(load->gpus);
      if (const char* pidFile = std::getenv("FAKE_WORKER_HANG_ON_LOAD")) {
        std::ofstream(pidFile) << ::getpid() << "\n";
        for (;;) ::pause();
      }
      if (gpus != 0 && Flag("FAKE_WORKER_DIE_ON_GPU_LOAD")) return 9;
      Answer(wire::Reply{load->path == "missing" ? -1 : 0, {}});
      continue;
    }
    const auto& chunk = std::get<wire::TranscribeRequest>(request);
    if (gpus != 0 && Flag("FAKE_WORKER_KILL_ON_GPU_CHUNK")) ::kill(::getpid(), SIGKILL);
    if (Flag("FAKE_WORKER_HANG_ON_CHUNK")) {
      for (;;) ::pause();
    }
    const auto ms = static_cast<std::int64_t>(chunk.samples.size() / 16);
    Answer(wire::Reply{0,
                       {{chunk.offset_ms, chunk.offset_ms + ms,
                         "gpus=" + std::to_string(gpus) + " samples=" + std::to_string(chunk.samples.size()), true}}});
  }
}
