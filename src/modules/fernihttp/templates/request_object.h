// The request as templates read it: .Req.Method, .Req.URL.Path,
// .Req.URL.Query.Get "q", .Req.Header.Get "Accept", .Req.Cookie "id", ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/template/value.h"

namespace ferni::fernihttp::templates {

// A request; either borrowed (it must outlive the execution) or owned.
lib::tmpl::Value RequestValue(const lib::http::Request* r);
lib::tmpl::Value RequestValue(std::shared_ptr<const lib::http::Request> r);

// A header map for reading: Get, Values, Has.
lib::tmpl::Value HeaderValue(const lib::http::Header* h);

// The cookies of the request's "Cookie" fields, in order, as name and value
// (quotes around a value removed); malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> requestCookies(const lib::http::Header& h);

// Argument checks shared by the template objects and functions.
lib::Error wantArgs(std::string_view fn, lib::tmpl::Args args, size_t n);
lib::Result<std::string> stringArg(std::string_view fn, lib::tmpl::Args args, size_t i);

}  // namespace ferni::fernihttp::templates
