// What the upstream receives for every body of the corpora stays byte for byte
// what the recorded reader and writer made of it (written/, beside this file).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "written_corpus.h"

namespace tollmark {
namespace {

TEST(ChatRequestWrittenBytes, EveryCorpusBodyIsWrittenAsRecorded) {
  const std::filesystem::path folder = written_corpus::records_folder();
  std::set<std::string> names;
  for (const auto& body : written_corpus::bodies()) {
    names.insert(body.name);
    std::ifstream in(folder / body.name, std::ios::binary);
    ASSERT_TRUE(in) << "no record of " << body.name << ": run record_written";
    std::string recorded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written_corpus::record(body.bytes), recorded) << body.name;
  }
  EXPECT_GT(names.size(), 40u);
  // A record whose body is gone is one nothing checks any more.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path();
    }
  }
}

}  // namespace
}  // namespace tollmark
