#include "ferni/instance_id.h"

#include "ferni/dirs.h"
#include "lib/base/files.h"

namespace ferni {

namespace {

// Far more than any text form of a UUID: a bigger file is not ours.
constexpr size_t kMaxInstanceFileBytes = 4096;

}  // namespace

InstanceIDResult InstanceID() {
  const std::string dir = AppDataDir();
  const std::string path = lib::PathJoin(dir, "instance.uuid");
  lib::Result<std::string> content = lib::ReadFile(path, kMaxInstanceFileBytes);
  if (!content) {
    if (!lib::Is(content.error(), lib::ErrNotExist())) return {lib::UUID{}, content.error()};
    lib::Result<lib::UUID> fresh = lib::UUID::NewRandom();
    if (!fresh) return {lib::UUID{}, fresh.error()};
    if (lib::Error err = lib::MkdirAll(dir, 0700)) return {*fresh, err};
    return {*fresh, lib::WriteFileAtomic(path, fresh->String(), 0600)};
  }
  lib::Result<lib::UUID> parsed = lib::UUID::Parse(*content);
  if (!parsed) return {lib::UUID{}, parsed.error()};
  return {*parsed, {}};
}

}  // namespace ferni
