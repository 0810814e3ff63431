// Writes the records of the written corpus (written_corpus.h) anew, one file a
// body; run once with the reader and writer whose bytes are to be kept.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "written_corpus.h"

int main() {
  const std::filesystem::path folder = tollmark::written_corpus::records_folder();
  for (const auto& body : tollmark::written_corpus::bodies()) {
    std::ofstream out(folder / body.name, std::ios::binary | std::ios::trunc);
    std::string record = tollmark::written_corpus::record(body.bytes);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (folder / body.name).c_str());
      return 1;
    }
  }
  return 0;
}
