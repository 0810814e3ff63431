/*
 * Implements the JsonObject declared in the header as one vector of key-value entries kept sorted
 * by key with no repeated keys. from_entries sets up that order once for a batch of entries. After
 * that, every lookup, insertion, replacement or removal finds its place by binary search through
 * lower_bound, so the vector is never sorted again. Two objects with the same keys and values
 * always hold them in the same order, so equality can compare the vectors directly.
 */
#include "chat_types/json_value.h"

#include <algorithm>

namespace tollmark {

// The initializer list is copied into a vector so that it goes through the same sort and
// de-duplication as from_entries.
JsonObject::JsonObject(std::initializer_list<Entry> entries)
    : JsonObject(from_entries(std::vector<Entry>(entries))) {}

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  auto by_key = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // A stable order keeps equal keys as they came, so the last of a run is the
  // one that came last. Objects are mostly small: sort those in place.
  if (entries.size() <= 24) {
    // Insertion sort that moves an entry only past strictly greater keys, so equal keys keep their
    // input order, just as the stable sort does.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!by_key(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && by_key(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }
  // Collapses each run of equal keys into the run's first slot and overwrites that slot's value,
  // so the last value wins; e.g. a=1, b=2, b=3, c=4 becomes a=1, b=3, c=4.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);
    } else if (kept != i) {
      entries[kept++] = std::move(entries[i]);
    } else {
      ++kept;
    }
  }
  entries.resize(kept);
  JsonObject object;
  object.entries_ = std::move(entries);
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

// The references returned here and by operator[] point into the vector, so they stay valid only
// until the next insertion or erase.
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

// Both sides hold sorted entries with unique keys, so objects built in different orders still
// compare equal.
bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.entries_ == b.entries_;
}

}  // namespace tollmark
