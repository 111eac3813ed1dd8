#pragma once
// A note, in the engine's storage folder, of the part whose file is being written: set before the
// part records, removed once its file is finished. When the engine is killed or the machine loses
// power mid-part the note survives, and the next start finds the part whose integrity record still
// holds null, makes its file playable if it is not already, and reports it once.
//
// The note is the JSON object {"file": <the part's recording.mp4>}, replaced atomically.
#include <filesystem>
#include <mutex>

namespace pexon::recording {

class UnfinishedPartJournal {
 public:
  explicit UnfinishedPartJournal(std::filesystem::path note);

  // Notes the part's file before it records; a note that cannot be written is logged and the part
  // records without it.
  void Begin(const std::filesystem::path& part);
  // The part's file is finished (or was never made): the note goes.
  void End();
  // At start-up: repairs and reports the part an earlier run left unfinished, then drops the note.
  // A note that does not read is logged and set aside ("<note>.bad").
  void RecoverAtStart();

 private:
  std::filesystem::path note_;
  std::mutex mutex_;
};

}  // namespace pexon::recording
