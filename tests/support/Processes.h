// Small helpers for tests that run programs: the output of a shell command, the processes still
// running in a process group, the descendants of a process and which of them still run, and what
// a thread of this process is blocked in. (The whole text of a file is in support/Files.h.)
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"

namespace pexon::test {

// Standard output and standard error of `command` run by the shell.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Processes of the group that are still running (zombies waiting for a reaper do not count).
inline std::vector<int> LiveProcessesInGroup(int group) {
  std::vector<int> live;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, processGroup;
    fields >> state >> parent >> processGroup;
    if (state != "Z" && processGroup == std::to_string(group)) live.push_back(std::stoi(name));
  }
  return live;
}

// One process as /proc shows it: a process id and its start time, which tells it from a later
// process that got the same id.
struct ProcessEntry {
  int pid = 0;
  std::string startTime;
  std::string command;  // the program's name
  bool operator==(const ProcessEntry&) const = default;
};

namespace detail {
// The entry and the parent of a /proc/<pid> folder; false when it has gone or is a zombie.
inline bool ReadLiveEntry(const std::filesystem::path& folder, ProcessEntry& entry, int& parent) {
  const std::string stat = ReadWholeFile(folder / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // From the state on: state, parent, ... field 22 (the start time) is values[19].
  if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return false;
  entry.pid = std::stoi(folder.filename().string());
  entry.startTime = values[19];
  entry.command = stat.substr(open + 1, close - open - 1);
  parent = std::stoi(values[1]);
  return true;
}
}  // namespace detail

// Every running process below `ancestor` (children, their children ...), zombies left out.
inline std::vector<ProcessEntry> DescendantsOf(int ancestor) {
  std::multimap<int, ProcessEntry> byParent;
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry process;
    int parent = 0;
    if (detail::ReadLiveEntry(entry.path(), process, parent)) byParent.emplace(parent, process);
  }
  std::vector<ProcessEntry> found;
  std::vector<int> pending{ancestor};
  while (!pending.empty()) {
    const int parent = pending.back();
    pending.pop_back();
    const auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second.pid);
    }
  }
  return found;
}

// Those of `processes` that still run (the same process, not a zombie).
inline std::vector<ProcessEntry> StillRunning(const std::vector<ProcessEntry>& processes) {
  std::vector<ProcessEntry> running;
  for (const ProcessEntry& process : processes) {
    ProcessEntry now;
    int parent = 0;
    if (detail::ReadLiveEntry("/proc/" + std::to_string(process.pid), now, parent) &&
        now.startTime == process.startTime) {
      running.push_back(process);
    }
  }
  return running;
}

// True while a thread of this process named `threadName` sits in read() on the file at `path`.
// An open that is still on its way into that read can yet see a cancel and give up at once.
inline bool ThreadBlockedReading(const std::string& threadName, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != threadName) continue;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string fd;
    if (!(syscall >> number >> fd) || number != 0) continue;  // 0: read
    const fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(std::stol(fd, nullptr, 16)), ec);
    if (!ec && link == fs::path(path)) return true;
  }
  return false;
}

}  // namespace pexon::test
