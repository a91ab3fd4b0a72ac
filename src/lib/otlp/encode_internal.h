// Encoding helpers that the OTLP messages of every signal share.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/otlp/metrics_data.h"
#include "lib/otlp/protobuf.h"

namespace ferni::lib::otlp::internal {

// One opentelemetry.proto.common.v1.KeyValue as field number field.
void writeKeyValue(ProtoWriter& w, uint32_t field, const KeyValue& kv);
// Each attribute as a repeated KeyValue field.
void writeAttributes(ProtoWriter& w, uint32_t field, const std::vector<KeyValue>& attrs);

}  // namespace ferni::lib::otlp::internal
