// CONVERT requests against an engine whose LibreOffice is a scripted program: validation, the
// arguments, retries on a wiped profile, the time limit, one conversion at a time, what happens to
// an existing PDF, the journal's observations, and a stop or a kill of the engine during a conversion.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "conversion/ConversionEngineSupport.h"
#include "support/Processes.h"
#include "support/Wait.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace conversion_test;
using pexon::test::EngineProcess;
using pexon::test::Eventually;

namespace {

// An engine on a copied binary with a scripted soffice; `port` is 0 when it did not come up.
struct ScriptedEngine {
  // The scripted soffice is installed before the engine starts; the optional process lets the
  // destructor stop only an engine that was actually created.
  explicit ScriptedEngine(const std::string& sofficeBody) {
    copy.InstallSoffice(sofficeBody);
    process.emplace(EngineOn(copy.bin() / "pexon-engine"));
    port = pexon::test::ListeningPort(*process);
  }
  ~ScriptedEngine() {
    if (!process) return;
    process->Signal(SIGTERM);
    process->Wait(30s);
  }
  fs::path storage() const { return process->storage(); }
  fs::path profile() const { return storage() / "libreoffice-profile"; }
  // Extra fields are merged into the request, so a test can set format, timeoutSeconds or
  // operation_id.
  std::string Convert(const fs::path& input, const fs::path& outputDir, json extra = json::object()) {
    return Ask(*process, port, ConvertRequest(input, outputDir, std::move(extra)));
  }
  // The engine's output reaches the test on a reader thread: a line logged before a reply may
  // arrive after it.
  bool LogHas(const std::string& text) { return process->WaitForStdout(text, 20s); }

  CopiedEngine copy;
  std::optional<EngineProcess> process;
  int port = 0;
};

// The %% becomes one %, so the script writes the 18 bytes "%PDF-1.4 scripted\n" into
// $outdir/$stem.pdf, the size the journal test expects as output_bytes.
constexpr const char* kWritesPdf = "printf '%%PDF-1.4 scripted\\n' > \"$outdir/$stem.pdf\"\n";

// Counts folders with the work-folder prefix; a successful or failed request must leave none
// behind in the output folder.
std::size_t LeftoverWorkFolders(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".pexon-convert-")) ++count;
  }
  return count;
}

}  // namespace

// The engine's soffice would write a PDF, so any case that wrongly passed validation would show up
// in Calls or on disk.
TEST(ConvertRequest, ValidationRefusals) {
  ScriptedEngine engine(kWritesPdf);
  ASSERT_NE(engine.port, 0) << engine.process->Stdout();
  pexon::test::TempDir work;
  const fs::path input = work.path() / "in" / "a.docx";
  WriteAll(input, "document");
  const fs::path out = work.path() / "out";
  WriteAll(work.path() / "x" / "a.pdf", "a pdf to convert");
  fs::create_directories(work.path() / "folder.docx");

  struct Case {
    const char* name;
    json request;
    std::string error;  // whole text, or its beginning when it ends with "*"
  };
  // The huge negative limit lies beyond 32 bits, so a conversion that wrapped it would not be
  // refused as non-positive; a directory given as input counts as not found; converting x/a.pdf
  // into x would write to the same path.
  const Case cases[] = {
      {"format PDF", ConvertRequest(input, out, {{"format", "PDF"}}), R"(unsupported format "PDF" (only pdf))"},
      {"time-out 0", ConvertRequest(input, out, {{"timeoutSeconds", 0}}), "timeoutSeconds must be positive"},
      {"time-out -5", ConvertRequest(input, out, {{"timeoutSeconds", -5}}), "timeoutSeconds must be positive"},
      {"huge negative time-out", ConvertRequest(input, out, {{"timeoutSeconds", -9000000000000LL}}),
       "timeoutSeconds must be positive"},
      {"time-out as text", ConvertRequest(input, out, {{"timeoutSeconds", "60"}}), "malformed CONVERT request: *"},
      {"no input", json{{"action", "CONVERT"}, {"auth_token", kToken}, {"outputDir", out.string()}},
       "malformed CONVERT request: *"},
      {"relative input", ConvertRequest("rel/a.docx", out), "inputPath is not absolute: rel/a.docx"},
      {"relative output", ConvertRequest(input, "o"), "outputDir is not absolute: o"},
      {"missing input", ConvertRequest(work.path() / "none.docx", out),
       "input file not found: " + (work.path() / "none.docx").string()},
      {"folder as input", ConvertRequest(work.path() / "folder.docx", out),
       "input file not found: " + (work.path() / "folder.docx").string()},
      {"output over the input", ConvertRequest(work.path() / "x" / "a.pdf", work.path() / "x"),
       "the output would overwrite the input: " + (work.path() / "x" / "a.pdf").string()},
      {"invalid operation id", ConvertRequest(input, out, {{"operation_id", "has space"}}),
       "operation_id is invalid: performance identifier is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(Ask(*engine.process, engine.port, c.request));
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(reply.at("reason"), "bad_request");
    const std::string error = reply.at("error").get<std::string>();
    // A trailing "*" turns the expected text into a prefix, for errors whose remainder comes from
    // the JSON parser.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_TRUE(engine.copy.Calls().empty()) << "no refused request ran LibreOffice";
  EXPECT_FALSE(fs::exists(out)) << "nothing refused touched the disk";

  // The exact reply, and the token gate.
  EXPECT_EQ(engine.Convert("rel/a.docx", work.path() / "o"),
            R"({"error":"inputPath is not absolute: rel/a.docx","reason":"bad_request","success":false})");
  // Without the token the reply carries only "unauthorized", with its keys in a different order
  // from the bad_request replies.
  json unauthorized = ConvertRequest(input, out);
  unauthorized.erase("auth_token");
  EXPECT_EQ(Ask(*engine.process, engine.port, unauthorized), R"({"success":false,"error":"unauthorized"})");
}

TEST(ConvertRequest, DefaultsArgumentsAndInputFilters) {
  ScriptedEngine engine(kWritesPdf);
  ASSERT_NE(engine.port, 0) << engine.process->Stdout();
  pexon::test::TempDir work;
  // The stem keeps its inner dot and the upper-case extension still selects the PowerPoint input
  // filter, as the checks below show.
  const fs::path deck = work.path() / "Deck.final.PPT";
  const fs::path notes = work.path() / "notes.md";
  WriteAll(deck, "slides");
  WriteAll(notes, "# notes");
  // The nested output folder does not exist yet; a successful conversion creates it.
  const fs::path out = work.path() / "new" / "nested" / "out";

  EXPECT_EQ(engine.Convert(deck, out),
            R"({"outputPath":")" + (out / "Deck.final.pdf").string() + R"(","success":true})");
  EXPECT_EQ(ReadWholeFile(out / "Deck.final.pdf"), "%PDF-1.4 scripted\n");
  EXPECT_TRUE(engine.LogHas("[Converter] Request: " + deck.string() + " -> " + out.string() +
                            " (format=pdf, timeout=600s)"));
  EXPECT_TRUE(engine.LogHas("[Converter] Using soffice: " + engine.copy.soffice().string()));
  EXPECT_TRUE(engine.LogHas("[Converter] Profile: " + engine.profile().string()));
  EXPECT_TRUE(engine.LogHas("[Converter] Success on attempt 1: " + (out / "Deck.final.pdf").string()));

  // A limit beyond 32 bits is taken as the largest one, never wrapped.
  EXPECT_EQ(json::parse(engine.Convert(notes, out, {{"timeoutSeconds", 4294967297LL}})).at("success"), true);
  EXPECT_TRUE(engine.LogHas("(format=pdf, timeout=2147483647s)"));

  const auto calls = engine.copy.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string>& first = calls[0];
  // Six fixed flags, two -env settings, --convert-to pdf, --outdir and its folder, the input
  // filter and the input: 14 arguments.
  ASSERT_EQ(first.size(), 14u);
  const std::vector<std::string> leading = {"--headless",  "--invisible",          "--nologo",
                                            "--norestore", "--nolockcheck",        "--nofirststartwizard"};
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 6), leading);
  EXPECT_EQ(first[6], "-env:UserInstallation=file://" + engine.profile().string());
  EXPECT_EQ(first[7], "-env:DISABLE_EXTENSION_SYNCHRONIZATION=1");
  EXPECT_EQ(first[8], "--convert-to");
  EXPECT_EQ(first[9], "pdf");
  EXPECT_EQ(first[10], "--outdir");
  // soffice writes into a work folder inside the output folder, which is why LeftoverWorkFolders
  // is checked at the end.
  EXPECT_TRUE(first[11].starts_with((out / ".pexon-convert-").string())) << first[11];
  EXPECT_EQ(first[12], "--infilter=MS_PowerPoint_97");
  EXPECT_EQ(first[13], deck.string());
  EXPECT_EQ(calls[1].size(), 13u) << ".md has no input filter";
  EXPECT_EQ(calls[1].back(), notes.string());
  EXPECT_EQ(LeftoverWorkFolders(out), 0u);
}

TEST(ConvertRequest, NoPdfTwiceRetriesOnAWipedProfileAndKeepsTheOldPdf) {
  // The scripted soffice prints an error and exits 0 without writing a PDF, so both attempts end
  // cleanly with no output.
  ScriptedEngine engine("echo 'Error: source file could not be loaded'\nexit 0\n");
  ASSERT_NE(engine.port, 0) << engine.process->Stdout();
  pexon::test::TempDir work;
  const fs::path input = work.path() / "deck.pptx";
  WriteAll(input, "slides");
  const fs::path out = work.path() / "out";
  // An old PDF, crash data and a setting are placed first so the test can see what the retry keeps
  // and what it removes.
  WriteAll(out / "deck.pdf", "the PDF of last week");
  WriteAll(engine.profile() / "crash" / "dump.dmp", "x");
  WriteAll(engine.profile() / "user" / "settings.xcu", "kept until a retry");

  const json reply = json::parse(engine.Convert(input, out, {{"operation_id", "conv-1"}}));
  EXPECT_EQ(reply.at("reason"), "no_output");
  EXPECT_EQ(reply.at("exitCode"), 0);
  // The reply joins the failure text with soffice's own output, which is why both its start and
  // its end are checked.
  EXPECT_TRUE(reply.at("error").get<std::string>().starts_with("LibreOffice finished without error but wrote no PDF"));
  EXPECT_TRUE(reply.at("error").get<std::string>().ends_with(
      "; soffice output: Error: source file could not be loaded"))
      << reply.dump();
  EXPECT_EQ(engine.copy.Calls().size(), 2u);
  EXPECT_TRUE(engine.LogHas("[Converter] Removing the crash recovery data from the profile"));
  EXPECT_TRUE(engine.LogHas("[Converter] Retrying on a fresh profile (wiping " + engine.profile().string() + ")"));
  // The retry wipes the whole profile, setting included, then the profile folder exists again.
  EXPECT_FALSE(fs::exists(engine.profile() / "user" / "settings.xcu")) << "the retry wiped the profile";
  EXPECT_TRUE(fs::is_directory(engine.profile()));
  EXPECT_EQ(ReadWholeFile(out / "deck.pdf"), "the PDF of last week") << "a failed conversion leaves the old PDF";
  EXPECT_EQ(LeftoverWorkFolders(out), 0u);

  // The journal: the conversion and both attempts, with their outcomes and reasons.
  std::vector<json> conversions;
  std::vector<json> attempts;
  // The journal is written apart from the reply, so the test polls until both records are there;
  // on failure the whole journal file is printed.
  ASSERT_TRUE(Eventually([&] {
    conversions = JournalRecords(engine.storage(), "document_conversion");
    attempts = JournalRecords(engine.storage(), "document_conversion_attempt");
    return conversions.size() >= 1 && attempts.size() >= 2;
  })) << ReadWholeFile(engine.storage() / "telemetry" / "native-performance.jsonl");
  const json& conversion = conversions.back();
  EXPECT_EQ(conversion.at("operation_id"), "conv-1");
  EXPECT_EQ(conversion.at("outcome"), "failure");
  EXPECT_EQ(conversion.at("dimensions").at("reason"), "no_output");
  EXPECT_EQ(conversion.at("dimensions").at("file_type"), "pptx");
  EXPECT_EQ(conversion.at("metrics").at("attempt_count"), 2);
  // 6 is the byte length of "slides", the input written above.
  EXPECT_EQ(conversion.at("metrics").at("input_bytes"), 6);
  for (const json& attempt : attempts) {
    EXPECT_EQ(attempt.at("parent_operation_id"), "conv-1");
    // An attempt records how the process ended, so a clean exit is a success even though the
    // conversion failed for lack of a PDF.
    EXPECT_EQ(attempt.at("outcome"), "success") << "the process itself ended cleanly";
    EXPECT_EQ(attempt.at("dimensions").at("reason"), "process_completed");
    EXPECT_EQ(attempt.at("dimensions").at("signal"), "0");
    EXPECT_EQ(attempt.at("metrics").at("exit_code"), 0);
  }

  // A working LibreOffice then replaces the old PDF.
  engine.copy.InstallSoffice(kWritesPdf);
  EXPECT_EQ(json::parse(engine.Convert(input, out)).at("success"), true);
  EXPECT_EQ(ReadWholeFile(out / "deck.pdf"), "%PDF-1.4 scripted\n");
  ASSERT_TRUE(Eventually([&] { return JournalRecords(engine.storage(), "document_conversion").size() >= 2; }));
  const json success = JournalRecords(engine.storage(), "document_conversion").back();
  EXPECT_EQ(success.at("outcome"), "success");
  EXPECT_EQ(success.at("dimensions").at("reason"), "output_ready");
  EXPECT_EQ(success.at("metrics").at("output_bytes"), 18);
}

TEST(ConvertRequest, TimeOutIsNotRetried) {
  // The program sleeps far past the 1 second limit, so the only way out is the timeout, and a
  // timeout must not start a second attempt.
  ScriptedEngine engine("sleep 300\n");
  ASSERT_NE(engine.port, 0) << engine.process->Stdout();
  pexon::test::TempDir work;
  const fs::path input = work.path() / "sheet.csv";
  WriteAll(input, "a,b\n1,2\n");

  EXPECT_EQ(engine.Convert(input, work.path() / "out", {{"timeoutSeconds", 1}}),
            R"({"error":"LibreOffice timed out after 1s","reason":"timeout","success":false})");
  const auto calls = engine.copy.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Index 12 holds the input filter in the argument layout checked above; for .csv it is a CSV
  // filter with options.
  EXPECT_EQ(calls[0][12], "--infilter=CSV:44,34,76,1,,0,false,true,true,false,false");
  ASSERT_TRUE(Eventually([&] { return !JournalRecords(engine.storage(), "document_conversion").empty(); }));
  EXPECT_EQ(JournalRecords(engine.storage(), "document_conversion").back().at("outcome"), "timeout");
}

TEST(ConvertRequest, SecondConversionWaitsForTheFirst) {
  pexon::test::TempDir work;
  const fs::path release = work.path() / "release";
  // Each run marks its start with a file named after the input's stem, then waits for the release
  // file before writing its PDF.
  ScriptedEngine engine("touch \"" + (work.path() / "started-").string() + "$stem\"\n"
                        "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n" + kWritesPdf);
  ASSERT_NE(engine.port, 0) << engine.process->Stdout();
  WriteAll(work.path() / "one.odt", "1");
  WriteAll(work.path() / "two.odt", "2");

  auto first = std::async(std::launch::async, [&] { return engine.Convert(work.path() / "one.odt", work.path()); });
  // The second request is sent only once the first is inside LibreOffice, so it has to wait for
  // it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(work.path() / "started-one"); }, 60s));
  auto second = std::async(std::launch::async, [&] { return engine.Convert(work.path() / "two.odt", work.path()); });
  EXPECT_TRUE(engine.process->WaitForStdout("[Converter] Waiting for the conversion in progress to finish", 30s));
  // While the first run is held, the second has logged that it waits and has not started its own
  // program.
  EXPECT_FALSE(fs::exists(work.path() / "started-two")) << "only one LibreOffice at a time";
  // Creating the release file lets the first run finish, and only then can the second run start
  // and finish.
  WriteAll(release, "");
  EXPECT_EQ(json::parse(first.get()).at("success"), true);
  EXPECT_EQ(json::parse(second.get()).at("success"), true);
  EXPECT_TRUE(fs::exists(work.path() / "two.pdf"));
}

TEST(ConvertRequest, EngineWithoutLibreOfficeSaysSo) {
  // No soffice is installed in this copy, so the engine finds none at either location it searches.
  CopiedEngine copy;
  EngineProcess engine(EngineOn(copy.bin() / "pexon-engine"));
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  pexon::test::TempDir work;
  WriteAll(work.path() / "a.docx", "x");

  const json reply = json::parse(Ask(engine, port, ConvertRequest(work.path() / "a.docx", work.path() / "out")));
  EXPECT_EQ(reply.at("reason"), "soffice_not_found");
  // The folders in the error are resolved, so the expected paths are built from the canonical
  // root.
  const fs::path root = fs::canonical(copy.root());
  EXPECT_EQ(reply.at("error"), "LibreOffice is missing from this installation (looked in " +
                                   (root / "lib" / "libreoffice" / "program" / "soffice").string() + ", " +
                                   (root / "deps" / "libreoffice-linux-x86_64" / "program" / "soffice").string() +
                                   ")");
  engine.Signal(SIGTERM);
  ASSERT_TRUE(engine.Wait(30s).has_value());
}

TEST(ConvertRequest, StoppingTheEngineEndsARunningConversion) {
  pexon::test::TempDir work;
  const fs::path pidFile = work.path() / "soffice.pid";
  CopiedEngine copy;
  // $$ is the script's PID, and the launcher makes the child lead its own group, so this number is
  // also the group ID; wait keeps the shell alive with its background sleep.
  copy.InstallSoffice("echo $$ > '" + pidFile.string() + "'\nsleep 300 & wait\n");
  EngineProcess engine(EngineOn(copy.bin() / "pexon-engine"));
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  WriteAll(work.path() / "long.docx", "x");

  auto reply = std::async(std::launch::async,
                          [&] { return Ask(engine, port, ConvertRequest(work.path() / "long.docx", work.path())); });
  ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(pidFile).empty(); }, 60s));
  const pid_t group = std::stoi(ReadWholeFile(pidFile));
  // soffice may run before the engine has published its group for the shutdown.
  ASSERT_TRUE(engine.WaitForStdout("[Converter] Process launched (PID=" + std::to_string(group) + ")", 30s))
      << engine.Stdout();
  // SIGTERM only after the launch line, so the shutdown is known to see the group it must kill.
  engine.Signal(SIGTERM);

  const json parsed = json::parse(reply.get());
  // The shutdown ends the conversion as a launch failure, with a note that the engine is stopping.
  EXPECT_EQ(parsed.at("reason"), "launch_failed");
  EXPECT_NE(parsed.at("error").get<std::string>().find("; the engine is shutting down, which stops LibreOffice"),
            std::string::npos)
      << parsed.dump();
  // Both the shell and its background sleep must be gone, as the whole group was killed.
  EXPECT_TRUE(Eventually([&] { return LiveProcessesInGroup(group).empty(); }))
      << "no process of LibreOffice's group is left";
  EXPECT_TRUE(engine.WaitForStdout("[Converter] Shutdown: killing soffice process group " + std::to_string(group), 20s))
      << engine.Stdout();
  const auto status = engine.Wait(30s);
  ASSERT_TRUE(status.has_value());
}

// Killed during a conversion, the engine takes soffice with it, and what soffice started: soffice
// here starts a program of its own and then becomes another, as LibreOffice's soffice runs the
// office as a child of its own.
TEST(ConvertRequest, AKilledEngineLeavesNoSofficeBehind) {
  pexon::test::TempDir work;
  CopiedEngine copy;
  // The background sleep is started first and the shell then replaces itself with a second sleep,
  // so two sleep processes show that both steps happened.
  copy.InstallSoffice("sleep 300 &\nexec sleep 301\n");
  EngineProcess engine(EngineOn(copy.bin() / "pexon-engine"));
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  WriteAll(work.path() / "long.docx", "x");

  std::thread asker(
      [&] { pexon::test::SendToEngine(port, ConvertRequest(work.path() / "long.docx", work.path()).dump() + "\n"); });
  std::vector<pexon::test::ProcessEntry> children;
  const bool running = Eventually(
      [&] {
        children = pexon::test::DescendantsOf(engine.pid());
        return std::count_if(children.begin(), children.end(),
                             [](const pexon::test::ProcessEntry& child) { return child.command == "sleep"; }) == 2;
      },
      60s);
  engine.Signal(SIGKILL);
  asker.join();
  // The assertion comes after the kill and the join, so neither the engine nor the thread is left
  // behind when the sleeps never appeared.
  ASSERT_TRUE(running) << engine.Stdout();
  // The saved list of descendants must all end within 2 s of the kill, with no shutdown code of
  // the engine having run.
  EXPECT_TRUE(Eventually([&] { return pexon::test::StillRunning(children).empty(); }, 2s))
      << pexon::test::StillRunning(children).size() << " of the engine's processes still run";
}
