// The tls and pki apps of the document, from the site blocks' TLS settings
// and the TLS global options.
//
// This build has no certificate automation: the apps are built only where
// they stay empty, which is the case for every site without TLS settings
// whose names need no managed certificate beyond what automatic HTTPS of the
// http app would arrange. Input that would give either app content fails
// with an error naming what is not available yet.
#pragma once

#include <vector>

#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"

namespace ferni::ferniconfig::httpfernifile {

// The tls app's JSON; empty when the app has no content.
Result<lib::json::RawJSON> buildTLSApp(const std::vector<sbAddrAssociation>& pairings, const Options& options,
                                       std::vector<Warning>* warnings);
// The pki app's JSON; empty when it has no authorities.
Result<lib::json::RawJSON> buildPKIApp(const std::vector<sbAddrAssociation>& pairings, const Options& options,
                                       std::vector<Warning>* warnings);

// Certificate subjects: names under the internal suffixes and private,
// loopback and link-local addresses; IP addresses; names that can be a
// certificate's subject at all.
bool subjectIsInternal(std::string_view name);
bool subjectIsIP(std::string_view name);
bool subjectQualifiesForCert(std::string_view name);

}  // namespace ferni::ferniconfig::httpfernifile
