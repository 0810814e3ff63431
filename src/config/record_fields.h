#pragma once
// The keys of every configuration record, in document order, each with where
// its value goes, and the generic mapping of a document's nodes onto the
// records. The two readings of a document differ only in which nodes they
// accept for each type of value; they share everything here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark::config_fields {

using Target =
    std::variant<std::string*, std::optional<std::string>*, bool*, uint8_t*, uint32_t*, uint64_t*,
                 float*, std::vector<std::string>*, ServerConfig*, LlmConfig*, RoutingConfig*,
                 TextCompressionConfig*, ImagePipelineConfig*, ToolExecutionConfig*, CacheConfig*,
                 LoggingConfig*, std::vector<UpstreamConfig>*>;

struct Field {
  std::string_view key;
  Target target;
};

std::vector<Field> fields(Config& c);
std::vector<Field> fields(ServerConfig& c);
std::vector<Field> fields(LlmConfig& c);
std::vector<Field> fields(RoutingConfig& c);
std::vector<Field> fields(TextCompressionConfig& c);
std::vector<Field> fields(ImagePipelineConfig& c);
std::vector<Field> fields(ToolExecutionConfig& c);
std::vector<Field> fields(CacheConfig& c);
std::vector<Field> fields(LoggingConfig& c);
std::vector<Field> fields(UpstreamConfig& c);

// How a record is named where a reading says what it expected.
template <class Record>
constexpr std::string_view record_name() {
  if constexpr (std::is_same_v<Record, Config>) return "struct Config";
  if constexpr (std::is_same_v<Record, ServerConfig>) return "struct ServerConfig";
  if constexpr (std::is_same_v<Record, LlmConfig>) return "struct LlmConfig";
  if constexpr (std::is_same_v<Record, RoutingConfig>) return "struct RoutingConfig";
  if constexpr (std::is_same_v<Record, TextCompressionConfig>)
    return "struct TextCompressionConfig";
  if constexpr (std::is_same_v<Record, ImagePipelineConfig>) return "struct ImagePipelineConfig";
  if constexpr (std::is_same_v<Record, ToolExecutionConfig>) return "struct ToolExecutionConfig";
  if constexpr (std::is_same_v<Record, CacheConfig>) return "struct CacheConfig";
  if constexpr (std::is_same_v<Record, LoggingConfig>) return "struct LoggingConfig";
  if constexpr (std::is_same_v<Record, UpstreamConfig>) return "struct UpstreamConfig";
}

// What a value of each type must be, for "expected ..." in the messages.
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectOptionalText = "a string or nothing";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectFloat = "a number";
inline constexpr std::string_view kExpectTextList = "a sequence of strings";
inline constexpr std::string_view kExpectUpstreams = "a sequence of struct UpstreamConfig";
inline constexpr std::string_view kExpectKey = "field identifier";
std::string expect_unsigned(unsigned bits);  // "an integer from 0 to 255"

std::string key_path(const std::string& path, std::string_view key);  // "server.bind"
std::string item_path(const std::string& path, std::size_t index);    // "upstreams[0]"
// "server.bind: <message>", or the message alone at the root.
std::string at_path(const std::string& path, std::string_view message);

// The record readers' messages, at a path.
std::string invalid_type_text(const std::string& path, std::string_view found,
                              std::string_view expected);
std::string invalid_value_text(const std::string& path, std::string_view found,
                               std::string_view expected);
std::string missing_field_text(const std::string& path, std::string_view key);
std::string duplicate_field_text(const std::string& path, std::string_view key);

// Maps nodes onto the records through a Reading, which provides:
//   using Node;
//   Result<Node, YamlError> resolve(Node)     what the node stands for (aliases, tags)
//   bool is_empty(Node)                       reads as an empty mapping or list
//   bool is_mapping(Node), bool is_sequence(Node)
//   Result<void, YamlError> for_each_item(Node seq, F f(Node item))
//   Result<void, YamlError> for_each_entry(Node map, const std::string& path,
//                                          F f(std::string_view key, Node key, Node value))
//   Result<void, YamlError> read_text(Node, std::string&, const std::string& path), and
//   read_optional_text, read_bool, read_float(float&), read_unsigned(Node, unsigned bits,
//   uint64_t&, path)
//   YamlError type_error(Node, std::string_view expected, const std::string& path)
//   YamlError missing_field(Node map, std::string_view key, const std::string& path)
//   YamlError duplicate_field(Node key, std::string_view key, const std::string& path)
// Every Node handed to the read_ functions and the tests above is resolved.
template <class Reading>
class RecordMapper {
 public:
  using Node = typename Reading::Node;
  using Status = Result<void, YamlError>;

  explicit RecordMapper(Reading& reading) : r_(reading) {}

  // The root: every section that the document does not give keeps its section default.
  Result<Config, YamlError> read_root(Node root) {
    Config config;
    auto resolved = r_.resolve(root);
    if (!resolved) return err(std::move(resolved.error()));
    if (auto s = read_mapping(*resolved, config, std::string()); !s)
      return err(std::move(s.error()));
    return config;
  }

 private:
  // A record that is present: it starts from its key defaults.
  template <class Record>
  Status read_record(Node node, Record& out, const std::string& path) {
    out = Record{};
    return read_mapping(node, out, path);
  }

  template <class Record>
  Status read_mapping(Node node, Record& out, const std::string& path) {
    std::vector<Field> fs = fields(out);
    std::vector<bool> seen(fs.size(), false);
    if (!r_.is_empty(node)) {
      if (!r_.is_mapping(node)) return err(r_.type_error(node, record_name<Record>(), path));
      Status s = r_.for_each_entry(node, path,
                                   [&](std::string_view key, Node key_node, Node value) -> Status {
                                     for (std::size_t i = 0; i < fs.size(); ++i) {
                                       if (fs[i].key != key) continue;
                                       if (seen[i])
                                         return err(r_.duplicate_field(key_node, key, path));
                                       seen[i] = true;
                                       return read_value(value, fs[i].target, key_path(path, key));
                                     }
                                     return {};  // a key that no record names is skipped
                                   });
      if (!s) return s;
    }
    if constexpr (std::is_same_v<Record, UpstreamConfig>) {
      // name and url have no default; name is looked at first.
      if (!seen[0]) return err(r_.missing_field(node, "name", path));
      if (!seen[1]) return err(r_.missing_field(node, "url", path));
    }
    return {};
  }

  Status read_value(Node raw, const Target& target, const std::string& path) {
    auto resolved = r_.resolve(raw);
    if (!resolved) return err(std::move(resolved.error()));
    const Node node = *resolved;
    return std::visit([&](auto* p) { return read_into(node, p, path); }, target);
  }

  Status read_into(Node n, std::string* p, const std::string& path) {
    return r_.read_text(n, *p, path);
  }
  Status read_into(Node n, std::optional<std::string>* p, const std::string& path) {
    return r_.read_optional_text(n, *p, path);
  }
  Status read_into(Node n, bool* p, const std::string& path) { return r_.read_bool(n, *p, path); }
  Status read_into(Node n, float* p, const std::string& path) { return r_.read_float(n, *p, path); }
  template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) Status
      read_into(Node n, U* p, const std::string& path) {
    uint64_t v = 0;
    Status s = r_.read_unsigned(n, sizeof(U) * 8, v, path);
    if (s) *p = static_cast<U>(v);
    return s;
  }
  Status read_into(Node n, std::vector<std::string>* p, const std::string& path) {
    return read_list(n, *p, kExpectTextList, path, [&](Node item, std::string& out, auto& at) {
      return r_.read_text(item, out, at);
    });
  }
  Status read_into(Node n, std::vector<UpstreamConfig>* p, const std::string& path) {
    return read_list(n, *p, kExpectUpstreams, path, [&](Node item, UpstreamConfig& out, auto& at) {
      return read_record(item, out, at);
    });
  }
  template <class Record>
  requires std::is_class_v<Record> Status read_into(Node n, Record* p, const std::string& path) {
    return read_record(n, *p, path);
  }

  template <class T, class ReadItem>
  Status read_list(Node n, std::vector<T>& out, std::string_view expected, const std::string& path,
                   ReadItem read_item) {
    out.clear();
    if (r_.is_empty(n)) return {};
    if (!r_.is_sequence(n)) return err(r_.type_error(n, expected, path));
    return r_.for_each_item(n, [&](Node raw) -> Status {
      const std::string at = item_path(path, out.size());
      auto item = r_.resolve(raw);
      if (!item) return err(std::move(item.error()));
      T value{};
      if (Status s = read_item(*item, value, at); !s) return s;
      out.push_back(std::move(value));
      return {};
    });
  }

  Reading& r_;
};

}  // namespace tollmark::config_fields
