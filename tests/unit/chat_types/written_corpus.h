#pragma once
// Every request body of the test corpora and the benchmarks, and what the
// chat records make of it: read, then written as the upstream receives it.
// The records of the recorded writer are kept under written/ beside this
// file, so that a change of the reader or the writer that changes one byte
// sent shows; `record_written` writes them anew.

#include <string>
#include <string_view>
#include <vector>

namespace tollmark::written_corpus {

struct Body {
  std::string name;  // also the name of its record's file
  std::string bytes;
};

// The fuzz target's seeds, the bodies under written/bodies (gathered from the
// unit and integration tests) and the benchmarks' bodies.
std::vector<Body> bodies();

// The bytes written for a body that reads, or its failure's category and text;
// past 4 KiB only the size and a 64-bit hash of the written bytes.
std::string record(std::string_view body);

// The folder of the records.
std::string records_folder();

}  // namespace tollmark::written_corpus
