/*
 * Checks the expression that statusCodesExpression builds from status arguments and the messages
 * for arguments it refuses. One loop runs a table of inputs, and the wanted string stands for
 * either outcome, so a case does not say which of the two it expects.
 */
#include "ferniconfig/httpfernifile/builtin_directives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferni::ferniconfig::httpfernifile {
namespace {

TEST(StatusCodesExpression, ClassesThenExactCodes) {
  struct Case {
    std::vector<std::string> codes;
    std::string want;  // the expression, or the error
  };
  // The mixed case shows classes moving ahead of exact codes given before them. The pair 404, 40
  // shows that a bad argument discards the good one before it.
  const Case cases[] = {
      {{}, ""},
      {{"404", "5xx", "410"},
       "{http.error.status_code} >= 500 && {http.error.status_code} <= 599 || {http.error.status_code} in [404, 410]"},
      {{"4xx", "5xx"},
       "{http.error.status_code} >= 400 && {http.error.status_code} <= 499 || {http.error.status_code} >= 500 && "
       "{http.error.status_code} <= 599"},
      {{"404"}, "{http.error.status_code} in [404]"},
      {{"-12"}, "{http.error.status_code} in [-12]"},
      {{"4x4"}, "bad status value '4x4': strconv.ParseInt: parsing \"4x4\": invalid syntax"},
      {{"5XX"}, "bad status value '5XX': strconv.ParseInt: parsing \"5XX\": invalid syntax"},
      {{"axx"}, "bad status value 'a': strconv.ParseInt: parsing \"a\": invalid syntax"},
      {{"404", "40"}, "bad status value '40'"},
      {{"5000"}, "bad status value '5000'"},
  };
  for (const Case& c : cases) {
    lib::Result<std::string> got = statusCodesExpression(c.codes);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
