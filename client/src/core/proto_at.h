#pragma once

// Checked element access on repeated and map fields of protocol messages,
// for data from peers whose sizes and keys nobody has vouched for.

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_field.h>

#include <string>

#include "core/client_exception.h"

namespace jexobase {

// The element at `index`; an index outside the field throws ClientException
// code 1 naming the index, the size and `label`.
template <typename T>
const T& ProtoAt(const google::protobuf::RepeatedPtrField<T>& field, int index,
                 const std::string& label) {
  if (index < 0 || index >= field.size()) {
    throw ClientException(1,
                          "ProtoAt: given index " + std::to_string(index) +
                              " is out of range for the ProtoRepeatedPtr size=" +
                              std::to_string(field.size()) + ": " + label,
                          EXT_CODE_NONE);
  }
  return field.Get(index);
}

// The same for a list of scalars.
template <typename T>
T ProtoAt(const google::protobuf::RepeatedField<T>& field, int index, const std::string& label) {
  if (index < 0 || index >= field.size()) {
    throw ClientException(1,
                          "ProtoAt: given index " + std::to_string(index) +
                              " is out of range for the ProtoRepeated size=" +
                              std::to_string(field.size()) + ": " + label,
                          EXT_CODE_NONE);
  }
  return field.Get(index);
}

// The value stored under `key`; a missing key throws ClientException code 1
// naming `label` (never the key, which may be private).
template <typename K, typename V>
const V& ProtoAt(const google::protobuf::Map<K, V>& map, const K& key, const std::string& label) {
  const auto it = map.find(key);
  if (it == map.end()) {
    throw ClientException(1, "ProtoAt: given key is not found in ProtoMap " + label, EXT_CODE_NONE);
  }
  return it->second;
}

}  // namespace jexobase
