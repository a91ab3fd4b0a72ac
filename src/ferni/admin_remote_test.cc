/*
 * Checks the remote endpoint's path matching, certificate decoding and access decisions without a
 * network or a handshake. The access tests build a RemoteAdmin from generated certificates and
 * place chains directly in a request's TLS state, as if a handshake had verified them. Each
 * decision comes back as an error, which is reduced to a status and message for comparison.
 */
#include "ferni/admin_remote.h"

#include <gtest/gtest.h>

#include "ferni/admin.h"
#include "lib/base/base64.h"
#include "lib/crypto/test_util.h"
#include "lib/http/request.h"
#include "lib/tls/tls_conn.h"

namespace ferni {
namespace {

namespace crypto = lib::crypto;
using crypto::testing::Issued;

// Request paths are cleaned before the comparison: "/config/../id/x" becomes "/id/x" and falls
// under "/id", and "//config//apps" becomes "/config/apps". A shared prefix is not enough:
// "/config/appsx" begins with "/config/apps", but no slash follows it.
TEST(AdminPathAllowed, PermittedPathsCoverThemselvesAndWhatIsBelow) {
  struct Case {
    std::string_view request, permitted;
    bool allowed;
  };
  const Case cases[] = {
      {"/config/apps/", "/config/apps/", true},  {"/config/apps/http", "/config/apps/", true},
      {"/config/apps", "/config/apps/", false},  {"/config/apps", "/config/apps", true},
      {"/config/apps/", "/config/apps", true},   {"/config/apps/http", "/config/apps", true},
      {"/config/appsx", "/config/apps", false},  {"/anything/at/all", "/", true},
      {"/anything/at/all", "", true},            {"/config/../id/x", "/id", true},
      {"//config//apps", "/config/apps", true},  {"/id", "/config", false},
      {"/config", "/config/apps", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(adminPathAllowed(c.request, c.permitted), c.allowed) << c.request << " under " << c.permitted;
}

TEST(DecodeBase64DERCert, DecodesOrPassesTheErrorOn) {
  Issued root = crypto::testing::MakeRoot("root");
  Result<crypto::Certificate> cert = decodeBase64DERCert(lib::kBase64Std.Encode(root.cert.DER()));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_TRUE(cert->Equal(root.cert));

  EXPECT_EQ(decodeBase64DERCert("!!!!").error().message(), "illegal base64 data at input byte 0");
  // This text is valid base64, so the failure comes from the second stage, parsing the bytes as a
  // certificate.
  EXPECT_FALSE(decodeBase64DERCert(lib::kBase64Std.Encode("not a certificate")).ok());
}

// Three entries cover the three forms of permission: a list of paths and methods, no list at all,
// and a list whose paths are empty.
class AccessControl : public ::testing::Test {
 protected:
  AccessControl()
      : solo_(crypto::testing::MakeRoot("solo")),
        ca_(crypto::testing::MakeRoot("client ca")),
        from_ca_(crypto::testing::MakeLeaf(ca_, {"client"})),
        pathless_(crypto::testing::MakeRoot("pathless")),
        stranger_(crypto::testing::MakeRoot("stranger")) {
    auto b64 = [](const Issued& i) { return lib::kBase64Std.Encode(i.cert.DER()); };
    AdminAccess solo;
    // The presented key stands second, so a match has to look past the first key of the entry.
    solo.public_keys = {b64(stranger_for_other_entry_), b64(solo_)};
    solo.permissions = {
        {std::vector<std::string>{"/config/"}, std::vector<std::string>{"GET"}},
        {std::vector<std::string>{"/id/"}, std::nullopt},
        {std::vector<std::string>{"/load"}, std::vector<std::string>{"get"}},
    };
    AdminAccess everything;
    // Lists the authority, not the client certificate it issued; a client matches through any
    // certificate of its verified chain.
    everything.public_keys = {b64(ca_)};
    AdminAccess pathless;
    pathless.public_keys = {b64(pathless_)};
    // An empty path list differs from an absent one: it is present and permits nothing.
    pathless.permissions = {{std::vector<std::string>{}, std::nullopt}};
    remote_.access_control = {solo, everything, pathless};
  }

  // APIError status and message of the decision; 0 for allowed.
  std::pair<int, std::string> Decide(std::string_view method, std::string_view path,
                                     std::vector<std::vector<crypto::Certificate>> chains) {
    lib::http::Request r = *lib::http::NewRequest(method, "https://localhost:2021" + std::string(path));
    auto state = std::make_shared<lib::tls::ConnectionState>();
    state->verified_chains = std::move(chains);
    r.tls = std::move(state);
    Error err = enforceAccessControls(remote_, r);
    if (!err) return {0, ""};
    // An error of another type becomes status -1, which equals none of the expected results and
    // shows its text in the failure.
    const APIError* api = lib::As<APIError>(err);
    if (!api) return {-1, err.message()};
    EXPECT_FALSE(api->err) << "no cause expected";
    return {api->http_status, api->message};
  }

  // Members are initialized in the order of declaration, so ca_ has to stay before from_ca_, which
  // it signs.
  Issued solo_, ca_, from_ca_, pathless_, stranger_;
  // Its initializer runs before the constructor's body, which already encodes this certificate
  // into the first entry.
  Issued stranger_for_other_entry_ = crypto::testing::MakeRoot("listed but never presented");
  RemoteAdmin remote_;
};

TEST_F(AccessControl, DecidesByKeyPathAndMethod) {
  const std::vector<std::vector<crypto::Certificate>> solo{{solo_.cert}};
  const std::pair<int, std::string> allowed{0, ""};
  const std::pair<int, std::string> no_identity{401, "client identity not authorized"};
  const std::pair<int, std::string> bad_method{403, "not authorized to use this method"};
  const std::pair<int, std::string> bad_path{403, "not authorized to access this path"};

  EXPECT_EQ(Decide("GET", "/config/apps", solo), allowed);
  EXPECT_EQ(Decide("DELETE", "/id/x", solo), allowed);
  // "/config/apps" is covered by "/config/", so the refusal is about the method. "/stop" below is
  // covered by none of the entry's paths, so that refusal is about the path.
  EXPECT_EQ(Decide("POST", "/config/apps", solo), bad_method);
  EXPECT_EQ(Decide("GET", "/load", solo), bad_method);  // methods compare exactly
  EXPECT_EQ(Decide("GET", "/stop", solo), bad_path);
  EXPECT_EQ(Decide("GET", "/", {{pathless_.cert}}), bad_path);  // "paths": [] permits no path

  // An entry without permissions allows everything, here through the issuer
  // of the presented certificate.
  EXPECT_EQ(Decide("POST", "/stop", {{from_ca_.cert, ca_.cert}}), allowed);

  EXPECT_EQ(Decide("GET", "/config/", {{stranger_.cert}}), no_identity);
  // A TLS state without verified chains counts as no identity, just like an unlisted certificate.
  EXPECT_EQ(Decide("GET", "/config/", {}), no_identity);
}

// The request never gets a TLS state, so the check has to handle a null r.tls and answer 401.
TEST_F(AccessControl, NoTLSStateMeansNoIdentity) {
  lib::http::Request r = *lib::http::NewRequest("GET", "http://localhost:2021/config/");
  Error err = enforceAccessControls(remote_, r);
  const APIError* api = lib::As<APIError>(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->http_status, 401);
}

}  // namespace
}  // namespace ferni
