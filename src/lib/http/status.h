// Status codes and their reason phrases.
#pragma once

#include <string_view>

namespace ferni::lib::http {

// Plain ints, so they compare directly with a response's status, and the functions below also take
// codes that have no constant here.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusEarlyHints = 103;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
// Answers a range request that can be met; 416 is the answer when no requested range overlaps the
// content.
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
// Unlike with 301, a client must repeat the request with its method unchanged.
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusLengthRequired = 411;
// A failed If-Match or If-Unmodified-Since ends here, whereas a GET whose cached copy is still
// good gets 304.
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusURITooLong = 414;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusExpectationFailed = 417;
// Tells the client that this server cannot answer for the requested host on this connection, so it
// may retry on another.
inline constexpr int kStatusMisdirectedRequest = 421;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The standard reason phrase ("Not Found"), "" for a code without one.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
inline bool StatusAllowsBody(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

}  // namespace ferni::lib::http
