#pragma once
// The speech worker: the child process that serves the engine's load and transcribe requests.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "transcription/SpeechModel.h"

namespace pexon::transcription {

using SpeechModelLoader = std::function<std::unique_ptr<SpeechModel>(const std::string& path, SpeechGpus gpus)>;

// Serves requests read from `requests` with answers written to `answers` until the engine closes
// the requests between messages (0) or anything fails (1, after one error line).
int ServeSpeechRequests(std::FILE* requests, std::FILE* answers, const SpeechModelLoader& load);

// The worker's whole life: logging to standard error, its standard output set apart for answers,
// the serve loop over standard input; then the process ends with the loop's status.
[[noreturn]] void RunSpeechWorker(const SpeechModelLoader& load);

}  // namespace pexon::transcription
