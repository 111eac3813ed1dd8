// Real conversions with Debian's LibreOffice, linked beside the built engine: a flat ODF
// presentation and a DOCX made at test time, checked with poppler's pdfinfo and pdftotext;
// documents naming resources on a web server that must never be asked; and a kill of the engine
// during a conversion, which must not leave LibreOffice running.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/ConversionEngineSupport.h"
#include "crash/HttpListener.h"
#include "support/Wait.h"

using namespace conversion_test;
using pexon::test::EngineProcess;

namespace {

// Single quotes keep spaces in temporary paths from splitting the shell command.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a command line and returns its standard output.
std::string Output(const std::string& command) {
  // Reads until end of file and ignores the exit status; an empty string comes back when the pipe
  // cannot be opened.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The page count pdfinfo reports; -1 when it reports none.
int PageCount(const fs::path& pdf) {
  // The pattern only matches "Pages:" at the start of a line, so a longer field name ending in
  // that text cannot be taken for the page count; group 2 is the number.
  static const std::regex kPages(R"((^|\n)Pages:\s+(\d+))");
  // Standard error is joined to the output so that pdfinfo's complaint appears in the failure
  // message.
  const std::string info = Output("pdfinfo " + Quoted(pdf) + " 2>&1");
  std::smatch match;
  if (!std::regex_search(info, match, kPages)) {
    ADD_FAILURE() << "pdfinfo: " << info;
    return -1;
  }
  return std::stoi(match[2]);
}


// Each declaration starts with a space, so the whole string can be appended straight after the
// root element name.
const char* kNamespaces =
    R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
    R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")"
    R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
    R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
    R"( xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0")"
    R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0")";

// The master page name must match the "Default" master page that FlatPresentation declares.
std::string Slide(const std::string& name, const std::string& text) {
  return R"(<draw:page draw:name=")" + name + R"(" draw:master-page-name="Default">)"
         R"(<draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="4cm"><draw:text-box><text:p>)" +
         text + "</text:p></draw:text-box></draw:frame></draw:page>";
}

// Two slides, each with one text frame, so the PDF is expected to have two pages.
std::string FlatPresentation() {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><office:document)") + kNamespaces +
         R"( office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">)"
         R"(<office:master-styles><style:master-page style:name="Default"/></office:master-styles>)"
         R"(<office:body><office:presentation>)" +
         Slide("one", "First slide") + Slide("two", "Second slide") +
         "</office:presentation></office:body></office:document>";
}

// The sentence is put in unescaped, so callers may embed markup; the long-document test closes and
// reopens paragraphs this way.
std::string FlatText(const std::string& sentence) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><office:document)") + kNamespaces +
         R"( office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">)"
         R"(<office:body><office:text><text:p>)" +
         sentence + "</text:p></office:text></office:body></office:document>";
}

// The engine runs on the built binary; port stays 0 when it never came up listening, which each
// test checks before going on.
struct RealEngine {
  RealEngine() : process(EngineOn(EngineProcess::Binary())) { port = pexon::test::ListeningPort(process); }
  ~RealEngine() {
    // SIGTERM and then up to 60 s of waiting, enough for the engine to stop a LibreOffice still
    // running.
    process.Signal(SIGTERM);
    process.Wait(60s);
  }
  EngineProcess process;
  int port = 0;
};

}  // namespace

TEST(LibreOfficeConversion, FlatPresentationBecomesATwoPagePdf) {
  RealEngine engine;
  ASSERT_NE(engine.port, 0) << engine.process.Stdout();
  pexon::test::TempDir work;
  const fs::path deck = work.path() / "deck.fodp";
  WriteAll(deck, FlatPresentation());
  const fs::path out = work.path() / "out";

  const std::string reply = Ask(engine.process, engine.port, ConvertRequest(deck, out));
  // A whole-string comparison, so the key order and the absence of any other field are part of the
  // check.
  ASSERT_EQ(reply, R"({"outputPath":")" + (out / "deck.pdf").string() + R"(","success":true})")
      << engine.process.Stdout();
  EXPECT_EQ(PageCount(out / "deck.pdf"), 2);
  for (const std::string& line : std::vector<std::string>{"[Converter] Using soffice: ",
                                 "[Converter] Profile: " + (engine.process.storage() / "libreoffice-profile").string(),
                                 std::string("[Converter] Process launched (PID="),
                                 std::string("[Converter] soffice exited with code 0"),
                                 "[Converter] Success on attempt 1: " + (out / "deck.pdf").string()}) {
    // The engine's output reaches the test on a reader thread, so a line logged before the reply
    // may arrive after it; each line gets up to 20 s.
    EXPECT_TRUE(engine.process.WaitForStdout(line, 20s)) << line;
  }
}

TEST(LibreOfficeConversion, DocxBecomesAOnePagePdfWithItsText) {
  const std::string sentence = "Pexon converts this sentence to PDF.";
  pexon::test::TempDir work;
  const fs::path source = work.path() / "letter.fodt";
  WriteAll(source, FlatText(sentence));
  // The DOCX is made with LibreOffice itself, on a profile of its own.
  const fs::path made = work.path() / "made";
  // A profile folder of its own keeps this LibreOffice from sharing, or locking, the profile the
  // engine uses.
  const std::string make = "soffice --headless --norestore -env:UserInstallation=file://" +
                           (work.path() / "maker-profile").string() + " --convert-to docx --outdir " + Quoted(made) +
                           " " + Quoted(source) + " >/dev/null 2>&1";
  // The exit status is ignored; the existence of the DOCX is what is checked.
  std::system(make.c_str());
  ASSERT_TRUE(fs::exists(made / "letter.docx")) << make;

  RealEngine engine;
  ASSERT_NE(engine.port, 0) << engine.process.Stdout();
  const fs::path out = work.path() / "pdf";
  const json reply = json::parse(Ask(engine.process, engine.port, ConvertRequest(made / "letter.docx", out)));
  ASSERT_EQ(reply.at("success"), true) << reply.dump() << engine.process.Stdout();
  EXPECT_EQ(PageCount(out / "letter.pdf"), 1);
  // "-" sends the extracted text to standard output, where Output collects it.
  EXPECT_NE(Output("pdftotext " + Quoted(out / "letter.pdf") + " -").find(sentence), std::string::npos);
}

// HTML and flat ODF text that name a style sheet, pictures, an object, a linked section and a
// frame on a web server: the conversion succeeds without a single request reaching it.
TEST(LibreOfficeConversion, RemoteResourcesAreNeverFetched) {
  // The listener records every request made to it; the test passes only when none arrives.
  pexon::test::HttpListener server(std::chrono::minutes(15));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  pexon::test::TempDir work;
  WriteAll(work.path() / "page.html",
           "<html><head><link rel=\"stylesheet\" href=\"" + url + "/style.css\"><script src=\"" + url +
               "/script.js\"></script></head><body><p>A page</p><img src=\"" + url + "/picture.png\"><iframe src=\"" +
               url + "/frame.html\"></iframe><object data=\"" + url + "/object.png\"></object></body></html>");
  // Each reference asks for embedding and loading on open, the attribute values most likely to
  // make LibreOffice fetch the resource.
  const std::string link = "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>";
  const std::string frame = R"(<draw:frame svg:width="2cm" svg:height="2cm">)";
  WriteAll(work.path() / "letter.fodt",
           std::string(R"(<?xml version="1.0" encoding="UTF-8"?><office:document)") + kNamespaces +
               R"( xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2")"
               R"( office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)"
               "<text:p>A letter" + frame + "<draw:image xlink:href=\"" + url + "/picture.png" + link + "</draw:frame>" +
               frame + "<draw:object xlink:href=\"" + url + "/object" + link + "</draw:frame></text:p>"
               R"(<text:section text:name="linked"><text:section-source xlink:href=")" + url +
               R"(/section.odt" xlink:type="simple"/><text:p>kept</text:p></text:section>)"
               "</office:text></office:body></office:document>");

  RealEngine engine;
  ASSERT_NE(engine.port, 0) << engine.process.Stdout();
  for (const char* name : {"page.html", "letter.fodt"}) {
    const fs::path out = work.path() / (std::string(name) + ".out");
    const json reply = json::parse(Ask(engine.process, engine.port, ConvertRequest(work.path() / name, out)));
    EXPECT_EQ(reply.at("success"), true) << name << ": " << reply.dump() << engine.process.Stdout();
  }
  const auto requests = server.Requests();
  // gtest builds the message only when the expectation fails, that is when at least one request
  // exists for front() to show.
  EXPECT_TRUE(requests.empty()) << requests.size() << " requests, the first " << requests.front().method << " "
                                << requests.front().path;
}

// Killed during a conversion, the engine leaves no LibreOffice process behind: neither soffice
// nor the office it starts as a child of its own.
TEST(LibreOfficeConversion, AKilledEngineLeavesNoOfficeBehind) {
  pexon::test::TempDir work;
  std::string paragraphs;
  // The text opens with a closing tag, so the first paragraph is empty; 200000 paragraphs keep the
  // conversion busy long enough for the kill below to land during it.
  for (int i = 0; i < 200000; ++i) paragraphs += "</text:p><text:p>Paragraph " + std::to_string(i) + " of a long letter.";
  WriteAll(work.path() / "long.fodt", FlatText(paragraphs));

  RealEngine engine;
  ASSERT_NE(engine.port, 0) << engine.process.Stdout();
  // The request is sent from its own thread, since the reply will never come; the thread ends once
  // the killed engine drops the connection.
  std::thread asker([&] {
    pexon::test::SendToEngine(engine.port, ConvertRequest(work.path() / "long.fodt", work.path() / "out").dump() + "\n");
  });
  std::vector<pexon::test::ProcessEntry> children;
  const bool running = pexon::test::Eventually(
      [&] {
        // The last snapshot of descendants is kept, and is the list checked after the kill,
        // including the soffice.bin the loop waited for.
        children = pexon::test::DescendantsOf(engine.process.pid());
        return std::any_of(children.begin(), children.end(),
                           [](const pexon::test::ProcessEntry& child) { return child.command == "soffice.bin"; });
      },
      2min);
  // SIGKILL cannot be caught, so no shutdown code of the engine runs; the office must end anyway.
  engine.process.Signal(SIGKILL);
  asker.join();
  // The assertion comes only after the kill and the join, so an engine that never started the
  // office is still killed and the thread is never left joinable.
  ASSERT_TRUE(running) << engine.process.Stdout();
  EXPECT_TRUE(pexon::test::Eventually([&] { return pexon::test::StillRunning(children).empty(); }, 2s))
      << pexon::test::StillRunning(children).size() << " of the engine's processes still run";
}
