#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pexon::crash {

// Envelopes waiting to be sent, one file each ("<event id>.envelope") in the outbox folder of
// the report database. A file leaves the outbox only when the service has taken it (or refused
// it for good), so whatever could not be sent is sent by a later start.
class Outbox {
 public:
  // Envelopes kept at most; older ones are dropped when the outbox is opened.
  static constexpr std::size_t kMaxEnvelopes = 100;

  explicit Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Creates the folder (owner only). False when it cannot be created.
  bool Open();

  const std::filesystem::path& folder() const { return folder_; }

  // Writes one envelope completely, then makes it visible under its final name.
  std::optional<std::filesystem::path> Store(const std::string& eventId, const std::string& bytes);

  // Envelopes present now, oldest first; drops the oldest beyond kMaxEnvelopes.
  std::vector<std::filesystem::path> Pending();

  // One envelope locked for sending, so that two processes never send the same file.
  struct Claimed {
    int fd = -1;
    std::string bytes;
  };
  static std::optional<Claimed> Claim(const std::filesystem::path& file);
  // Removes the claimed file (sent or refused for good) and releases it.
  static void Remove(const std::filesystem::path& file, Claimed& claimed);
  // Releases the file, which stays for a later attempt.
  static void Release(Claimed& claimed);

 private:
  std::filesystem::path folder_;
};

}  // namespace pexon::crash
