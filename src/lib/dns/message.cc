/*
 * Translates between DNS wire bytes and plain structs, with ldns doing the encoding and decoding.
 * A name passes Fqdn, goes into BuildQuery, and the reply comes back through ParseMessage, which
 * copies what it needs and frees the ldns packet, so a Message owns all its data. AnswersQuery
 * then ties the parsed reply to the query by ID, type and name. Parsed names all take the form
 * nameText gives them, lower case with a final dot, and that is what makes them comparable with
 * Fqdn's result. The functions keep no state between calls.
 */
#include "lib/dns/message.h"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

#include "lib/base/format.h"

namespace ferni::lib::dns {

namespace {

// Packets come from ldns and must go back through its own free function, which also releases the
// records inside.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Tests ASCII ranges, so the locale has no influence. A dot is not plain: inside a label it is
// written \046 and cannot pass for a label separator.
bool plainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The presentation form of a wire-format name (uncompressed labels, as ldns
// keeps them), lower-cased; valid tells whether every byte was a plain one.
std::string nameText(const ldns_rdf* rdf, bool* valid) {
  *valid = true;
  std::string out;
  // The empty string is returned only here; the root name gives "." instead. fillRecord relies on
  // this to tell a field that is no name from a name with odd bytes.
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) {
    *valid = false;
    return out;
  }
  const uint8_t* d = ldns_rdf_data(rdf);
  const size_t n = ldns_rdf_size(rdf);
  size_t i = 0;
  while (i < n) {
    const size_t len = d[i++];
    if (len == 0) break;
    // A label may have at most 63 bytes and must end within the data. Otherwise the labels read so
    // far are kept and the name is marked invalid.
    if (len > 63 || i + len > n) {
      *valid = false;
      break;
    }
    for (size_t j = 0; j < len; ++j) {
      const unsigned char c = d[i + j];
      if (plainByte(c)) {
        out += lower(static_cast<char>(c));
      } else {
        *valid = false;
        // The byte is unsigned, so it prints as 0 to 255: a space becomes \032.
        out += Sprintf("\\%03d", static_cast<int>(c));
      }
    }
    out += '.';
    i += len;
  }
  if (out.empty()) out = ".";
  return out;
}

// Converts from network byte order. A missing field or one of another size reads as 0 and does not
// reject the record.
uint16_t int16At(const ldns_rr* rr, size_t i) {
  const ldns_rdf* f = ldns_rr_rdf(rr, i);
  return f != nullptr && ldns_rdf_size(f) == 2 ? ldns_rdf2native_int16(f) : 0;
}

// Fills the typed fields of r from rr; false when the record is malformed.
bool fillRecord(const ldns_rr* rr, Record& r) {
  switch (r.type) {
    case kTypeA:
    case kTypeAAAA: {
      const ldns_rdf* f = ldns_rr_rdf(rr, 0);
      const size_t want = r.type == kTypeA ? 4 : 16;
      // The size is checked before the copy, which reads exactly want bytes.
      if (f == nullptr || ldns_rr_rd_count(rr) != 1 || ldns_rdf_size(f) != want) return false;
      r.ip.assign(ldns_rdf_data(f), ldns_rdf_data(f) + want);
      return true;
    }
    case kTypeCNAME:
      if (ldns_rr_rd_count(rr) != 1) return false;
      r.target = nameText(ldns_rr_rdf(rr, 0), &r.target_valid);
      // Odd bytes in the target only clear target_valid and the record stays, so that LookupSRV
      // can count it as dropped.
      return !r.target.empty();
    case kTypeSRV:
      if (ldns_rr_rd_count(rr) != 4) return false;
      r.priority = int16At(rr, 0);
      r.weight = int16At(rr, 1);
      r.port = int16At(rr, 2);
      r.target = nameText(ldns_rr_rdf(rr, 3), &r.target_valid);
      return !r.target.empty();
    default:
      return false;
  }
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string TypeName(uint16_t type) {
  switch (type) {
    case kTypeA: return "A";
    case kTypeCNAME: return "CNAME";
    case kTypeAAAA: return "AAAA";
    case kTypeSRV: return "SRV";
    default: return Sprintf("TYPE%d", type);
  }
}

std::string RcodeName(int rcode) {
  switch (rcode) {
    case kRcodeSuccess: return "NOERROR";
    case kRcodeFormatError: return "FORMERR";
    case kRcodeServerFailure: return "SERVFAIL";
    case kRcodeNameError: return "NXDOMAIN";
    case kRcodeNotImplemented: return "NOTIMP";
    case kRcodeRefused: return "REFUSED";
    default: return Sprintf("RCODE%d", rcode);
  }
}

Result<std::string> Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out == ".") return Errorf("invalid domain name %q", std::string(name));
  if (out.back() != '.') out += '.';
  // Measured with the final dot in place, hence 254 for a name of 253 bytes.
  if (out.size() > 254) return Errorf("invalid domain name %q: too long", std::string(name));
  size_t label = 0;
  for (char c : out) {
    if (c == '.') {
      // An empty label catches ".a" and "a..b". The final dot is always there, so the last label
      // is checked here as well. Letter case is left as given.
      if (label == 0 || label > 63) return Errorf("invalid domain name %q", std::string(name));
      label = 0;
    } else if (plainByte(static_cast<unsigned char>(c))) {
      ++label;
    } else {
      return Errorf("invalid domain name %q", std::string(name));
    }
  }
  return out;
}

Result<std::string> BuildQuery(std::string_view fqdn, uint16_t type, uint16_t id, uint16_t udp_size) {
  const std::string text(fqdn);
  ldns_rdf* qname = ldns_dname_new_frm_str(text.c_str());
  if (qname == nullptr) return Errorf("invalid domain name %q", text);
  // The packet takes over qname and frees it with the rest, so it is not freed here.
  PktPtr pkt(ldns_pkt_query_new(qname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Error("building DNS query: out of memory");
  ldns_pkt_set_id(pkt.get(), id);
  if (udp_size > 0) ldns_pkt_set_edns_udp_size(pkt.get(), udp_size);
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) return Errorf("building DNS query: %s", ldns_get_errorstr_by_id(st));
  // Copied by size, since the message contains zero bytes; the buffer is ldns's malloc'ed one and
  // is freed by hand.
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

Result<Message> ParseMessage(std::span<const char> wire) {
  ldns_pkt* raw = nullptr;
  const ldns_status st = ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (st != LDNS_STATUS_OK) return Errorf("malformed DNS message: %s", ldns_get_errorstr_by_id(st));
  PktPtr pkt(raw);
  Message m;
  m.id = ldns_pkt_id(pkt.get());
  m.response = ldns_pkt_qr(pkt.get());
  m.truncated = ldns_pkt_tc(pkt.get());
  m.opcode = static_cast<int>(ldns_pkt_get_opcode(pkt.get()));
  m.rcode = static_cast<int>(ldns_pkt_get_rcode(pkt.get()));
  if (const ldns_rr_list* q = ldns_pkt_question(pkt.get())) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(q); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(q, i);
      bool valid = true;
      // valid is ignored for questions: an odd byte shows up as an escape, which cannot equal a
      // name that passed Fqdn.
      m.questions.push_back(Question{nameText(ldns_rr_owner(rr), &valid), static_cast<uint16_t>(ldns_rr_get_type(rr)),
                                     static_cast<uint16_t>(ldns_rr_get_class(rr))});
    }
  }
  if (const ldns_rr_list* a = ldns_pkt_answer(pkt.get())) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(a); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(a, i);
      Record r;
      r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
      r.cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
      r.ttl = ldns_rr_ttl(rr);
      bool valid = true;
      r.name = nameText(ldns_rr_owner(rr), &valid);
      // Records of another class, another type or a bad shape are skipped without failing the
      // message. fillRecord goes by r.type, so that must be set first.
      if (r.cls != kClassIN || !fillRecord(rr, r)) continue;
      m.answers.push_back(std::move(r));
    }
  }
  return m;
}

bool AnswersQuery(const Message& m, uint16_t id, std::string_view fqdn, uint16_t type) {
  // The count check also guards the access to questions[0] below. Opcode 0 is the standard query.
  if (!m.response || m.id != id || m.opcode != 0 || m.questions.size() != 1) return false;
  const Question& q = m.questions[0];
  return q.type == type && q.cls == kClassIN && sameName(q.name, fqdn);
}

}  // namespace ferni::lib::dns
