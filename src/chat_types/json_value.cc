#include "chat_types/json_value.h"

#include <algorithm>

namespace tollmark {

JsonObject::JsonObject(std::initializer_list<Entry> entries)
    : JsonObject(from_entries(std::vector<Entry>(entries))) {}

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  // A stable sort keeps equal keys in their original order, so the last of a
  // run is the one that came last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  JsonObject object;
  auto& out = object.entries_;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    if (!out.empty() && out.back().first == entry.first) {
      out.back().second = std::move(entry.second);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return object;
}

std::vector<JsonObject::Entry>::iterator JsonObject::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

std::vector<JsonObject::Entry>::const_iterator JsonObject::lower_bound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

JsonValue& JsonObject::set(std::string key, JsonValue value) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) return it->second;
  return entries_.emplace(it, std::string(key), JsonValue())->second;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool JsonObject::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.entries_ == b.entries_;
}

}  // namespace tollmark
