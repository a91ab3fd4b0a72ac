/*
 * Checks which http.error names get an answer for handler errors with and without a cause and for
 * plain errors, and that a second error set on the same replacer replaces the first.
 */
#include "modules/fernihttp/error_placeholders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ferni/replacer.h"
#include "modules/fernihttp/handler_error.h"

namespace ferni::fernihttp {
namespace {

// The marker tells a name nobody answers from one answered with empty text.
std::string text(const Replacer& repl, std::string_view name) { return repl.GetString(name).value_or("<unknown>"); }

TEST(ErrorPlaceholders, AHandlerErrorAnswersEveryName) {
  Replacer repl(kEmptyReplacer);
  // The error has to be made in this test body, because the trace pattern below expects this
  // test's name and file.
  const lib::Error err = Error(404, lib::Error("no such page"));
  SetErrorPlaceholders(repl, err);
  const HandlerError* he = OwnHandlerError(err);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(text(repl, "http.error.status_code"), "404");
  EXPECT_EQ(text(repl, "http.error.status_text"), "Not Found");
  EXPECT_EQ(text(repl, "http.error.id"), he->id);
  EXPECT_EQ(he->id.size(), 9u);
  EXPECT_THAT(text(repl, "http.error.trace"),
              testing::MatchesRegex(".*AHandlerErrorAnswersEveryName.* \\(error_placeholders_test.cc:[0-9]+\\)"));
  EXPECT_EQ(text(repl, "http.error.message"), "no such page");
  // The bare name gives the full text with id and trace, whereas ".message" gives the cause alone.
  EXPECT_EQ(text(repl, "http.error"), err.message());
  EXPECT_EQ(err.message(), "{id=" + he->id + "} " + he->Trace() + ": HTTP 404: no such page");
  EXPECT_EQ(text(repl, "http.error.other"), "<unknown>");
  EXPECT_EQ(text(repl, "http.errors"), "<unknown>");
}

TEST(ErrorPlaceholders, OtherErrorsAnswerOnlyThemselvesAndALaterErrorReplaces) {
  Replacer repl(kEmptyReplacer);
  SetErrorPlaceholders(repl, lib::Error("plain"));
  EXPECT_EQ(text(repl, "http.error"), "plain");
  EXPECT_EQ(text(repl, "http.error.status_code"), "<unknown>");

  // Without a cause the message is the status text.
  SetErrorPlaceholders(repl, StatusError(503));
  EXPECT_EQ(text(repl, "http.error.status_code"), "503");
  EXPECT_EQ(text(repl, "http.error.message"), "Service Unavailable");
  // A StatusError has no id or trace, but the names are still known, so the answer is empty and
  // not "<unknown>".
  EXPECT_EQ(text(repl, "http.error.id"), "");
  EXPECT_EQ(text(repl, "http.error.trace"), "");
}

}  // namespace
}  // namespace ferni::fernihttp
