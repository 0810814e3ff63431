#pragma once
// The generic YAML value tree of the second reading: every scalar typed by its
// text when the tree is built, every alias a complete copy of its anchored
// node, and the "<<" merge keys applied over the whole tree.

#include <cstdint>
#include <string>
#include <vector>

#include "config/yaml_document.h"
#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark::yaml {

struct TreeEntry;

struct TreeNode {
  enum class Kind : uint8_t { Null, Bool, Int, Float, Text, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;           // Int: below zero (never for zero)
  uint64_t magnitude = 0;          // Int: the absolute value
  double number = 0;               // Float
  std::string text;                // Text: its text; Bool, Int, Float: as written; Tagged: the tag
  std::vector<TreeNode> items;     // Sequence: the items; Tagged: the one marked node
  std::vector<TreeEntry> entries;  // Mapping, in the order of the document

  // Structural equality, as mapping keys are compared: booleans and numbers by
  // value (not by how they are written), a NaN equal to a NaN.
  bool operator==(const TreeNode& other) const;
};

struct TreeEntry {
  TreeNode key;
  TreeNode value;
};

// Builds the tree of a document. Fails on a key repeated in one mapping, and
// when aliases expand beyond AliasBudget or nest deeper than kMaxDepth.
Result<TreeNode, YamlError> build_tree(const Document& doc);

// Applies every "<<" merge key of the tree: the merged mapping's entries are
// added where the mapping does not already hold the key; of a list of
// mappings the last that holds a key gives it. A "<<" that arrives by merging
// stays an ordinary entry, so merging reaches one level.
Result<void, YamlError> apply_merges(TreeNode& root);

}  // namespace tollmark::yaml
