// Reading the arguments of a method call: the standard services take a map with string keys, and
// a member of the wrong type counts as absent.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "value.h"

namespace karvo::toolkit::services::detail {

// The member `key` of `arguments` when it is a string.
inline std::optional<QString> stringArgument(const Value& arguments, const std::string& key) {
  const Value* v = arguments.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return QString::fromStdString(v->asString());
}

}  // namespace karvo::toolkit::services::detail
