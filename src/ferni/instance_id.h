// The persistent instance ID: one random UUID per data directory, made on
// first use and read back afterwards.
#pragma once

#include "lib/base/error.h"
#include "lib/base/uuid.h"

namespace ferni {

struct InstanceIDResult {
  lib::UUID id;  // set on success, and also when only storing a new ID failed
  lib::Error err;
};

// Reads "instance.uuid" in AppDataDir(). When the file does not exist, makes
// a random UUID and stores it there in canonical form (the directory with
// mode 0700, the file with mode 0600).
InstanceIDResult InstanceID();

}  // namespace ferni
