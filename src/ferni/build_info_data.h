// The build facts that CMake writes into generated sources (see
// cmake/FerniBuildInfo.cmake); build_info.h is their reader.
#pragma once

namespace ferni::build_data {

struct Pair {
  const char* key;
  const char* value;
};

// Written when the build is configured.
extern const char kToolchain[];
extern const char kVersion[];
extern const char kVersionOverride[];
extern const Pair kDependencies[];  // {library, version}, ends with {nullptr, nullptr}
extern const Pair kSettings[];      // ends with {nullptr, nullptr}

// Written on every build; empty outside a git checkout.
extern const char kVcs[];
extern const char kVcsRevision[];
extern const char kVcsTime[];
extern const char kVcsModified[];

}  // namespace ferni::build_data
