// Dispatch of one request line: parsing, the command table, the token gate and error replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "tcp/CommandTable.h"

using namespace pexon::tcp;
using nlohmann::json;

namespace {

// Registers one handler for each gate, kind and failure the tests need. The counting handlers bump
// runs, so a test can tell whether dispatch reached a handler or stopped before it. The scope
// holds the addresses of this fixture's own context and running flag.
struct Fixture {
  explicit Fixture(std::string token) {
    context.authToken = std::move(token);
    scope = ServerScope{&context, &running};
    Register(table, "PING", CommandGate::Open, [this](const Command& c) {
      ++runs;
      return std::optional<std::string>("pong");
    });
    // Token-gated. It keeps the payload it was given and replies with the action, so a test can
    // check both.
    Register(table, "GUARDED", CommandGate::Token, [this](const Command& c) {
      ++runs;
      lastPayload = std::string(c.payload);
      return std::optional<std::string>("ran " + c.action);
    });
    // With a wrong token this gate gives the unauthorized reply, and with the configured token it
    // runs, as the token cases show.
    Register(table, "DEVICE", CommandGate::DevicesWanted, [this](const Command&) {
      ++runs;
      return std::optional<std::string>("device ran");
    });
    // A std::exception thrown by a handler becomes the reply "Internal error: " followed by its
    // message.
    Register(table, "THROWS", CommandGate::Open, [](const Command&) -> std::optional<std::string> {
      throw std::runtime_error("boom");
    });
    // A thrown value that is not a std::exception gives "Internal error" with no message after it.
    Register(table, "THROWS_INT", CommandGate::Open, [](const Command&) -> std::optional<std::string> {
      throw 7;
    });
    // A handler that returns nullopt makes dispatch return nullopt, so no reply line is built.
    Register(table, "STREAMS", CommandGate::Open, [](const Command&) -> std::optional<std::string> {
      return std::nullopt;
    });
    // Registered as a stream, so dispatch asks the StreamAdmission after the token check and
    // before running the handler.
    Register(
        table, "WATCH", CommandGate::Token,
        [this](const Command&) -> std::optional<std::string> {
          ++runs;
          return std::nullopt;
        },
        CommandKind::Stream);
    // Replies with the request value the dispatcher handed over, which shows what it kept of the
    // line; for ECHO_OPEN that is only the action.
    Register(table, "ECHO", CommandGate::Token, [](const Command& c) { return std::optional<std::string>(c.request.dump()); });
    Register(table, "ECHO_OPEN", CommandGate::Open, [](const Command& c) { return std::optional<std::string>(c.request.dump()); });
    // An empty CommandHandler; dispatching to it gives an error reply that starts with "Internal
    // error: ".
    Register(table, "EMPTY", CommandGate::Open, CommandHandler());
  }

  // Passes -1 as the descriptor, since none of these handlers write to a socket.
  std::optional<std::string> Run(const std::string& line, std::string_view payload = {},
                                 const StreamAdmission& admit = {}) {
    return DispatchCommand(table, scope, line, -1, payload, admit);
  }

  TCPServerContext context;
  std::atomic<bool> running{true};
  ServerScope scope;
  CommandTable table;
  int runs = 0;
  std::string lastPayload;
};

// If text is shorter than prefix, compare sees only what text has, and the result is false.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST(Dispatch, TokenGateAdmitsOnlyTheExactToken) {
  // The reply that marks a refusal by the gate; the runs check below also keys on it.
  const std::string unauthorized = R"({"success":false,"error":"unauthorized"})";
  struct Case {
    const char* configured;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"s3cret", R"({"action":"GUARDED","auth_token":"s3cret"})", "ran GUARDED"},
      {"s3cret", R"({"action":"GUARDED"})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":"wrong!"})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":"s3cre"})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":"s3cret "})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":""})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":"S3CRET"})", unauthorized.c_str()},
      // A token of another type is no token.
      {"s3cret", R"({"action":"GUARDED","auth_token":12})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":null})", unauthorized.c_str()},
      {"s3cret", R"({"action":"GUARDED","auth_token":["s3cret"]})", unauthorized.c_str()},
      {"s3cret", R"({"action":"DEVICE","auth_token":"nope"})", unauthorized.c_str()},
      {"s3cret", R"({"action":"DEVICE","auth_token":"s3cret"})", "device ran"},
      // No token configured: the gate fails closed.
      {"", R"({"action":"GUARDED"})", unauthorized.c_str()},
      {"", R"({"action":"GUARDED","auth_token":""})", unauthorized.c_str()},
      {"", R"({"action":"GUARDED","auth_token":"anything"})", unauthorized.c_str()},
      {"", R"({"action":"DEVICE","auth_token":""})", unauthorized.c_str()},
      // Open commands never read the token, whatever its type.
      {"s3cret", R"({"action":"PING","auth_token":12})", "pong"},
      {"", R"({"action":"PING"})", "pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("token '") + c.configured + "', request " + c.request);
    Fixture f(c.configured);
    const auto reply = f.Run(c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.reply);
    // Requiring runs to be 0 on a refusal shows the gate stops the request before the handler, not
    // after it.
    EXPECT_EQ(f.runs, *reply == unauthorized ? 0 : 1);
  }
}

TEST(Dispatch, MalformedRequestsAndFailingHandlersBecomeErrorReplies) {
  struct Case {
    std::string line;
    std::string error;  // the reply's error, or its prefix when `prefix`
    bool prefix;
  };
  // Action names match case-sensitively, so "ping" is unknown. A line without an action is
  // answered as an unknown empty action. Text after the object, even a comment, fails to parse. A
  // top-level array or string, or a numeric action, is a type error.
  const Case cases[] = {
      {R"({"action":"ping"})", "Unknown action: ping", false},
      {R"({"action":"Nope","x":1})", "Unknown action: Nope", false},
      {R"({"other":1})", "Unknown action: ", false},
      {"not json", "Internal error: [json.exception.parse_error.101]", true},
      {R"({"action":"PING"} trailing)", "Internal error: [json.exception.parse_error.101]", true},
      {R"({"action":"PING"} // comment)", "Internal error: [json.exception.parse_error.101]", true},
      {R"([{"action":"PING"}])", "Internal error: [json.exception.type_error.", true},
      {R"("PING")", "Internal error: [json.exception.type_error.", true},
      {R"({"action":5})", "Internal error: [json.exception.type_error.302]", true},
      {R"({"action":"THROWS"})", "Internal error: boom", false},
      {R"({"action":"EMPTY"})", "Internal error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f("t");
    const auto reply = f.Run(c.line);
    ASSERT_TRUE(reply.has_value());
    // The reply itself must be valid JSON with success false.
    const json parsed = json::parse(*reply);
    EXPECT_EQ(parsed.at("success"), false);
    const std::string error = parsed.at("error");
    if (c.prefix) {
      EXPECT_TRUE(StartsWith(error, c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // No case here reaches a counting handler.
    EXPECT_EQ(f.runs, 0);
  }
}

TEST(Dispatch, RepliesAsTheHandlerDecides) {
  Fixture f("t");
  // Also covers STREAMS on the next line: a handler that returns nothing leaves dispatch with
  // nothing to send.
  EXPECT_EQ(f.Run(R"({"action":"THROWS_INT"})"), R"({"success":false,"error":"Internal error"})");
  EXPECT_EQ(f.Run(R"({"action":"STREAMS"})"), std::nullopt);
  // Built replies put their keys in name order.
  EXPECT_EQ(f.Run(R"({"action":"Unknown"})"), R"({"error":"Unknown action: Unknown","success":false})");
  // An embedded NUL ends the parsed text.
  EXPECT_EQ(f.Run(std::string("{\"action\":\"PING\"}\0garbage", 25)), "pong");
  // The payload reaches the handler unchanged.
  EXPECT_EQ(f.Run(R"({"action":"GUARDED","auth_token":"t"})", "tail\nbytes"), "ran GUARDED");
  // The payload travels beside the line, so the newline inside it does not split the request.
  EXPECT_EQ(f.lastPayload, "tail\nbytes");
}

TEST(Dispatch, ClientTextIsNeitherEchoedRawNorLoggedRaw) {
  Fixture f("s3cret");
  // A forged log line in the action comes back escaped and cut to 64 bytes.
  const std::string forged = "X\n2026-01-01 [tcp] [info] forged line" + std::string(1000, 'A');
  // Built through json so that the newline is escaped in the line and reaches the action as a real
  // newline byte.
  const json request = {{"action", forged}};
  const std::string error = json::parse(*f.Run(request.dump())).at("error");
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_TRUE(StartsWith(error, "Unknown action: X\\x0a2026-01-01")) << error;
  // The bound allows 64 bytes of cut text, 3 for the "..." marker (seen in the long-action check
  // below) and 3 more for the one newline growing from 1 byte to the 4 of \x0a.
  EXPECT_LE(error.size(), std::string("Unknown action: ").size() + 64 + 3 + 3);
  // A malformed line carrying the token does not send its bytes back.
  const std::string broken = json::parse(*f.Run(R"({"auth_token":"s3cret","action":"PING" oops})")).at("error");
  // The reply names only the byte offset of the parse error; the next two checks confirm that none
  // of the line's bytes come back, the token included.
  EXPECT_TRUE(StartsWith(broken, "Internal error: [json.exception.parse_error.101] parse error at byte")) << broken;
  EXPECT_EQ(broken.find("s3cret"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("oops"), std::string::npos) << broken;
}

// The gate reads the line without building its value; what it keeps behaves as the value would.
TEST(Dispatch, TheGateReadsTheLineAsTheParsedValueWould) {
  // The same refusal text as in the first test, here taken from the library constant.
  const std::string unauthorized(kUnauthorizedReply);
  // In the second case only one auth_token member is echoed, so a repeat replaces the earlier
  // value rather than sitting beside it.
  const std::pair<std::string, std::string> cases[] = {
      // A repeated member counts as its last value.
      {R"({"auth_token":"t","action":"ECHO","auth_token":"x"})", unauthorized},
      {R"({"auth_token":"x","action":"ECHO","auth_token":"t"})", R"({"action":"ECHO","auth_token":"t"})"},
      {R"({"action":"NOPE","action":"ECHO","auth_token":"t","n":{"action":"x","auth_token":"y"}})",
       R"({"action":"ECHO","auth_token":"t","n":{"action":"x","auth_token":"y"}})"},
      // Members of nested values are not the request's.
      {R"({"n":{"action":"ECHO","auth_token":"t"},"action":"ECHO"})", unauthorized},
      {R"({"action":"ECHO","auth_token":{"auth_token":"t"}})", unauthorized},
      // A token far longer than any is not kept, nor matched by its start.
      {R"({"action":"ECHO","auth_token":"t)" + std::string(70000, 'x') + "\"}", unauthorized},
      // An open command is given its action only.
      {R"({"action":"ECHO_OPEN","auth_token":"t","big":[1,2,3]})", R"({"action":"ECHO_OPEN"})"},
  };
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(line.substr(0, 100));
    Fixture f("t");
    // value_or makes a missing reply compare as "(none)" and fail plainly.
    EXPECT_EQ(f.Run(line).value_or("(none)"), reply);
  }
  // A long action is cut for the reply exactly as a short prefix of it would be.
  Fixture f("t");
  // 100000 Q's come back as the first 64 followed by "...".
  const std::string longName(100000, 'Q');
  EXPECT_EQ(json::parse(*f.Run(json{{"action", longName}}.dump())).at("error"),
            "Unknown action: " + std::string(64, 'Q') + "...");
}

// Nesting deeper than the bound is refused as a line that does not parse, before the gate and
// before any value is built, wherever it sits in the line.
TEST(Dispatch, ALineNestedTooDeepGetsTheParseErrorReply) {
  // 100000 levels of arrays, far past the nesting bound.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each byte is the one that opens level 65, with an outer object counting as a level. 41 bytes
  // of prefix plus 64 brackets give 105, the 5-byte {"m": prefix gives 69, and a bare array fails
  // at its 65th bracket. The last case has exactly 64 levels and parses.
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"action":"GUARDED","auth_token":"t","m":)" + deep + "}", 105},
      {R"({"m":)" + deep + R"(,"action":"PING"})", 69},
      {deep, 65},
      {R"({"action":"ECHO","auth_token":"t","m":{"m":)" + std::string(62, '[') + std::string(62, ']') + "}}", 0},
  };
  for (const auto& [line, byte] : cases) {
    SCOPED_TRACE(line.substr(0, 60));
    Fixture f("t");
    const json reply = json::parse(*f.Run(line));
    if (byte == 0) {
      EXPECT_TRUE(reply.contains("m")) << reply.dump().substr(0, 100);  // 64 levels pass
      continue;
    }
    EXPECT_EQ(reply.at("error"), "Internal error: [json.exception.parse_error.101] parse error at byte " + std::to_string(byte));
    // No handler runs for a line that fails to parse.
    EXPECT_EQ(f.runs, 0);
  }
}

// Every registered command of the engine, with a member nested 10^5 and 10^6 deep: one parse
// error reply each, and no handler runs.
TEST(Dispatch, EveryRegisteredCommandRefusesADeepMember) {
  TCPServerContext context;
  context.authToken = "t";
  std::atomic<bool> running{true};
  // The engine's real table, with a token set in the context.
  const CommandTable table = BuildCommandTable(ServerScope{&context, &running});
  // Keeps the loop from passing trivially on an empty table.
  ASSERT_GT(table.size(), 50u);
  for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    for (const auto& [name, spec] : table) {
      SCOPED_TRACE(name + " at depth " + std::to_string(depth));
      const std::string line = R"({"action":")" + name + R"(","auth_token":"t","slots":)" + nested + "}";
      const auto reply = DispatchCommand(table, ServerScope{&context, &running}, line, -1, {});
      ASSERT_TRUE(reply.has_value());
      // The text before the slots value is 38 bytes plus the name, and 64 more brackets reach
      // level 65. For a 4-byte name that gives byte 106, which is 4 + 102.
      EXPECT_EQ(*reply, ErrorReply("Internal error: [json.exception.parse_error.101] parse error at byte " +
                                   std::to_string(name.size() + 102)));
    }
  }
}

// A stream is admitted after its gate, and only when the server has room for another.
TEST(Dispatch, AStreamRunsOnlyWhenAdmittedAfterItsGate) {
  Fixture f("t");
  int asked = 0;
  // Counts how often dispatch asks for stream admission.
  const auto refuse = [&asked] {
    ++asked;
    return false;
  };
  // Without the token, WATCH is refused by the gate and admission is never asked.
  EXPECT_EQ(f.Run(R"({"action":"WATCH"})", {}, refuse), std::string(kUnauthorizedReply));
  EXPECT_EQ(f.Run(R"({"action":"GUARDED","auth_token":"t"})", {}, refuse), "ran GUARDED");
  EXPECT_EQ(asked, 0);
  // With the token, admission is asked once. Its refusal gives the too-many-streams reply, and
  // WATCH's handler does not run, so runs stays at GUARDED's 1.
  EXPECT_EQ(f.Run(R"({"action":"WATCH","auth_token":"t"})", {}, refuse), std::string(kTooManyStreamsReply));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(f.runs, 1);
  // Once admitted, the stream handler runs and dispatch returns no reply.
  EXPECT_EQ(f.Run(R"({"action":"WATCH","auth_token":"t"})", {}, [] { return true; }), std::nullopt);
  EXPECT_EQ(f.runs, 2);
}

TEST(DescribeClientValue, NamesTypeAndSizeWithoutSerialising) {
  // A small array of scalars comes back as its text. One that holds a nested array is described by
  // its element count only.
  EXPECT_EQ(DescribeClientValue(json::array({1, 2.5, nullptr})), "[1,2.5,null]");
  EXPECT_EQ(DescribeClientValue(json::array({json::array(), 2, 3})), "an array of 3 elements");
  EXPECT_EQ(DescribeClientValue(json::object({{"a", 1}})), "an object of 1 member");
  EXPECT_EQ(DescribeClientValue(json("abc")), "a string of 3 bytes");
  EXPECT_EQ(DescribeClientValue(json(nullptr)), "null");
  EXPECT_EQ(DescribeClientValue(json(-4)), "-4");
  // A tab becomes \x09, and a backslash is doubled.
  EXPECT_EQ(SanitizedClientText("a\tb\\c"), "a\\x09b\\\\c");
}

TEST(ErrorReply, ReplacesInvalidUtf8) {
  // The 0xff byte becomes U+FFFD, written as its three UTF-8 bytes, so the reply stays valid JSON.
  EXPECT_EQ(ErrorReply("bad \xff byte"), "{\"error\":\"bad \xef\xbf\xbd byte\",\"success\":false}");
}

TEST(Register, ASecondRegistrationOfANameThrowsAndKeepsTheFirst) {
  CommandTable table;
  Register(table, "A", CommandGate::Open, [](const Command&) { return std::optional<std::string>("first"); });
  try {
    // The duplicate throws std::logic_error naming the command; the catch below checks that text.
    Register(table, "A", CommandGate::Token, [](const Command&) { return std::optional<std::string>("second"); });
    ADD_FAILURE() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TCP command registered twice: A");
  }
  // The failed registration left the first entry, with its open gate, in place.
  EXPECT_EQ(table.at("A").gate, CommandGate::Open);
}

TEST(BuildCommandTable, HoldsTheEngineEventStreamBehindTheToken) {
  TCPServerContext context;
  std::atomic<bool> running{true};
  const CommandTable table = BuildCommandTable(ServerScope{&context, &running});
  // The table holds the stream exactly once, and only behind the token gate.
  ASSERT_EQ(table.count("SUBSCRIBE_ENGINE_EVENTS"), 1u);
  EXPECT_EQ(table.at("SUBSCRIBE_ENGINE_EVENTS").gate, CommandGate::Token);
  EXPECT_EQ(table.count("PING"), 0u);  // the server adds PING itself
}
