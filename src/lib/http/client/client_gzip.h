// Transparent gzip decoding of responses the transport asked to be
// compressed.
#pragma once

#include "lib/http/body.h"
#include "lib/http/client/client_response.h"

namespace ferni::lib::http {

// A body that inflates the gzip stream (one or more members) of `compressed`.
BodyPtr GzipDecodingBody(BodyPtr compressed);

// When resp says "Content-Encoding: gzip": its body is decoded on the way,
// Content-Encoding and Content-Length go from the header, the length
// becomes unknown and `uncompressed` is set.
void DecodeGzipResponse(Response& resp);

}  // namespace ferni::lib::http
