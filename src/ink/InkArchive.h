#pragma once
// Keeps the page ink of each whiteboard document in the document's resource folder: `ink.json`
// with the marks and `thumbnail.png` of the first page with its ink. Saving queues the newest
// marks of a document for the archive's writer thread; loading reads on the caller's thread.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ink/InkMark.h"

namespace pexon::ink {

// A mark as the archive keeps it.
struct SavedMark {
  int page = 1;
  Rgb rgb{};
  float angle = 0;
  Shape shape;
  bool operator==(const SavedMark&) const = default;
};

class InkArchive {
 public:
  explicit InkArchive(std::filesystem::path root);
  // Writes everything pending before it returns.
  ~InkArchive();
  InkArchive(const InkArchive&) = delete;
  InkArchive& operator=(const InkArchive&) = delete;

  // root/document/ink.json, or empty when the id is not a safe folder name or there is no root.
  std::filesystem::path FileOf(const std::string& document) const;
  // The kept marks of `document` in file order; empty when there are none. An unreadable file is
  // moved aside to ink.unreadable.json. Never throws for bad files.
  std::vector<SavedMark> Load(const std::string& document);
  // Queues `marks` as the document's newest state and returns at once.
  void Save(const std::string& document, std::vector<SavedMark> marks);
  // Blocks until nothing is pending and nothing is being written.
  void Flush();

 private:
  void Run();
  void Write(const std::string& document, const std::vector<SavedMark>& marks) const;
  void WriteThumbnail(const std::string& document, const std::vector<SavedMark>& marks) const;

  std::filesystem::path root;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, std::vector<SavedMark>> pending;
  bool stop = false;
  bool busy = false;
  std::thread writer;
};

// Writes `length` bytes to path + ".tmp", syncs them and renames the file over `path`; on failure
// the temporary file is removed and std::runtime_error (or a filesystem error) passes on.
void WriteWhole(const std::filesystem::path& path, const void* bytes, std::size_t length);

}  // namespace pexon::ink
