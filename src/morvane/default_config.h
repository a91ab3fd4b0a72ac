// The certificate library's process-wide defaults that configurations made
// without settings of their own fall back to. The configuration lifecycle
// points the default storage at each configuration's storage as it loads.
#pragma once

#include <memory>
#include <string>

namespace ferni::morvane {

class Storage;

void SetDefaultStorage(std::shared_ptr<Storage> storage);
std::shared_ptr<Storage> DefaultStorage();

// The text that the ACME client puts before " Morvane" in the user-agent of
// its requests; empty until the program sets it at start.
void SetUserAgent(std::string user_agent);
std::string UserAgent();

// Whether ACME issuers made from the defaults take the certificate
// authority's terms of service as accepted, so that no one is asked.
void SetDefaultACMEAgreed(bool agreed);
bool DefaultACMEAgreed();

}  // namespace ferni::morvane
