#pragma once
// An engine copied into a temporary folder, so the test decides what LibreOffice it finds beside
// it, with a command token, the journal on, and helpers to ask it for conversions.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Processes.h"
#include "support/Loopback.h"

namespace conversion_test {

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::test::LiveProcessesInGroup;
using pexon::test::ReadWholeFile;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "conversion-test-token";
inline constexpr const char* kSource =
    R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})";

inline void WriteAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// <root>/bin holds a copy of the engine and links to everything else of the built engine's
// folder; candidate LibreOffice places are <root>/lib/libreoffice/program and
// <root>/deps/libreoffice-linux-x86_64/program.
class CopiedEngine {
 public:
  CopiedEngine() : rootPath_(fs::canonical(root_.path())) {
    const fs::path original = pexon::test::EngineProcess::Binary();
    fs::create_directories(bin());
    for (const fs::directory_entry& entry : fs::directory_iterator(original.parent_path())) {
      const fs::path name = entry.path().filename();
      if (name == original.filename()) {
        fs::copy_file(original, bin() / name);
      } else {
        fs::create_symlink(entry.path(), bin() / name);
      }
    }
  }
  const fs::path& root() const { return rootPath_; }
  fs::path bin() const { return root() / "bin"; }
  fs::path soffice() const { return root() / "lib" / "libreoffice" / "program" / "soffice"; }

  // Installs a shell program as soffice. It sees $outdir (the --outdir argument), $input (the
  // last argument) and $stem (the input's name without extension), and appends its arguments,
  // then a line "--", to <root>/calls.
  void InstallSoffice(const std::string& body) const {
    WriteAll(soffice(),
             "#!/bin/sh\n"
             "prev=''; outdir=''; input=''\n"
             "for a in \"$@\"; do if [ \"$prev\" = --outdir ]; then outdir=\"$a\"; fi; prev=\"$a\"; input=\"$a\"; done\n"
             "name=$(basename \"$input\"); stem=\"${name%.*}\"\n"
             "{ printf '%s\\n' \"$@\"; echo --; } >> '" + (root() / "calls").string() + "'\n" + body);
    fs::permissions(soffice(), fs::perms::owner_all);
  }

  // The argument lists of every soffice run so far.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(ReadWholeFile(root() / "calls"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }

 private:
  pexon::test::TempDir root_;
  fs::path rootPath_;  // the engine sees its folder's real path
};

inline pexon::test::EngineOptions EngineOn(const fs::path& binary) {
  pexon::test::EngineOptions options;
  options.binary = binary;
  options.env = {{"PEXON_TCP_AUTH_TOKEN", kToken}, {"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}};
  return options;
}

inline json ConvertRequest(const fs::path& input, const fs::path& outputDir, json extra = json::object()) {
  json request = {{"action", "CONVERT"}, {"auth_token", kToken}, {"inputPath", input.string()},
                  {"outputDir", outputDir.string()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return request;
}

inline std::string Ask(pexon::test::EngineProcess& engine, int port, const json& request) {
  // A conversion can take minutes on a loaded machine; the engine answers when it ends.
  return pexon::test::AskEngine(engine, port, request.dump() + "\n", std::chrono::minutes(5));
}

// The journal's lines of one measurement.
inline std::vector<json> JournalRecords(const fs::path& storage, const std::string& measurement) {
  std::vector<json> records;
  std::istringstream in(ReadWholeFile(storage / "telemetry" / "native-performance.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("measurement", std::string()) == measurement) records.push_back(record);
  }
  return records;
}

}  // namespace conversion_test
