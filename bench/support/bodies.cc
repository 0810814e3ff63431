/*
 * Builds the benchmark request bodies so that every run yields the same bytes. A seeded Words
 * generator supplies words, sentences and fake source text, and each body function draws from it
 * in a fixed order, so moving a draw changes every byte that follows it. The short chat, agent and
 * long-files bodies are built as JsonObject/JsonArray values and serialized with to_json. The 24
 * KB coding agent body is assembled directly as JSON text through append_quoted, object and array.
 * worst_memory_bodies repeats small elements up to a 2 MiB limit.
 */
#include "bodies.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "json/json_writer.h"

namespace tollmark::bench {
namespace {

// The parts one after another. The elements of a braced list are evaluated in
// order, where the operands of a chain of + are not (g++ takes them from the
// right, clang from the left): every text below that draws more than one word
// is joined here, so that both compilers build the same bytes.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  // Parts are appended in list order, and each part in the braced list is evaluated before the
  // next. So the Words draws inside a join call happen left to right.
  for (std::string_view part : parts) out.append(part);
  return out;
}

// Words of texts with an accented one now and then.
constexpr const char* kMixedWords[] = {
    "the",    "request", "file",   "value",  "returns", "error", "buffer", "parse",
    "config", "server",  "client", "stream", "token",   "model", "update", "handler",
    "index",  "résumé",  "naïve",  "path",   "async",   "await", "result", "option"};
// The same, in ASCII only.
constexpr const char* kAsciiWords[] = {
    "the",    "request", "file",   "value",  "returns", "error", "buffer", "parse",
    "config", "server",  "client", "stream", "token",   "model", "update", "handler",
    "index",  "module",  "line",   "path",   "async",   "await", "result", "option"};

// A small deterministic generator, so that every run reads the same bytes.
class Words {
 public:
  // The seed becomes the first state unchanged, so seeds 1, 2, 3 and 24 below each start a
  // distinct but fixed stream. Only a span of `words` is kept, so the list must outlive the
  // generator; the static arrays above do.
  explicit Words(uint64_t seed, std::span<const char* const> words = kMixedWords)
      : state_(seed), words_(words) {}

  uint64_t next() {
    // One step of a 64-bit linear congruential generator; the unsigned multiply and add wrap
    // modulo 2^64.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Returns only the top 31 bits of the state, so every result lies in [0, 2^31).
    return state_ >> 33;
  }

  // One draw, reduced modulo the list size: with 24 words, a draw of 50 picks index 2, "file".
  std::string word() { return words_[next() % words_.size()]; }

  // Costs one draw per word: sentence(3) gives three words separated by single spaces, then a
  // period. sentence(0) gives just ".".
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
    // Emits whole lines until the size reaches `bytes`, so the result overshoots by up to one line
    // and `bytes` is a lower bound. Each line kind is chosen by one draw modulo 6.
    std::string out;
    std::size_t depth = 0;
    while (out.size() < bytes) {
      // The indent is taken before the switch, so a closing brace (case 4) recomputes its own
      // indent after lowering the depth.
      std::string indent(depth * 4, ' ');
      switch (next() % 6) {
        case 0:
          out += join({indent, "fn ", word(), "_", std::to_string(next() % 1000),
                       "(input: &str) -> Result<(), Error> {\n"});
          // Nesting is capped at 4 levels (16 spaces); further openings keep that indent.
          if (depth < 4) ++depth;
          break;
        case 1:
          // The escapes leave a literal backslash followed by n in the text, which any JSON
          // encoding must escape again.
          out += join({indent, "let ", word(), " = \"", sentence(4), "\\n\";\n"});
          break;
        case 2:
          out += indent + "// " + sentence(8) + "\n";
          break;
        case 3:
          // Always starts with a raw tab whatever the depth, so the text carries tab characters
          // that need \t in JSON.
          out += join({"\tprintln!(\"{}\\t{}\", ", word(), ", ", std::to_string(next()), ");\n"});
          break;
        case 4:
          // Depth never goes below zero: a close at depth 0 writes an unindented brace.
          if (depth > 0) --depth;
          out += std::string(depth * 4, ' ') + "}\n";
          break;
        default:
          // The text holds two backslash characters between single quotes.
          out += join({indent, "if ", word(), " == '\\\\' { return ", word(), "; }\n"});
          break;
      }
    }
    return out;
  }

 private:
  // Current generator state, advanced by each next().
  uint64_t state_;
  // Word list viewed, not owned.
  std::span<const char* const> words_;
};

// Builds an object with "role" and "content", in that order.
JsonValue message(const char* role, std::string content) {
  return JsonObject{{"role", role}, {"content", std::move(content)}};
}

// Adds six properties per tool. p = 0 and 3 are integers and the rest are strings; p = 1 and 4
// also get an enum; p = 0, 2 and 4 are required. The index suffix, as in "path_2", keeps the keys
// distinct even when two properties draw the same word.
JsonValue tool(Words& w, int index) {
  JsonObject properties;
  JsonArray required;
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

// Shared head of the JsonValue-built bodies. It always asks for a stream with usage, whereas the
// hand-built agent body adds those keys only on request.
JsonObject request_head(const char* model) {
  return JsonObject{{"model", model},
                    {"stream", true},
                    {"stream_options", JsonObject{{"include_usage", true}}},
                    {"temperature", 0.2},
                    {"max_tokens", 8192}};
}

// ---- the 24 KB coding agent, written as JSON text of its own ----

// Appends `text` as a JSON string: the double quote, the backslash and the
// control characters escaped; with `ascii`, every character beyond ASCII too,
// as \u escapes (a surrogate pair beyond U+FFFF), the way tools that encode
// their output for ASCII-only transport send it.
void append_quoted(std::string& out, std::string_view text, bool ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unit = [&](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      unit(c);
    } else if (c < 0x80 || !ascii) {
      out += static_cast<char>(c);
    } else {
      // Well-formed UTF-8: every text here is written by this file.
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The lead byte gives the length (0xF0 and up: 4, 0xE0 and up: 3, otherwise 2). The mask
      // 0x7F >> length keeps its payload bits: 0x1F, 0x0F or 0x07.
      uint32_t cp = c & (0x7Fu >> length);
      for (size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
      // Skips the continuation bytes; the loop's ++i steps past the last one.
      i += length - 1;
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text, bool ascii = false) {
  std::string out;
  append_quoted(out, text, ascii);
  return out;
}

// An object of members whose values are JSON texts already, in this order.
std::string object(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  // Names are escaped, but values are appended verbatim and so must already be JSON text. Because
  // out starts as "{", a size above 1 means a member is already in. An empty list gives {}.
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    append_quoted(out, name, false);
    out += ':';
    out += value;
  }
  return out + '}';
}

// Same scheme as object: the items must already be JSON text, and an empty vector gives [].
std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + ']';
}

std::string property(std::string_view type, const std::string& description) {
  // A schema property with only a type and a description, both written as JSON strings.
  return object({{"type", quoted(type)}, {"description", quoted(description)}});
}

// Text paragraphs under headings, with bullets, quotes and a few characters
// beyond ASCII, cut at a line's end once `bytes` are reached.
std::string prose(Words& w, size_t bytes) {
  // Each section is a heading of two words, two sentences and a quoted pair joined by an em dash,
  // then up to five bullets; the first bullet uses an arrow. The size check sits inside the bullet
  // loop, but each heading block is written whole, so the text can pass `bytes` by one block.
  std::string out = "You are a coding agent working in the user's repository.\n";
  while (out.size() < bytes) {
    out += join({"\n## ", w.word(), " and ", w.word(), "\n\n", w.sentence(14), " ", w.sentence(9),
                 " Say \"", w.word(), "\" \u2014 not \"", w.word(), "\".\n"});
    for (int bullet = 0; bullet < 5 && out.size() < bytes; ++bullet) {
      out += join({"- ", w.sentence(10), " Use `", w.word(), "_", w.word(),
                   bullet == 0 ? "` \u2192 " : "` for ", w.sentence(3), "\n"});
    }
  }
  return out;
}

// Source lines numbered as `cat -n` numbers them, a tab after each number.
std::string numbered(const std::string& source) {
  std::string out;
  size_t line = 1;
  // The loop ends once start passes the last byte, so an empty source gives empty output.
  for (size_t start = 0; start < source.size(); ++line) {
    size_t end = source.find('\n', start);
    // A last line without a newline ends at the final byte, and no newline is added to it.
    if (end == std::string::npos) end = source.size() - 1;
    std::string number = std::to_string(line);
    out += std::string(6 - number.size(), ' ') + number + '\t';
    out.append(source, start, end + 1 - start);
    start = end + 1;
  }
  return out;
}

// The lines of a code search: path, line number and the matching line.
std::string search_hits(Words& w, size_t bytes) {
  std::string out;
  // Each hit draws, in order: a file word, a line number in 1..900, the café choice, a variable
  // word and a five-word sentence. The result can pass `bytes` by one line.
  while (out.size() < bytes) {
    std::string file = w.word();
    std::string line = std::to_string(w.next() % 900 + 1);
    // Now and then a line that names the café.
    std::string_view more = w.next() % 4 == 0 ? " caf\u00e9" : "";
    out += join(
        {"src/", file, ".rs:", line, ":    let ", w.word(), " = \"", w.sentence(5), more, "\";\n"});
  }
  return out;
}

// A compiler's and a test runner's output, with the marks they print.
std::string command_output(Words& w, size_t bytes) {
  // Each block repeats the same variable name three times. It has two literal backslashes inside
  // the parse call and ends with a check mark beyond ASCII.
  std::string out = "   Compiling tollmark v0.1.0 (/home/dev/project)\n";
  while (out.size() < bytes) {
    std::string name = w.word();
    out += join({"warning: unused variable: `",
                 name,
                 "`\n  --> src/",
                 w.word(),
                 ".rs:",
                 std::to_string(w.next() % 400 + 1),
                 ":9\n   |\n12 |     let ",
                 name,
                 " = parse(\"",
                 w.word(),
                 "\\\\",
                 w.word(),
                 "\");\n   |         ^ help: if this is intentional, ",
                 "prefix it with an underscore: `_",
                 name,
                 "`\n\ntest ",
                 w.word(),
                 "::",
                 w.word(),
                 " ... ok \u2713\n"});
  }
  // The summary line is added after the loop, past `bytes`. Its rocket lies above U+FFFF, so ASCII
  // quoting writes a surrogate pair.
  return out + "test result: ok. 41 passed; 0 failed \U0001F680\n";
}

// Pasted code in which none of the intent classifier's keywords stands, below
// the words a user writes above it; `bytes` long.
std::string pasted_code(Words& w, size_t bytes) {
  static const char* const kVerbs[] = {"merge", "shift", "widen", "trim",  "clamp", "join",
                                       "take",  "drop",  "keep",  "scale", "align", "fold"};
  static const char* const kNouns[] = {"span",   "offset", "width",  "cursor", "window",
                                       "chunk",  "slice",  "token",  "depth",  "budget",
                                       "margin", "column", "anchor", "bound"};
  // Both lambdas draw from the generator but index their own lists, not the generator's word list.
  auto verb = [&] { return std::string(kVerbs[w.next() % std::size(kVerbs)]); };
  auto noun = [&] { return std::string(kNouns[w.next() % std::size(kNouns)]); };
  std::string out =
      "Here is the span module as it stands now. Please rename `merge_all` to `coalesce` and "
      "keep the order of the spans stable; the callers in the parser rely on it.\n\n```rust\n"
      "#[derive(Clone, Copy, PartialEq, Eq)]\npub struct Span {\n    pub start: usize,\n"
      "    pub end: usize,\n}\n\nimpl Span {\n";
  const std::string tail = "}\n```\nThanks!";
  // Adds whole methods only while the text, the method and the tail still fit within `bytes`. If
  // the first method does not fit, none is added.
  for (;;) {
    std::string v = verb();
    std::string n = noun();
    std::string past = verb();
    std::string method = join(
        {"    /// Keeps the ",
         n,
         " inside the window when it would ",
         past,
         " past the end of it; the ",
         n,
         " is\n    /// measured in bytes from the start of ",
         "the span, as the parser counts it.\n    pub fn ",
         v,
         "_",
         n,
         "(&mut self, ",
         n,
         ": usize) -> Option<usize> {\n        let limit = self.end.saturating_sub(self.start);"
         "\n        if ",
         n,
         " > limit { return None; }\n        println!(\"",
         v,
         " {} of {}\\t\", ",
         n,
         ", limit);\n        Some(",
         n,
         " * 2)\n    }\n\n"});
    // The method's draws are already spent even when it is discarded, so the bodies drawn after
    // this one depend on where it stops.
    if (out.size() + method.size() + tail.size() > bytes) break;
    out += method;
  }
  // The rest: a comment cut to fit.
  std::string comment = "    //";
  while (out.size() + comment.size() + 1 + tail.size() < bytes) comment += " keep the spans sorted";
  // The loop leaves the comment at least as long as the room left, so this only truncates,
  // possibly mid-phrase. With 30 bytes of room, "    // keep the spans sorted k" results, and the
  // total is exactly `bytes`.
  comment.resize(bytes - out.size() - tail.size() - 1);
  return out + comment + "\n" + tail;
}

std::string function_tool(std::string_view name, const std::string& description,
                          std::string properties, const std::vector<std::string>& required) {
  // "strict" and "additionalProperties" go in as the JSON literals true and false. `properties`
  // and the entries of `required` must already be JSON text, so required names arrive quoted.
  return object({{"type", quoted("function")},
                 {"function", object({{"name", quoted(name)},
                                      {"description", quoted(description)},
                                      {"parameters", object({{"type", quoted("object")},
                                                             {"properties", std::move(properties)},
                                                             {"required", array(required)},
                                                             {"additionalProperties", "false"}})},
                                      {"strict", "true"}})}});
}

// The five tools of the agent; each one's description is drawn before its
// parameters'.
std::string agent_tools(Words& w) {
  std::vector<std::string> tools;
  // Drawing the description into a variable fixes its place in the draw order. Function arguments
  // are evaluated in unspecified order, whereas each braced list below runs left to right.
  std::string description = w.sentence(12);
  tools.push_back(function_tool("read_file", description,
                                object({{"path", property("string", w.sentence(4))},
                                        {"offset", property("integer", w.sentence(3))},
                                        {"limit", property("integer", w.sentence(3))}}),
                                {quoted("path")}));
  description = w.sentence(14);
  // Built as its own statement, so its five draws come right after the description and before the
  // path and dry_run descriptions, although it is written between them.
  std::string edits = object(
      {{"type", quoted("array")},
       {"description", quoted(w.sentence(4))},
       {"items",
        object({{"type", quoted("object")},
                {"properties", object({{"old_text", property("string", w.sentence(3))},
                                       {"new_text", property("string", w.sentence(3))},
                                       {"replace_all", property("boolean", w.sentence(3))}})},
                {"required", array({quoted("old_text"), quoted("new_text")})},
                {"additionalProperties", "false"}})}});
  tools.push_back(function_tool("edit_file", description,
                                object({{"path", property("string", w.sentence(4))},
                                        {"edits", std::move(edits)},
                                        {"dry_run", property("boolean", w.sentence(3))}}),
                                {quoted("path"), quoted("edits")}));
  description = w.sentence(12);
  tools.push_back(function_tool(
      "search_code", description,
      object({{"pattern", property("string", w.sentence(4))},
              {"path", property("string", w.sentence(3))},
              {"glob", property("string", w.sentence(3))},
              {"context_lines", object({{"type", quoted("integer")},
                                        {"minimum", "0"},
                                        {"maximum", "20"},
                                        {"description", quoted(w.sentence(3))}})},
              {"output_mode",
               object({{"type", quoted("string")},
                       {"enum",
                        array({quoted("content"), quoted("files_with_matches"), quoted("count")})},
                       {"description", quoted(w.sentence(3))}})}}),
      {quoted("pattern")}));
  description = w.sentence(12);
  tools.push_back(function_tool(
      "run_command", description,
      object({{"command", property("string", w.sentence(4))},
              {"cwd", property("string", w.sentence(3))},
              {"timeout_ms", property("integer", w.sentence(3))},
              {"env", object({{"type", quoted("object")},
                              {"additionalProperties", object({{"type", quoted("string")}})},
                              {"description", quoted(w.sentence(3))}})}}),
      {quoted("command")}));
  description = w.sentence(10);
  tools.push_back(
      function_tool("list_directory", description,
                    object({{"path", property("string", w.sentence(3))},
                            {"depth", property("integer", w.sentence(3))},
                            {"ignore", object({{"type", quoted("array")},
                                               {"items", object({{"type", quoted("string")}})},
                                               {"description", quoted(w.sentence(3))}})}}),
                    {quoted("path")}));
  // Five tools, in the order read_file, edit_file, search_code, run_command, list_directory.
  return array(tools);
}

}  // namespace

std::string coding_agent_24k_body(bool stream) {
  // Coding agents' texts are English and code: characters beyond ASCII stand
  // only where they are put below.
  Words w(24, kAsciiWords);
  // The draw order is fixed from here: system prompt, task, the four step results in array order,
  // the call ids, the pasted code, then the tools.
  std::string system = prose(w, 5900);
  std::string task = "In src/span.rs: " + w.sentence(40);
  // A tool call and its result, as the agent's loop left them.
  struct Step {
    // The tool name the call is made under.
    std::string_view tool;
    // Compact JSON text for the arguments. It is quoted again when written, so its quotes become
    // \".
    std::string arguments;
    // Raw result text, escaped only when the tool message is written.
    std::string result;
    bool ascii;  // the result as ASCII-only JSON, as some tools send it
  };
  // Elements of a braced array initializer are evaluated in order, so the four results draw from w
  // top to bottom. In the pattern, \\w is one backslash in the text, which quoting doubles.
  const Step steps[] = {
      {"read_file", object({{"path", quoted("src/span.rs")}}), numbered(w.source_file(2050)),
       false},
      {"search_code",
       object({{"pattern", quoted("fn merge_\\w+")},
               {"path", quoted("src")},
               {"output_mode", quoted("content")}}),
       search_hits(w, 2500), true},
      {"run_command", object({{"command", quoted("cargo check --all-targets")}}),
       command_output(w, 2400), true},
      {"read_file", object({{"path", quoted("src/parser.rs")}, {"offset", "120"}, {"limit", "80"}}),
       numbered(w.source_file(2050)), false},
  };

  // The conversation opens with the system prompt and the task, then gets two messages per step.
  std::vector<std::string> messages = {
      object({{"role", quoted("system")}, {"content", quoted(system)}}),
      object({{"role", quoted("user")}, {"content", quoted(task)}}),
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    // The ids are drawn after every step result, so they depend on all earlier draws.
    std::string id = "call_" + std::to_string(w.next());
    // The arguments object is embedded as a JSON string, so {"path":"src/span.rs"} is written as
    // "{\"path\":\"src/span.rs\"}".
    std::string call =
        object({{"id", quoted(id)},
                {"type", quoted("function")},
                {"function",
                 object({{"name", quoted(step.tool)}, {"arguments", quoted(step.arguments)}})}});
    // Only the first assistant turn carries text; the later ones write the JSON literal null.
    messages.push_back(
        object({{"role", quoted("assistant")},
                {"content", i == 0 ? quoted("I'll read the module first.") : std::string("null")},
                {"tool_calls", array({call})}}));
    messages.push_back(object({{"role", quoted("tool")},
                               {"tool_call_id", quoted(id)},
                               {"content", quoted(step.result, step.ascii)}}));
  }
  // The pasted code is exactly 3000 bytes before escaping; quoting then grows it by its quotes,
  // backslashes and tabs.
  messages.push_back(object({{"role", quoted("user")}, {"content", quoted(pasted_code(w, 3000))}}));
  std::string tools = agent_tools(w);

  // Keys are written in a fixed order. The stream keys, when present, fall between
  // parallel_tool_calls and temperature.
  std::string body = join({R"({"model":"gpt-4.1","messages":)", array(messages), R"(,"tools":)",
                           tools, R"(,"tool_choice":"auto","parallel_tool_calls":false)"});
  if (stream) body += R"(,"stream":true,"stream_options":{"include_usage":true})";
  return body + R"(,"temperature":0.2,"max_tokens":8192,"user":"agent-session-7"})";
}

std::string short_chat_body() {
  // Seed 1 with the default mixed word list, so accented words can appear. Thirteen messages in
  // all: a 40-word system prompt and six turns of 20 and 25 words.
  Words w(1);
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
  // Draws the 24 tools first, then a 1200-word system prompt, then the turns.
  Words w(2);
  JsonArray tools;
  for (int i = 0; i < 24; ++i) tools.push_back(tool(w, i));
  JsonArray messages{message("system", w.sentence(1200))};
  // Re-serializes all messages before each turn and stops once they reach 62000 bytes, so the last
  // turn can push past that. Each turn adds a user message, an assistant tool call and a tool
  // result marked with cache_control.
  for (int turn = 0; to_json(messages).size() < 62000; ++turn) {
    messages.push_back(message("user", w.sentence(30)));
    std::string id = "call_" + std::to_string(w.next());
    // Serialized to a string, so the arguments land in the body as a JSON string, not as an
    // object.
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
  // user, parallel_tool_calls, metadata and response_format are not fields of
  // ChatCompletionRequest, so reading this body keeps them in its `extra`.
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
  // Each round adds a user message with two text parts, a "File N:" label and at least 90000 bytes
  // of source, plus a 40-word reply. It stops once the serialized messages reach 1,500,000 bytes.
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
  // 2 MiB, that is 2 * 1024 * 1024 bytes.
  constexpr size_t kLimit = 2097152;
  // `head` + "[" + `element` repeated with commas + "]" + `tail`, within the limit.
  auto list = [&](const std::string& head, const std::string& element, const std::string& tail) {
    std::string body = head + "[" + element;
    // Adds another element only if the comma, the element, the closing bracket and the tail still
    // fit. The first element is always written.
    while (body.size() + 1 + element.size() + 1 + tail.size() <= kLimit) {
      body += ',';
      body += element;
    }
    return body + "]" + tail;
  };
  // `head` + an object of distinct short keys + `tail`.
  auto keys = [&](const std::string& head, const std::string& tail) {
    // Keys run k0, k1, k2, ... and each is unique. The loop stops once fewer than 12 bytes plus
    // the tail are left.
    std::string body = head + "{\"k0\":0";
    for (size_t i = 1; body.size() + 12 + tail.size() <= kLimit; ++i) {
      body += ",\"k";
      body += std::to_string(i);
      body += "\":0";
    }
    return body + "}" + tail;
  };
  // `levels` empty arrays nested inside one another: deep(3) is [[[]]].
  auto deep = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Ends inside the first message, just before its content value. The tail "}]}" closes the
  // message, the messages list and the body. With deep(123) inside the three enclosing levels, the
  // nesting totals 126.
  const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
  const std::string choice = R"({"model":"m","messages":[],"tool_choice":)";
  // Holds one undeclared key; deep(125) inside its one enclosing object also reaches a depth of
  // 126.
  const std::string extra = R"({"model":"m","messages":[],"x":)";
  // Ends just before the first tool's parameters. The tail "}}]}" closes the function, the tool,
  // the tools list and the body.
  const std::string parameters =
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"d","parameters":)";
  // Twelve bodies, each labeled with where the load sits and its shape.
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
