#pragma once
// Transcription family: START_TRANSCRIPTION, TRANSCRIPTION_STATUS, CANCEL_TRANSCRIPTION,
// LIVE_TRANSCRIPTION_STATUS and CANCEL_LIVE_TRANSCRIPTION; and the live transcription a recorded
// part may carry.
#include <cstdint>
#include <memory>
#include <string>

struct TCPServerContext;

namespace pexon::transcription {
class LiveTranscription;
}

namespace pexon::tcp {

// Worker threads for one transcription: 1 below 2 hardware threads, else half of them, at most 4.
std::int32_t TranscriptionThreads(unsigned hardwareThreads);

// Starts the live transcription of a part into `output` with the model file at `model`, replacing
// one registered for that path. Null, after a log line, when this engine has no registry or the
// start failed: the part is then recorded without a live transcript.
std::shared_ptr<pexon::transcription::LiveTranscription> StartLiveTranscription(const TCPServerContext& context,
                                                                                const std::string& model,
                                                                                const std::string& output);

}  // namespace pexon::tcp
