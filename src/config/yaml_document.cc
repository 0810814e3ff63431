/*
 * Drives libyaml over the text one event at a time and keeps only the node events of the single
 * document. A Collector appends them to a flat Document, links each alias to its anchored node,
 * and links each collection start to its End. It keeps a stack of open collections so that, when
 * an End arrives, it can fill in the start's node and byte totals. It keeps a table of anchors so
 * it can refuse an alias whose anchor is unknown or whose node is still open. libyaml's failures
 * become YamlError values with marks counted from 1. AliasBudget later charges alias expansions
 * using the sizes recorded here.
 */
#include "config/yaml_document.h"

#include <yaml.h>

#include <optional>
#include <unordered_map>

#include "platform/debug_text.h"

namespace tollmark::yaml {
namespace {

// read_document strips this prefix before parsing, so libyaml sees only the document, and reader
// offsets are counted from just after the prefix.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

YamlMark mark_of(const yaml_mark_t& m) {
  return YamlMark{m.line + 1, m.column + 1};
}

// libyaml's reader reports where bytes went wrong only as an offset.
YamlMark mark_at_offset(std::string_view text, std::size_t offset) {
  YamlMark mark{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++mark.line;
      mark.column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
      ++mark.column;  // count characters, not the continuation bytes of one
    }
  }
  return mark;
}

// Reader errors carry only a byte offset, so their mark is worked out from the same stripped text
// that libyaml read. Scanner and parser errors carry both a problem mark and a context mark. Every
// other error state is reported as the reader running out of memory.
YamlError libyaml_error(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem ? parser.problem : "unknown error";
  const std::string context = parser.context ? parser.context : "";
  switch (parser.error) {
    case YAML_READER_ERROR:
      return YamlError::syntax(YamlError::Kind::Reader, problem,
                               mark_at_offset(text, parser.problem_offset));
    case YAML_SCANNER_ERROR:
      return YamlError::syntax(YamlError::Kind::Scanner, problem, mark_of(parser.problem_mark),
                               context, mark_of(parser.context_mark));
    case YAML_PARSER_ERROR:
      return YamlError::syntax(YamlError::Kind::Parser, problem, mark_of(parser.problem_mark),
                               context, mark_of(parser.context_mark));
    default:
      return YamlError::message("the reader ran out of memory");
  }
}

// Owns the libyaml parser and the latest event. Only one event is alive at a time, so the pointer
// that next() returns is valid only until the next call or until the Parser is destroyed.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // Fixes the input encoding to UTF-8 instead of letting libyaml detect it from the first bytes.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would share the libyaml state and free it a second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or null after a failure (then error() tells it).
  const yaml_event_t* next() {
    // The previous event is freed before the next parse. When parsing fails, has_event_ is false,
    // so the destructor never frees an event that was never filled.
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_ ? &event_ : nullptr;
  }
  const yaml_parser_t& state() const { return parser_; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

// A null pointer (no tag, no anchor) becomes the empty string, so throughout the Document an empty
// tag means no tag.
std::string to_string(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

class Collector {
 public:
  // Takes one node event (anything between DOCUMENT-START and DOCUMENT-END).
  Result<void, YamlError> add(const yaml_event_t& e) {
    const YamlMark mark = mark_of(e.start_mark);
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Event ev{
            EventKind::Scalar,
            style_of(e.data.scalar.style),
            0,
            mark,
            std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
            to_string(e.data.scalar.tag)};
        // The byte count is set after the text is in place. It is a scalar's whole contribution to
        // the text total.
        ev.bytes = ev.text.size();
        // note_key runs before the event is stored, so the parent's key or value state reflects
        // this node while it is still being added.
        note_key(ev);
        const std::size_t index = push(std::move(ev));
        // A scalar contains nothing, so its anchor opens and completes at once, and a following
        // alias may use it.
        open_anchor(e.data.scalar.anchor, index);
        close_anchor(e.data.scalar.anchor, index);
        return {};
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = to_string(e.data.alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          return err(YamlError::message(
              "alias " + debug_quote("*" + name) + " names no anchor given earlier", mark));
        }
        // This refusal means no node can contain an alias to itself, so every expansion of an
        // alias ends.
        if (!found->second.complete) {
          return err(YamlError::message(
              "alias " + debug_quote("*" + name) + " is used inside the node its anchor names",
              mark));
        }
        // link points at the anchored node. The default size of one node and zero bytes makes the
        // alias count as a single node in its parents' totals.
        Event ev{EventKind::Alias, ScalarStyle::Plain, found->second.index, mark, name, {}};
        note_key(ev);
        push(std::move(ev));
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        // open_ holds the collections that enclose this one. With 128 already open, the 129th
        // nested collection is refused.
        if (open_.size() >= kMaxDepth) {
          return err(YamlError::message(
              "the document nests deeper than " + std::to_string(kMaxDepth) + " levels", mark));
        }
        Event ev{mapping ? EventKind::MappingStart : EventKind::SequenceStart,
                 ScalarStyle::Plain,
                 0,
                 mark,
                 {},
                 to_string(mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag)};
        note_key(ev);
        const std::size_t index = push(std::move(ev));
        const yaml_char_t* anchor =
            mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        open_anchor(anchor, index);
        // The start has already been counted by push, so nodes_before is taken one lower; the
        // start then counts itself in its own total. A mapping's first child is always a key.
        open_.push_back(Open{index, mapping, true, to_string(anchor), nodes_ - 1, bytes_});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs every End with a start, so the back of open_ is the collection that this
        // End closes.
        const Open open = open_.back();
        open_.pop_back();
        const std::size_t end =
            push(Event{EventKind::End, ScalarStyle::Plain, 0, mark, {}, {}, 0, 0});
        Event& start = doc_.events[open.index];
        start.link = end;
        // For the mapping {a: 1}, the start, the key and the value add three nodes, and the End
        // adds none. The result is nodes 3 and bytes 2.
        start.nodes = nodes_ - open.nodes_before;
        start.bytes = bytes_ - open.bytes_before;
        // A collection's anchor completes only here, so any alias to it inside the collection was
        // refused earlier.
        if (!open.anchor.empty()) close_anchor_named(open.anchor, open.index);
        return {};
      }
      default:
        return {};
    }
  }

  // Moves the Document out; the Collector holds nothing useful afterwards.
  Document take() { return std::move(doc_); }

 private:
  // expecting_key flips on every child of a mapping. nodes_before and bytes_before let the End
  // compute the collection's size.
  struct Open {
    std::size_t index;
    bool mapping;
    bool expecting_key;
    std::string anchor;
    std::size_t nodes_before;
    std::size_t bytes_before;
  };
  // index is the anchored node. complete turns true only when that node has ended.
  struct Anchor {
    std::size_t index;
    bool complete;
  };

  // Single-quoted and double-quoted scalars, and any other style, all fall to Quoted.
  static ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_PLAIN_SCALAR_STYLE:
        return ScalarStyle::Plain;
      case YAML_LITERAL_SCALAR_STYLE:
      case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::Block;
      default:
        return ScalarStyle::Quoted;
    }
  }

  // End events add nothing to the totals, so nodes_ counts nodes, not events. Returns the index of
  // the stored event.
  std::size_t push(Event ev) {
    if (ev.kind != EventKind::End) {
      ++nodes_;
      bytes_ += ev.bytes;
    }
    doc_.events.push_back(std::move(ev));
    return doc_.events.size() - 1;
  }

  // Called for every node before it is stored: finds "<<" keys and keeps each
  // open mapping's alternation of keys and values.
  void note_key(const Event& ev) {
    if (open_.empty() || !open_.back().mapping) return;
    Open& parent = open_.back();
    if (parent.expecting_key) {
      // An alias used as a key is judged by the node it names, so an alias to an anchored "<<"
      // scalar also marks a merge key.
      const Event& key = ev.kind == EventKind::Alias ? doc_.events[ev.link] : ev;
      if (key.kind == EventKind::Scalar && key.text == "<<") doc_.has_merge_key = true;
    }
    // Each child, scalar, alias or collection start, is exactly one key or one value, and End
    // events never reach this point. So a single flip per child keeps the alternation.
    parent.expecting_key = !parent.expecting_key;
  }

  // An alias names the latest anchor of that name that precedes it; the node
  // becomes usable once it is complete, so an alias inside it is refused.
  void open_anchor(const yaml_char_t* anchor, std::size_t index) {
    // Redefining a name replaces the table entry, so later aliases see the newest node.
    if (anchor) anchors_[to_string(anchor)] = Anchor{index, false};
  }
  void close_anchor(const yaml_char_t* anchor, std::size_t index) {
    if (anchor) close_anchor_named(to_string(anchor), index);
  }
  void close_anchor_named(const std::string& name, std::size_t index) {
    Anchor& a = anchors_[name];
    if (a.index == index) a.complete = true;  // not redefined inside the node
  }

  Document doc_;
  std::vector<Open> open_;
  std::size_t nodes_ = 0;  // node events so far
  std::size_t bytes_ = 0;  // scalar text so far
  // Maps each anchor name to its latest definition and whether that node is complete yet.
  std::unordered_map<std::string, Anchor> anchors_;
};

}  // namespace

// Totals add up over every call on one budget. An anchored node of 3 nodes and 2 bytes, expanded
// twice, costs 6 nodes and 4 bytes. Each limit may be reached exactly; only exceeding it fails,
// and the error points at the alias.
Result<void, YamlError> AliasBudget::spend(const Document& doc, std::size_t alias) {
  const Event& target = doc.events[doc.events[alias].link];
  nodes_ += target.nodes;
  bytes_ += target.bytes;
  if (nodes_ > kMaxNodes) {
    return err(YamlError::message("aliases expand the document beyond the reader's limit of " +
                                      std::to_string(kMaxNodes) + " nodes",
                                  doc.events[alias].mark));
  }
  if (bytes_ > kMaxTextBytes) {
    return err(YamlError::message("aliases expand the document beyond the reader's limit of " +
                                      std::to_string(kMaxTextBytes) + " bytes of text",
                                  doc.events[alias].mark));
  }
  return {};
}

Result<Document, YamlError> read_document(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  Parser parser(text);
  Collector collector;
  bool have_document = false;
  bool in_document = false;
  for (;;) {
    const yaml_event_t* e = parser.next();
    // Passes the stripped text, so a reader offset is measured in the same bytes that libyaml saw.
    if (!e) return err(libyaml_error(parser.state(), text));
    switch (e->type) {
      case YAML_STREAM_END_EVENT:
        // A text with only comments or whitespace reaches the end of the stream with no document.
        if (!have_document) return err(YamlError::message("the text holds no YAML document"));
        return collector.take();
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused at its start, before any of its content is read.
        if (have_document) {
          return err(YamlError::message("the text holds more than one YAML document",
                                        mark_of(e->start_mark)));
        }
        have_document = in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        in_document = false;
        break;
      default:
        // Events outside a document, such as the stream start, never reach the Collector.
        if (in_document) {
          if (auto added = collector.add(*e); !added) return err(std::move(added.error()));
        }
        break;
    }
  }
}

}  // namespace tollmark::yaml
