#pragma once
// Request bodies for the benchmarks and the tests that read them, generated the
// same way on every run.

#include <string>
#include <utility>
#include <vector>

namespace tollmark::bench {

// A short chat: a system prompt and a few turns (about 2 KB).
std::string short_chat_body();
// A coding agent's request: many tools with JSON schemas, tool calls and their
// results, undeclared keys (about 100 KB).
std::string agent_body();
// A coding agent's request in the middle of a task (about 24 KB): a 6 KB system
// prompt, five tool schemas, four tool calls each with its 2.5 KB result, and a
// 3,000-byte last user message with pasted code, about 800 escapes in all. The
// last user message holds no keyword of the intent classifier, so the request
// takes the remote road. `stream` adds "stream":true and stream options that
// ask for usage. Built as JSON text of its own, not by the writer measured.
std::string coding_agent_24k_body(bool stream = false);
// Messages that carry whole source files (about 1.5 MB).
std::string long_files_body();

// Bodies of nearly 2 MiB that cost the reader the most memory per byte: long
// lists of the smallest values, many short keys and nesting to the limit, in
// the content, the tool choice, an undeclared key and a tool's parameters.
std::vector<std::pair<std::string, std::string>> worst_memory_bodies();

}  // namespace tollmark::bench
