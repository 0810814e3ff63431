/*
 * Builds the request bodies that the JSON benchmarks read, the same bytes on every run. A seeded
 * Words generator yields words, sentences and source-like text. The helpers wrap that text into
 * chat messages, tool definitions and a shared request head, and to_json serializes the result.
 * The agent and long-file bodies grow turn by turn until their serialized messages pass a byte
 * target, so their size comes from the generator rather than from a fixed count.
 * worst_memory_bodies instead concatenates strings into named requests, each with one field
 * holding a long array, a wide object or deep nesting sized to a fixed byte limit.
 */
#include "bodies.h"

#include <cstdint>

#include "json/json_value.h"
#include "json/json_writer.h"

namespace tollmark::bench {
namespace {

// A small deterministic generator, so that every run reads the same bytes.
class Words {
 public:
  // The seed fixes the whole sequence, so each body's generator, with its own seed, produces
  // identical text on every run.
  explicit Words(uint64_t seed) : state_(seed) {}

  // Advances a 64-bit linear congruential state, which wraps modulo 2^64 as unsigned arithmetic
  // does, and returns its top 31 bits, so the result is always below 2^31.
  uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }

  std::string word() {
    static const char* const kWords[] = {
        "the",    "request", "file",   "value",  "returns", "error", "buffer", "parse",
        "config", "server",  "client", "stream", "token",   "model", "update", "handler",
        "index",  "résumé",  "naïve",  "path",   "async",   "await", "result", "option"};
    // Picks one of the 24 entries by remainder; two of them hold non-ASCII letters, so the bodies
    // carry UTF-8 multi-byte sequences.
    return kWords[next() % (sizeof kWords / sizeof *kWords)];
  }

  // Joins the words with single spaces and ends with a period: sentence(3) gives three words, two
  // spaces and a period.
  std::string sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      out += word();
    }
    out += '.';
    return out;
  }

  // Lines of source text, with the quotes, backslashes and tabs that need escapes.
  std::string source_file(size_t bytes) {
    std::string out;
    // Nesting depth sets the indentation at four spaces a level; opening a function raises it up
    // to 4, and a closing brace lowers it, never below 0.
    std::size_t depth = 0;
    // Whole lines are appended until the size reaches bytes, so the result can pass bytes by up to
    // one line.
    while (out.size() < bytes) {
      switch (next() % 6) {
        case 0:
          out += std::string(depth * 4, ' ') + "fn " + word() + "_" +
                 std::to_string(next() % 1000) + "(input: &str) -> Result<(), Error> {\n";
          if (depth < 4) ++depth;
          break;
        case 1:
          // Emits a string literal that ends in a backslash-n escape, so the JSON writer has to
          // escape both the quotes and the backslash.
          out += std::string(depth * 4, ' ') + "let " + word() + " = \"" + sentence(4) + "\\n\";\n";
          break;
        case 2:
          out += std::string(depth * 4, ' ') + "// " + sentence(8) + "\n";
          break;
        case 3:
          // Starts with a real tab character and also holds a backslash-t escape, so both kinds of
          // tab reach the escaper.
          out += "\tprintln!(\"{}\\t{}\", " + word() + ", " + std::to_string(next()) + ");\n";
          break;
        case 4:
          if (depth > 0) --depth;
          out += std::string(depth * 4, ' ') + "}\n";
          break;
        default:
          // The C++ literal puts two backslash characters between the single quotes of the emitted
          // text, and each is escaped again in JSON.
          out += std::string(depth * 4, ' ') + "if " + word() + " == '\\\\' { return " + word() +
                 "; }\n";
          break;
      }
    }
    return out;
  }

 private:
  uint64_t state_;
};

JsonValue message(const char* role, std::string content) {
  return JsonObject{{"role", role}, {"content", std::move(content)}};
}

JsonValue tool(Words& w, int index) {
  JsonObject properties;
  JsonArray required;
  // Six properties per tool: p = 0 and 3 are integers and the rest strings, p = 1 and 4 carry an
  // enum, and p = 0, 2 and 4 are required, so p = 4 is a required string with an enum.
  for (int p = 0; p < 6; ++p) {
    std::string name = w.word() + "_" + std::to_string(p);
    JsonObject property{{"type", p % 3 == 0 ? "integer" : "string"},
                        {"description", w.sentence(14)}};
    if (p % 3 == 1) property.set("enum", JsonArray{"fast", "full", "none"});
    properties.set(name, std::move(property));
    if (p % 2 == 0) required.push_back(name);
  }
  return JsonObject{
      {"type", "function"},
      {"function", JsonObject{{"name", "tool_" + std::to_string(index) + "_" + w.word()},
                              {"description", w.sentence(30)},
                              {"parameters", JsonObject{{"type", "object"},
                                                        {"properties", std::move(properties)},
                                                        {"required", std::move(required)},
                                                        {"additionalProperties", false}}}}},
  };
}

// The fields every generated body starts with; callers add messages and the rest with set.
JsonObject request_head(const char* model) {
  return JsonObject{{"model", model},
                    {"stream", true},
                    {"stream_options", JsonObject{{"include_usage", true}}},
                    {"temperature", 0.2},
                    {"max_tokens", 8192}};
}

}  // namespace

std::string short_chat_body() {
  Words w(1);
  // One system message and six user/assistant turns, 13 messages in all.
  JsonArray messages{message("system", w.sentence(40))};
  for (int turn = 0; turn < 6; ++turn) {
    messages.push_back(message("user", w.sentence(20)));
    messages.push_back(message("assistant", w.sentence(25)));
  }
  JsonObject body = request_head("gpt-4o-mini");
  body.set("messages", std::move(messages));
  body.set("user", "user-1234");
  return to_json(body);
}

std::string agent_body() {
  Words w(2);
  JsonArray tools;
  // The tools draw from the same generator before the messages do, so changing them shifts every
  // later word of this body.
  for (int i = 0; i < 24; ++i) tools.push_back(tool(w, i));
  JsonArray messages{message("system", w.sentence(1200))};
  // The whole message array is serialized again on each check, and the loop stops at the first
  // check at or past 62000 bytes, so the array overshoots by at most one turn.
  for (int turn = 0; to_json(messages).size() < 62000; ++turn) {
    messages.push_back(message("user", w.sentence(30)));
    // The same id links the assistant's tool call to the tool message that answers it.
    std::string id = "call_" + std::to_string(w.next());
    // arguments is serialized JSON stored as a string, so its quotes are escaped once more inside
    // the body.
    std::string arguments = to_json(JsonObject{{"path", "src/" + w.word() + ".rs"},
                                               {"pattern", w.sentence(3)},
                                               {"limit", static_cast<int>(w.next() % 100)}});
    messages.push_back(JsonObject{
        {"role", "assistant"},
        {"content", w.sentence(12)},
        {"tool_calls", JsonArray{JsonObject{{"id", id},
                                            {"type", "function"},
                                            {"function", JsonObject{{"name", "tool_3_read"},
                                                                    {"arguments", arguments}}}}}}});
    messages.push_back(JsonObject{{"role", "tool"},
                                  {"tool_call_id", id},
                                  {"content", w.source_file(1200)},
                                  {"cache_control", JsonObject{{"type", "ephemeral"}}}});
  }
  JsonObject body = request_head("claude-sonnet-4");
  body.set("messages", std::move(messages));
  body.set("tools", std::move(tools));
  body.set("tool_choice", "auto");
  body.set("parallel_tool_calls", true);
  body.set("user", "agent-session-42");
  body.set("metadata", JsonObject{{"session", "s-1"},
                                  {"workspace", "/home/dev/project"},
                                  {"attempt", 3},
                                  {"budget", 0.75}});
  body.set("response_format", JsonObject{{"type", "text"}});
  return to_json(body);
}

std::string long_files_body() {
  Words w(3);
  JsonArray messages{message("system", w.sentence(200))};
  // Each round adds a user message with two text parts, a label and at least 90000 bytes of
  // source, plus an assistant reply, until the messages serialize to 1500000 bytes or more.
  for (int file = 0; to_json(messages).size() < 1500000; ++file) {
    JsonArray parts{JsonObject{{"type", "text"}, {"text", "File " + std::to_string(file) + ":"}},
                    JsonObject{{"type", "text"}, {"text", w.source_file(90000)}}};
    messages.push_back(JsonObject{{"role", "user"}, {"content", std::move(parts)}});
    messages.push_back(message("assistant", w.sentence(40)));
  }
  JsonObject body = request_head("gpt-4.1");
  body.set("messages", std::move(messages));
  return to_json(body);
}

std::vector<std::pair<std::string, std::string>> worst_memory_bodies() {
  // 2097152 bytes is 2 MiB, the size every body below is built against.
  constexpr size_t kLimit = 2097152;
  // `head` + "[" + `element` repeated with commas + "]" + `tail`, within the limit.
  auto list = [&](const std::string& head, const std::string& element, const std::string& tail) {
    std::string body = head + "[" + element;
    // Checks the size after one more comma and element plus the closing bracket and the tail, so
    // the finished body is at most kLimit bytes.
    while (body.size() + 1 + element.size() + 1 + tail.size() <= kLimit) {
      body += ',';
      body += element;
    }
    return body + "]" + tail;
  };
  // `head` + an object of distinct short keys + `tail`.
  auto keys = [&](const std::string& head, const std::string& tail) {
    std::string body = head + "{\"k0\":0";
    // Each key adds a comma, a quote, k, its digits, a quote, a colon and 0, which is six bytes
    // plus the digits; the check reserves 12 bytes per step.
    for (size_t i = 1; body.size() + 12 + tail.size() <= kLimit; ++i) {
      body += ",\"k";
      body += std::to_string(i);
      body += "\":0";
    }
    return body + "}" + tail;
  };
  // Yields levels opening brackets followed by as many closing ones, e.g. deep(2) is [[]].
  auto deep = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Each head opens a request up to the field under test, and its tail closes what the head left
  // open: for content, }]} closes the message, the messages array and the root.
  const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
  const std::string choice = R"({"model":"m","messages":[],"tool_choice":)";
  const std::string extra = R"({"model":"m","messages":[],"x":)";
  const std::string parameters =
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"d","parameters":)";
  // Counting the enclosing brackets, content deep nests 3 + 1 + 123 = 127 levels and extra deep
  // nests 1 + 1 + 125 = 127.
  return {
      {"content [0,...]", list(content, "0", "}]}")},
      {"content {k:0,...}", keys(content, "}]}")},
      {"content deep", list(content, deep(123), "}]}")},
      {"tool_choice [0,...]", list(choice, "0", "}")},
      {"tool_choice {k:0,...}", keys(choice, "}")},
      {"extra [0,...]", list(extra, "0", "}")},
      {"extra [\"\",...]", list(extra, R"("")", "}")},
      {"extra [[0],...]", list(extra, "[0]", "}")},
      {"extra {k:0,...}", keys(extra, "}")},
      {"extra deep", list(extra, deep(125), "}")},
      {"parameters [0,...]", list(parameters, "0", "}}]}")},
      {"parameters {k:0,...}", keys(parameters, "}}]}")},
  };
}

}  // namespace tollmark::bench
