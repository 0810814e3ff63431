/*
 * Implements the storage and lookup behind JSON values: counted blocks for arrays and objects, key
 * search and replacement for objects, text held in place or allocated, copying and equality.
 * Blocks come from allocate_block and must go back through deallocate_block with the same pointer.
 * Objects keep an ascending_ flag that append, append_new, merge_repeated_keys and clear maintain.
 * find_entry, set and operator[] read that flag to choose a binary or a linear search. Bulk
 * building appends entries without a lookup and then calls merge_repeated_keys once, so the keys
 * are unique again before any search.
 */
#include "json/json_value.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace tollmark {
namespace json_detail {

// The element count is stored in the 8 bytes before the returned pointer, where Block::capacity
// reads it. Counts above the uint32_t maximum throw length_error because size_ is 32-bit.
void* allocate_block(size_t elements, size_t element_size) {
  if (elements > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("JSON container too large");
  }
  auto* raw = static_cast<uint64_t*>(::operator new(sizeof(uint64_t) + elements * element_size));
  raw[0] = elements;
  return raw + 1;
}

void deallocate_block(void* data) {
  // Steps back over the count header to reach the address operator new gave. A null pointer,
  // meaning an empty block, is ignored.
  if (data != nullptr) ::operator delete(static_cast<uint64_t*>(data) - 1);
}

}  // namespace json_detail

// ---- JsonArray ----

JsonArray::JsonArray(std::initializer_list<JsonValue> items) {
  reserve(items.size());
  for (const auto& item : items) emplace_back(item);
}

void JsonArray::pop_back() {
  // Requires a non-empty array. Destroys the last element in place and keeps the storage.
  data_[--size_].~JsonValue();
}

bool operator==(const JsonArray& a, const JsonArray& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- JsonObject ----

JsonObject::JsonObject(std::initializer_list<Entry> entries)
    : JsonObject(from_entries(std::vector<Entry>(entries))) {}

JsonObject::Entry& JsonObject::append(std::string_view key, JsonValue&& value) {
  // Clearing the flag keeps find_entry on its linear search while repeated or unordered keys may
  // be present.
  ascending_ = 0;  // until merge_repeated_keys() looks
  make_room();
  Entry* slot = new (data_ + size_) Entry(std::piecewise_construct, std::forward_as_tuple(key),
                                          std::forward_as_tuple(std::move(value)));
  ++size_;
  return *slot;
}

void JsonObject::merge_repeated_keys() {
  auto ascends = [this] {
    for (uint32_t i = 1; i < size_; ++i) {
      // The check is strict, so an equal neighbour fails it; a true result therefore also proves
      // the keys unique.
      if (!(data_[i - 1].first < data_[i].first)) return false;
    }
    return true;
  };
  // Keys that ascend are unique already.
  ascending_ = ascends() ? 1 : 0;
  if (ascending_ != 0) return;
  // Small objects, the usual kind, are searched pair by pair; larger ones
  // through a list of their positions sorted by key.
  constexpr uint32_t kSmall = 32;
  uint32_t kept = 0;
  if (size_ <= kSmall) {
    for (uint32_t i = 0; i < size_; ++i) {
      Entry* earlier = nullptr;
      // Only the kept prefix is searched, and it holds one entry per key. For keys a,b,a, the
      // third entry's value moves into slot 0, kept stays 2, and the trailing entry is destroyed
      // below.
      for (uint32_t j = 0; j < kept && earlier == nullptr; ++j) {
        if (data_[j].first == data_[i].first) earlier = &data_[j];
      }
      if (earlier != nullptr) {
        earlier->second = std::move(data_[i].second);
      } else {
        if (kept != i) data_[kept] = std::move(data_[i]);
        ++kept;
      }
    }
  } else {
    std::vector<uint32_t> order(size_);
    for (uint32_t i = 0; i < size_; ++i) order[i] = i;
    // Stable: within a run of one key the positions stay ascending.
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return data_[a].first < data_[b].first; });
    // After the stable sort, order[run] is a key's earliest position and order[end-1] its latest.
    // For "x" at positions 1,4,7, slot 1 gets slot 7's value and slots 4 and 7 are marked
    // repeated.
    std::vector<bool> repeated(size_, false);
    bool any = false;
    for (size_t run = 0; run < order.size();) {
      size_t end = run + 1;
      while (end < order.size() && data_[order[end]].first == data_[order[run]].first) ++end;
      if (end - run > 1) {
        any = true;
        data_[order[run]].second = std::move(data_[order[end - 1]].second);
        for (size_t k = run + 1; k < end; ++k) repeated[order[k]] = true;
      }
      run = end;
    }
    // No run longer than one means the keys were unique though unordered, so nothing moves and
    // ascending_ stays 0.
    if (!any) return;
    for (uint32_t i = 0; i < size_; ++i) {
      if (repeated[i]) continue;
      if (kept != i) data_[kept] = std::move(data_[i]);
      ++kept;
    }
  }
  // The entries past kept are moved-from duplicates and are destroyed from the end. The flag is
  // then recomputed, since dropping repeats can leave the keys ascending.
  if (kept == size_) return;
  while (size_ > kept) data_[--size_].~Entry();
  // Without a repeated key the keys may ascend now.
  ascending_ = ascends() ? 1 : 0;
}

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  JsonObject object;
  object.reserve(entries.size());
  for (auto& entry : entries) {
    // Entries are placed directly, without a lookup; the merge afterwards makes the keys unique.
    new (object.data_ + object.size_) Entry(std::move(entry));
    ++object.size_;
  }
  object.merge_repeated_keys();
  return object;
}

JsonObject::Entry* JsonObject::find_entry(std::string_view key) const {
  if (ascending_ != 0) {
    // lower_bound finds the first key not less than key, so a hit also needs equality.
    Entry* it = std::lower_bound(data_, data_ + size_, key,
                                 [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != data_ + size_ && it->first == key ? it : nullptr;
  }
  for (Entry* e = data_; e != data_ + size_; ++e) {
    if (e->first == key) return e;
  }
  return nullptr;
}

JsonObject::Entry& JsonObject::append_new(std::string key, JsonValue value) {
  // A new key that is not greater than the last one breaks the ascent, and the flag is cleared.
  if (size_ > 0 && !(data_[size_ - 1].first < key)) ascending_ = 0;
  make_room();
  Entry* slot = new (data_ + size_) Entry(std::move(key), std::move(value));
  ++size_;
  return *slot;
}

JsonValue& JsonObject::set(std::string key, JsonValue value) {
  // A key past the last of ascending keys is new: no search.
  bool past_the_end = ascending_ != 0 && (size_ == 0 || data_[size_ - 1].first < key);
  // With ascending keys, a key past the last one cannot be present, so the search is skipped. For
  // keys "a","c", the key "d" is appended directly; "b" is searched for, appended, and clears
  // ascending_.
  if (Entry* it = past_the_end ? nullptr : find_entry(key)) {
    it->second = std::move(value);
    return it->second;
  }
  return append_new(std::move(key), std::move(value)).second;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  bool past_the_end = ascending_ != 0 && (size_ == 0 || data_[size_ - 1].first < key);
  if (Entry* it = past_the_end ? nullptr : find_entry(key)) return it->second;
  return append_new(std::string(key), JsonValue()).second;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  Entry* it = find_entry(key);
  return it != nullptr ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  Entry* it = find_entry(key);
  return it != nullptr ? &it->second : nullptr;
}

bool JsonObject::erase(std::string_view key) {
  Entry* it = find_entry(key);
  if (it == nullptr) return false;
  // Shifting the later entries down keeps their order, and any ascent, intact. The vacated last
  // slot is then destroyed.
  std::move(it + 1, end(), it);
  data_[--size_].~Entry();
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  // The comparison is order-sensitive: objects with the same entries in different orders compare
  // unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- JsonValue ----

void JsonValue::set_text(std::string_view s) {
  // Texts of up to kSmallText (14) bytes are held inside the value. A 15-byte text gets its own
  // allocation and is marked by length_form == kLongText.
  if (s.size() <= kSmallText) {
    small_.kind = static_cast<uint8_t>(Kind::String);
    small_.length = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(small_.chars, s.data(), s.size());
    return;
  }
  if (s.size() > std::numeric_limits<uint32_t>::max())
    throw std::length_error("JSON text too long");
  auto* chars = static_cast<char*>(::operator new(s.size()));
  std::memcpy(chars, s.data(), s.size());
  long_.kind = static_cast<uint8_t>(Kind::String);
  long_.length_form = kLongText;
  long_.length = static_cast<uint32_t>(s.size());
  long_.chars = chars;
}

void JsonValue::destroy_owned() noexcept {
  switch (kind()) {
    case Kind::String:
      // small_.length overlays long_.length_form, so this test shows whether the text was
      // allocated.
      if (small_.length == kLongText) ::operator delete(long_.chars);
      break;
    case Kind::Array:
      array_.~JsonArray();
      break;
    case Kind::Object:
      object_.~JsonObject();
      break;
    default:
      break;
  }
}

JsonValue::JsonValue(const JsonValue& other) {
  switch (other.kind()) {
    case Kind::String:
      set_text(other.as_string());
      break;
    case Kind::Array:
      new (&array_) JsonArray(other.array_);
      break;
    case Kind::Object:
      new (&object_) JsonObject(other.object_);
      break;
    default:
      // Null, bool and number kinds own nothing, so copying the scalar form carries the kind byte
      // and the payload.
      scalar_ = other.scalar_;
      break;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is built first and then move-assigned, so a copy that throws leaves this value
  // unchanged.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case JsonValue::Kind::Unsigned:
      return a.as_unsigned() == b.as_unsigned();
    case JsonValue::Kind::Signed:
      return a.as_signed() == b.as_signed();
    case JsonValue::Kind::Float:
      // Follows double ==, so NaN is unequal to itself and 0.0 equals -0.0.
      return a.as_float() == b.as_float();
    case JsonValue::Kind::String:
      return a.as_string() == b.as_string();
    case JsonValue::Kind::Array:
      return a.as_array() == b.as_array();
    case JsonValue::Kind::Object:
      return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace tollmark
