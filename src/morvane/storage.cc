/*
 * Names a storage after its dynamic type, since typeid on a polymorphic object sees the derived
 * class.
 */
#include "morvane/storage.h"

#include <typeinfo>

#include "lib/base/format.h"

namespace ferni::morvane {

std::string Storage::String() const { return lib::DemangledTypeName(typeid(*this)); }

}  // namespace ferni::morvane
