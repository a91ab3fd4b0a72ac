// Requests and decoding for the matcher tests.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "lib/http/request.h"
#include "lib/json/record.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

// A request as the server would parse it (origin-form target, Host), with
// request state so that placeholders and captures work.
struct TestRequest {
  explicit TestRequest(std::string_view target,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {},
                       std::string host = "example.com")
      : r(make(target, fields, std::move(host))), st(r) {}

  static lib::http::Request make(std::string_view target,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                                 std::string host) {
    lib::http::Request r;
    if (lib::Error err = lib::http::ParseRequestURIInto(target, r.url)) throw std::runtime_error(err.message());
    r.request_uri = target;
    r.host = std::move(host);
    r.header = lib::http::Header(fields);
    return r;
  }

  lib::http::Request r;
  RequestStateHandle st;
};

template <class M>
M decoded(std::string_view json) {
  M m;
  if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
  return m;
}

}  // namespace ferni::fernihttp::matchers
