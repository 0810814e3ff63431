#include "pipeline/intent.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/utf8.h"

namespace tollmark {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reason;
  // As many as the largest group has; the slots after a group's last keyword
  // stay empty.
  std::array<std::string_view, 15> slots;

  constexpr std::span<const std::string_view> keywords() const {
    size_t count = 0;
    while (count < slots.size() && !slots[count].empty()) ++count;
    return std::span(slots).first(count);
  }
};

// Tested in this order; the first group with a keyword in the text decides.
// The order matters: "find where" can never reach EXPLORATION because "find "
// is a SHELL keyword, and "error in" is SIMPLE_CODE only because that group
// comes before DEBUG's "error".
constexpr std::array<KeywordGroup, 8> kGroups = {{
    {Intent::Shell,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
      "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
      "one-liner", "shorten", "simplify"}},
    {Intent::Debug,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
      "debug"}},
    {Intent::Vision,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
      "see the"}},
    {Intent::Review,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
      "implement", "plan "}},
    {Intent::Exploration,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain",
      "document", "show me the"}},
}};

// Every keyword of the table in one automaton that reads the examined text
// once, a byte at a time: the trie of the keywords with Aho-Corasick's
// failure links followed in advance, so that each byte is one table look-up
// in any state. The state reached tells the earliest group of any keyword
// that ends there; the earliest such group over the whole text is the one
// that the table's order would pick.
namespace automaton {

constexpr size_t kGroupCount = kGroups.size();
constexpr auto kNoGroup = static_cast<uint8_t>(kGroupCount);

// Bytes that stand in no keyword share class 0; each other byte of a
// keyword has a class of its own.
struct ByteClasses {
  std::array<uint8_t, 256> of{};
  size_t count = 1;
};

constexpr ByteClasses kClasses = [] {
  ByteClasses classes;
  for (const KeywordGroup& group : kGroups) {
    for (std::string_view keyword : group.keywords()) {
      for (char c : keyword) {
        auto& of = classes.of[static_cast<unsigned char>(c)];
        if (of == 0) of = static_cast<uint8_t>(classes.count++);
      }
    }
  }
  return classes;
}();
constexpr size_t kClassCount = kClasses.count;

// A text in ASCII is lower-cased by the class of each capital letter being
// that of its small letter. Every other text is looked at after the full
// Unicode mapping, byte for byte.
using ByteMap = std::array<uint8_t, 256>;
constexpr ByteMap kAsciiFolded = [] {
  ByteMap map = kClasses.of;
  for (int c = 'A'; c <= 'Z'; ++c)
    map[static_cast<size_t>(c)] = kClasses.of[static_cast<size_t>(c - 'A' + 'a')];
  return map;
}();
constexpr const ByteMap& kExact = kClasses.of;

constexpr size_t kKeywordBytes = [] {
  size_t bytes = 0;
  for (const KeywordGroup& group : kGroups) {
    for (std::string_view keyword : group.keywords()) bytes += keyword.size();
  }
  return bytes;
}();
// Every state but the root ends a keyword's first bytes; the states that
// keywords share leave a few rows unused at the table's end.
constexpr size_t kStates = kKeywordBytes + 1;

// The trie of every keyword, each of its states with the earliest group of
// the keywords that end there.
// Plain arrays: a compiler counts each call of std::array's operator[]
// against its limit of steps for a constant expression.
struct Trie {
  int child[kStates][kClassCount] = {};
  uint8_t group[kStates] = {};
  size_t states = 1;
};

constexpr Trie build_trie() {
  Trie trie;
  for (auto& row : trie.child) {
    for (int& next : row) next = -1;
  }
  for (uint8_t& group : trie.group) group = kNoGroup;
  for (size_t g = 0; g < kGroupCount; ++g) {
    for (std::string_view keyword : kGroups[g].keywords()) {
      size_t state = 0;
      for (char c : keyword) {
        int& next = trie.child[state][kClasses.of[static_cast<unsigned char>(c)]];
        if (next < 0) next = static_cast<int>(trie.states++);
        state = static_cast<size_t>(next);
      }
      trie.group[state] = std::min(trie.group[state], static_cast<uint8_t>(g));
    }
  }
  return trie;
}

// The table that the scan walks. A state is named by the offset of its row,
// state × kClassCount, so that a step is one addition and one load. The
// states in which some keyword ends come after all others, so that one
// comparison tells whether a step needs a look at the groups.
struct Table {
  uint16_t next[kStates * kClassCount] = {};
  // By state number (row offset / kClassCount), from first_accepting on.
  uint8_t group[kStates] = {};
  uint32_t first_accepting = 0;  // a row offset
};
static_assert(kStates * kClassCount <= UINT16_MAX);

constexpr Table build_table() {
  Trie trie = build_trie();
  // Breadth first, so that a state's failure link (the longest proper suffix
  // of its text that is a state too) is complete before the state itself.
  size_t fail[kStates] = {};
  size_t order[kStates] = {};
  size_t head = 0;
  size_t tail = 0;
  for (auto& next : trie.child[0]) {
    if (next < 0) {
      next = 0;
    } else {
      order[tail++] = static_cast<size_t>(next);
    }
  }
  while (head < tail) {
    const size_t state = order[head++];
    for (size_t c = 0; c < kClassCount; ++c) {
      int& next = trie.child[state][c];
      const int fallback = trie.child[fail[state]][c];
      if (next < 0) {
        next = fallback;
        continue;
      }
      const auto reached = static_cast<size_t>(next);
      fail[reached] = static_cast<size_t>(fallback);
      trie.group[reached] = std::min(trie.group[reached], trie.group[fail[reached]]);
      order[tail++] = reached;
    }
  }

  size_t number[kStates] = {};
  size_t numbered = 0;
  for (size_t state = 0; state < trie.states; ++state) {
    if (trie.group[state] == kNoGroup) number[state] = numbered++;
  }
  Table table;
  table.first_accepting = static_cast<uint32_t>(numbered * kClassCount);
  for (size_t state = 0; state < trie.states; ++state) {
    if (trie.group[state] != kNoGroup) number[state] = numbered++;
  }
  for (size_t state = 0; state < trie.states; ++state) {
    for (size_t c = 0; c < kClassCount; ++c) {
      table.next[number[state] * kClassCount + c] =
          static_cast<uint16_t>(number[static_cast<size_t>(trie.child[state][c])] * kClassCount);
    }
    table.group[number[state]] = trie.group[state];
  }
  return table;
}

constexpr Table kTable = build_table();

}  // namespace automaton

// The examined text, fed a piece at a time, in one walk of the automaton.
class KeywordScan {
 public:
  // One piece of the examined text: an ASCII text as it is, any other
  // lower-cased by Unicode first. Each text part is lower-cased on its own,
  // so that its Unicode mapping sees no neighbour. A text too long for ICU
  // is looked at unchanged, as unicode_lower leaves it.
  void feed(std::string_view piece) {
    if (is_ascii(piece) && piece.size() <= static_cast<size_t>(INT32_MAX)) {
      run(piece, automaton::kAsciiFolded);
    } else {
      run(unicode_lower(piece), automaton::kExact);
    }
  }
  // A keyword of the first group was found: nothing later can change that.
  bool decided() const { return group_ == 0; }
  // The earliest group with a keyword in the text fed so far.
  const KeywordGroup* group() const {
    return group_ == automaton::kNoGroup ? nullptr : &kGroups[group_];
  }

 private:
  void run(std::string_view text, const automaton::ByteMap& map) {
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte != end) {
      byte = walk(byte, end, map);
      if (row_ >= automaton::kTable.first_accepting) {
        group_ = std::min(group_, automaton::kTable.group[row_ / automaton::kClassCount]);
        if (group_ == 0) return;
      }
    }
  }

  // Steps through the bytes until a state in which a keyword ends, or the
  // end; gives the byte after the last one read. Most bytes end no keyword,
  // so the steps go eight at a time between two tests of the end.
  const unsigned char* walk(const unsigned char* byte, const unsigned char* end,
                            const automaton::ByteMap& map) {
    const auto& next = automaton::kTable.next;
    const uint32_t first_accepting = automaton::kTable.first_accepting;
    uint32_t row = row_;
    auto step = [&](unsigned char c) {
      row = next[row + map[c]];
      return row >= first_accepting;
    };
    while (end - byte >= 8) {
      for (int i = 0; i < 8; ++i) {
        if (step(byte[i])) [[unlikely]] {
          row_ = row;
          return byte + i + 1;
        }
      }
      byte += 8;
    }
    for (; byte != end; ++byte) {
      if (step(*byte)) [[unlikely]] {
        row_ = row;
        return byte + 1;
      }
    }
    row_ = row;
    return end;
  }

  uint32_t row_ = 0;
  uint8_t group_ = automaton::kNoGroup;
};

constexpr float kUnknownConfidence = 0.3f;

Classification unknown(std::string_view reason) {
  return Classification{Intent::Unknown, kUnknownConfidence, std::string(reason)};
}

// Hands `take` the pieces of `message_text` in order: a plain text whole, or
// each text part's text with "\n" before all but the first. Image parts and
// other parts give nothing, not even a separator. Stops once `take` gives
// false.
template <typename Take>
void for_each_piece(const MessageContent& content, Take take) {
  if (const std::string* text = content.if_plain()) {
    take(std::string_view(*text));
    return;
  }
  const auto* parts = content.if_parts();
  if (parts == nullptr) return;
  bool first = true;
  for (const ContentPart& part : *parts) {
    const ContentPart::Text* text = part.if_text();
    if (text == nullptr) continue;
    if (!first && !take(std::string_view("\n"))) return;
    if (!take(std::string_view(text->text))) return;
    first = false;
  }
}

// Lower-casing never empties a text, so emptiness is judged on the content as
// sent. A list of image parts alone is not empty; no content at all is.
bool is_empty(const MessageContent& content) {
  if (const std::string* text = content.if_plain()) return text->empty();
  const auto* parts = content.if_parts();
  return parts == nullptr || parts->empty();
}

}  // namespace

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::Shell:
      return "SHELL";
    case Intent::SimpleCode:
      return "SIMPLE_CODE";
    case Intent::Debug:
      return "DEBUG";
    case Intent::Architecture:
      return "ARCHITECTURE";
    case Intent::Exploration:
      return "EXPLORATION";
    case Intent::Review:
      return "REVIEW";
    case Intent::Meta:
      return "META";
    case Intent::Vision:
      return "VISION";
    case Intent::Unknown:
      break;
  }
  return "UNKNOWN";
}

std::string unicode_lower(std::string_view text) {
  // ICU measures texts in int32_t; the request body cap keeps texts far below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::string(text);
  std::string lowered;
  lowered.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish dotless i or other language rules.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // The mapping fails only when memory runs out; the text as it is keeps the
  // classifier total.
  if (U_FAILURE(status)) return std::string(text);
  return lowered;
}

std::string message_text(const MessageContent& content) {
  std::string text;
  for_each_piece(content, [&text](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

Classification classify_intent(const std::vector<ChatMessage>& messages) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == Role::User; });
  if (last_user == messages.rend()) return unknown("No user message found");

  if (is_empty(last_user->content)) return unknown("No user message found");

  KeywordScan scan;
  for_each_piece(last_user->content, [&scan](std::string_view piece) {
    scan.feed(piece);
    return !scan.decided();
  });
  if (const KeywordGroup* group = scan.group()) {
    return Classification{group->intent, group->confidence, std::string(group->reason)};
  }
  return unknown("No patterns matched, using default");
}

}  // namespace tollmark
