// Small helpers for tests that run programs: the output of a shell command, the processes still
// running in a process group, and what a thread of this process is blocked in. (The whole text
// of a file is in support/Files.h.)
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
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
