// Helpers for the tests of this folder: modules loaded as a configuration
// loads them, entries at a fixed time, encoders run into a string.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "ferni/context.h"
#include "lib/log/encoder.h"
#include "lib/log/entry.h"
#include "lib/log/field.h"

namespace ferni::logging::testing {

// 2024-03-05 14:07:09.500 UTC: half a second keeps float seconds short.
inline const lib::Time kHalf = lib::Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000, lib::Location::UTC());
// 2024-03-05 14:07:09.123 UTC, for layouts with fractions.
inline const lib::Time kWhen = lib::Time::Date(2024, 3, 5, 14, 7, 9, 123'000'000, lib::Location::UTC());

inline lib::log::Entry entry(std::string_view name = "x", std::string_view msg = "hi",
                             lib::log::Level level = lib::log::Level::kInfo, lib::Time t = kHalf) {
  lib::log::Entry e;
  e.level = level;
  e.time = t;
  e.logger_name = name;
  e.message = msg;
  return e;
}

// Decodes, provisions and validates a module as a configuration would,
// then unloads that configuration, as a reload would (modules keep a copy
// of their context until then).
template <class T>
std::shared_ptr<T> load(std::string_view id, std::string_view json, Error* err = nullptr) {
  auto [ctx, unload] = Context::NewContext(Context());
  Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID(id, json);
  unload();
  if (!m) {
    if (err != nullptr) *err = m.error();
    else ADD_FAILURE() << id << " " << json << ": " << m.error().message();
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(*m);
  EXPECT_NE(typed, nullptr) << id;
  return typed;
}

inline Error loadError(std::string_view id, std::string_view json) {
  auto [ctx, unload] = Context::NewContext(Context());
  Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID(id, json);
  unload();
  return m ? Error() : m.error();
}

// The line an encoder (a clone of it, as a core uses) writes.
inline std::string encode(const lib::log::Encoder& enc, const lib::log::Entry& e,
                          std::span<const lib::log::Field> fields = {}) {
  std::string out;
  Error err = enc.Clone()->EncodeEntry(e, fields, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

}  // namespace ferni::logging::testing
