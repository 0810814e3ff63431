#pragma once
// One YAML document as the flat list of libyaml's node events, with every alias
// linked to the node its anchor names. Both readings of the configuration work
// on this list: the first maps it straight onto the records, the second builds
// a value tree from it. Nodes are named by their index in `events`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark::yaml {

// Nesting deeper than this is refused while the document is read, and no node
// built through aliases may reach deeper either, so every walk over a document
// or a tree recurses at most this far.
inline constexpr std::size_t kMaxDepth = 128;

enum class EventKind : uint8_t { Scalar, Alias, SequenceStart, MappingStart, End };
// Plain scalars are the ones typed by their text; quoted and block scalars are
// always texts.
enum class ScalarStyle : uint8_t { Plain, Quoted, Block };

struct Event {
  EventKind kind = EventKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // Collection start: index of its End. Alias: index of the anchored node.
  std::size_t link = 0;
  YamlMark mark;
  std::string text;  // a scalar's value, an alias's anchor name
  std::string tag;   // the explicit tag as libyaml resolved it; empty when none
  // Size of the node without following aliases: node events (an alias counts
  // as one) and bytes of scalar text. What an alias costs when it is expanded.
  std::size_t nodes = 1;
  std::size_t bytes = 0;
};

struct Document {
  std::vector<Event> events;  // events[0] is the root node
  // Some mapping, at any depth, has a key whose text is "<<".
  bool has_merge_key = false;

  std::size_t root() const { return 0; }
  // The node an alias stands for; any other node is itself.
  std::size_t resolve(std::size_t node) const {
    return events[node].kind == EventKind::Alias ? events[node].link : node;
  }
  // The index just after a node: its first sibling, or its parent's End.
  std::size_t next(std::size_t node) const {
    const Event& e = events[node];
    bool collection = e.kind == EventKind::SequenceStart || e.kind == EventKind::MappingStart;
    return collection ? e.link + 1 : node + 1;
  }
  // Events a node spans, itself included (not following aliases).
  std::size_t span(std::size_t node) const { return next(node) - node; }
  bool is_plain_empty(std::size_t node) const {
    const Event& e = events[node];
    return e.kind == EventKind::Scalar && e.style == ScalarStyle::Plain && e.text.empty();
  }
};

// What aliases may build, counted over one reading: every expansion costs the
// anchored node's size, and aliases inside it cost theirs again when they are
// expanded in turn. 100,000 nodes and 16 MiB of text are far beyond any real
// configuration, yet keep a document of nested aliases ("billion laughs")
// from growing without bound.
class AliasBudget {
 public:
  static constexpr std::size_t kMaxNodes = 100'000;
  static constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

  // Charges the expansion of the alias at `alias`; fails once a limit is passed.
  Result<void, YamlError> spend(const Document& doc, std::size_t alias);

 private:
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// Reads the one document of `text` (UTF-8; a leading byte-order mark is
// skipped). Fails on libyaml's syntax errors, on a text with no document or
// more than one, on an alias without an earlier anchor or inside its own
// anchored node, and on nesting beyond kMaxDepth.
Result<Document, YamlError> read_document(std::string_view text);

}  // namespace tollmark::yaml
