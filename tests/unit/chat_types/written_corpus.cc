/*
 * Gathers every request body of the corpora into named Body values and turns each into its record:
 * the bytes chat_request_to_json writes for it, or the failure's category and text. bodies() takes
 * the seed folder, the gathered bodies folder (with .json cut from names) and the benchmark
 * bodies, prefixing names with seed., body. or bench.; records_folder() names where the record
 * files live. Since a body's name is also its record's file name, generated names pass through
 * file_name. A record longer than 4096 bytes collapses to the size and a 64-bit FNV-1a hash.
 */
#include "written_corpus.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "bodies.h"
#include "chat_types/chat_types.h"

namespace tollmark::written_corpus {
namespace {

// Reads the file as raw bytes with no newline translation; if it cannot be opened, the stream
// fails and the two iterators meet at once, giving an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of a folder by name, in name order.
std::vector<Body> files(const std::filesystem::path& folder, const std::string& prefix,
                        std::string_view extension) {
  // Only regular files count; with a non-empty extension, other files are skipped and the
  // extension is cut, so "a.json" with prefix "body." becomes "body.a".
  std::vector<Body> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (!extension.empty()) {
      if (!name.ends_with(extension)) continue;
      name.resize(name.size() - extension.size());
    }
    out.push_back({prefix + name, read_file(entry.path())});
  }
  // directory_iterator gives no set order, so the sort by name keeps the corpus in the same order
  // on every run.
  std::sort(out.begin(), out.end(), [](const Body& a, const Body& b) { return a.name < b.name; });
  return out;
}

// "content [0,...]" -> "content_0": letters, digits and single underscores.
std::string file_name(std::string_view text) {
  // Any run of non-alphanumeric characters becomes one underscore, none is added while out is
  // empty, and trailing ones are popped: " a--b! " gives "a_b".
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// 64-bit FNV-1a: starts from the standard offset basis, and for each byte XORs it in as unsigned
// and then multiplies by the FNV prime, wrapping modulo 2^64.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string records_folder() {
  return TOLLMARK_WRITTEN_DIR;
}

// Order is seeds, then gathered bodies, then the fixed benchmark bodies, then the worst-memory
// shapes, each group sorted or listed in its own fixed order.
std::vector<Body> bodies() {
  std::vector<Body> out = files(TOLLMARK_SEED_DIR, "seed.", "");
  std::vector<Body> gathered =
      files(std::string(TOLLMARK_WRITTEN_DIR) + "/bodies", "body.", ".json");
  std::move(gathered.begin(), gathered.end(), std::back_inserter(out));
  out.push_back({"bench.short_chat", bench::short_chat_body()});
  out.push_back({"bench.coding_agent", bench::agent_body()});
  out.push_back({"bench.coding_agent_24KB", bench::coding_agent_24k_body(false)});
  out.push_back({"bench.coding_agent_24KB_stream", bench::coding_agent_24k_body(true)});
  out.push_back({"bench.long_files", bench::long_files_body()});
  size_t shape = 0;
  for (auto& [name, body] : bench::worst_memory_bodies()) {
    char number[8];
    // Zero-padded to two digits, so shape 3 named "content of short keys" becomes
    // "bench.worst.03.content_of_short_keys" and names sort in shape order up to 99.
    std::snprintf(number, sizeof number, "%02zu.", shape++);
    out.push_back({"bench.worst." + (number + file_name(name)), std::move(body)});
  }
  return out;
}

// A body that fails to read is still recorded, so a change in which bodies are refused, or in the
// failure text, also changes a record.
std::string record(std::string_view body) {
  auto request = chat_request_from_json(body);
  if (!request.ok()) {
    // Only Syntax is marked "syntax: "; every other category is written as "data: ".
    const JsonReadFailure& failure = request.error();
    return (failure.category == JsonReadFailure::Category::Syntax ? "syntax: " : "data: ") +
           failure.text() + "\n";
  }
  std::string written = chat_request_to_json(*request);
  // A written form of exactly 4096 bytes is kept whole; from 4097 bytes on only the summary line
  // is stored.
  if (written.size() <= 4096) return written;
  char hash[24];
  // %016llx pads to 16 hex digits, which with the terminator fits the 24-byte buffer.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(written)));
  return std::to_string(written.size()) + " bytes, FNV-1a " + hash + "\n";
}

}  // namespace tollmark::written_corpus
