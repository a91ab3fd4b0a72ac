// Mapping between HTTP/3 field sections and the server's Request and
// response Header (internal), kept apart from the transport so that it can
// be checked on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/http/header.h"
#include "lib/http/request.h"

namespace ferni::lib::http::h3 {

// What each field of a head costs beyond its name and value (as QPACK
// counts field section sizes).
inline constexpr std::size_t kFieldOverhead = 32;

// Collects a request head field by field. Once a limit is passed the rest
// is dropped and the request is refused with 431.
class RequestHead {
 public:
  RequestHead(std::size_t max_bytes, std::size_t max_fields) : max_bytes_(max_bytes), max_fields_(max_fields) {}

  void OnField(std::string_view name, std::string_view value);
  // Fills req (method, target, host, header); returns the status to refuse
  // the request with, 0 to serve it.
  int Finish(Request& req);

 private:
  std::size_t max_bytes_, max_fields_;
  std::size_t bytes_ = 0, fields_ = 0;
  int refuse_ = 0;
  bool regular_seen_ = false;
  std::string method_, scheme_, path_, authority_, protocol_, cookie_;
  Header header_;
};

// The fields of a response head or trailer section as they go on the
// wire: names in lower case, without connection-specific fields, trailer
// announcements ("Trailer:" names) or invalid fields.
void AppendFields(const Header& h, std::vector<std::pair<std::string, std::string>>& out, bool drop_length);

// The trailer fields a response announced: values of names listed in
// "Trailer" and of "Trailer:<name>" fields.
void CollectTrailers(const Header& h, std::vector<std::pair<std::string, std::string>>& out);

// The Alt-Svc value advertising HTTP/3 on the given UDP ports.
std::string AltSvcValue(const std::vector<int>& ports);

// Connection IDs of one endpoint and the connections they lead to. A
// connection is found by any ID it issued or by the ID the client first
// chose, until that ID is removed.
template <class Conn>
class CidTable {
 public:
  bool Add(std::string_view cid, Conn* c) { return map_.emplace(std::string(cid), c).second; }
  void Remove(std::string_view cid) { map_.erase(std::string(cid)); }
  Conn* Find(std::string_view cid) const {
    auto it = map_.find(std::string(cid));
    return it == map_.end() ? nullptr : it->second;
  }
  // Removes every ID that leads to c.
  void RemoveConn(const Conn* c) { std::erase_if(map_, [c](const auto& e) { return e.second == c; }); }
  std::size_t Size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Conn*> map_;
};

}  // namespace ferni::lib::http::h3
