/*
 * Pins down how errors behave as values: what counts as success, which wrappers keep a cause
 * reachable, and when text is produced. Much of it looks through Errorf layers with Is and As,
 * since callers classify errors that way. The last test covers Result, which holds either a value
 * or a failure.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/format.h"

namespace ferni::lib {
namespace {

// Leaves Is at its default, so errors carrying it match by identity alone, while As finds them by
// type.
struct StatusPayload final : ErrorPayload {
  int status = 0;
  explicit StatusPayload(int s) : status(s) {}
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_FALSE(Is(e, ErrNotExist()));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, WrapKeepsCauseThroughLayers) {
  Error base = Error::WithPayload("teapot", StatusPayload(418));
  Error mid = Errorf("provision %s: %w", "http.handlers.x", base);
  Error top = Errorf("loading module '%s': %v", "x", mid);  // %v does not keep the cause
  Error wrapped_top = Errorf("route %d: %w", 3, mid);

  EXPECT_EQ(mid.message(), "provision http.handlers.x: teapot");
  EXPECT_EQ(wrapped_top.message(), "route 3: provision http.handlers.x: teapot");
  EXPECT_TRUE(Is(wrapped_top, base));
  // The text of base is still inside top's message, but with no cause stored neither Is nor As can
  // reach it.
  EXPECT_FALSE(Is(top, base));
  ASSERT_NE(As<StatusPayload>(wrapped_top), nullptr);
  EXPECT_EQ(As<StatusPayload>(wrapped_top)->status, 418);
  EXPECT_EQ(As<StatusPayload>(top), nullptr);
  EXPECT_EQ(wrapped_top.Unwrap().message(), mid.message());
}

TEST(Error, SentinelsAreComparedByIdentityNotText) {
  // Same text as the sentinel but a node of its own.
  Error look_alike("file does not exist");
  EXPECT_FALSE(Is(look_alike, ErrNotExist()));
  EXPECT_TRUE(Is(Errorf("open x: %w", ErrNotExist()), ErrNotExist()));
  // A lasting error behaves as any other: failed, its text, its identity in
  // copies and in the chains that wrap it.
  const Error lasting = Error::Lasting("gone for good");
  const Error copy = lasting;
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy.message(), "gone for good");
  EXPECT_TRUE(copy.sameAs(lasting));
  EXPECT_TRUE(Is(Error::Wrap("outer", copy), lasting));
  EXPECT_FALSE(Is(Error("gone for good"), lasting));
}

TEST(Error, SysErrorsMatchSentinels) {
  Error e = SysError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist()));
  EXPECT_TRUE(Is(Errorf("reading config: %w", e), ErrNotExist()));
  EXPECT_FALSE(Is(e, ErrPermission()));
  EXPECT_TRUE(Is(SysError("mkdir", "/x", EACCES), ErrPermission()));
  EXPECT_TRUE(Is(SysError("mkdir", "/x", EEXIST), ErrExist()));
  // An empty path leaves out the space and the path, so the colon follows the operation directly.
  EXPECT_EQ(SysError("listen", "", EADDRINUSE).message(), "listen: address already in use");
}

// Counts how often its text was put together.
struct CountingPayload final : ErrorPayload {
  // The counter lives outside the payload because the payload is moved into the error and Describe
  // is const; it is atomic because the readers below run on several threads.
  std::atomic<int>* describes;
  explicit CountingPayload(std::atomic<int>* n) : describes(n) {}
  std::string Describe() const override {
    describes->fetch_add(1);
    return "slow text";
  }
};

TEST(Error, DescribedTextIsMadeOnceWhenFirstRead) {
  std::atomic<int> describes{0};
  Error e = Error::Described(CountingPayload(&describes), ErrEOF());
  Error copy = e;
  EXPECT_EQ(describes.load(), 0);  // classified without its text
  // Matches through the stored cause by identity, so no text is needed.
  EXPECT_TRUE(Is(e, ErrEOF()));
  EXPECT_NE(e.payload<CountingPayload>(), nullptr);
  EXPECT_EQ(describes.load(), 0);

  // Readers on several threads at once all see the one text.
  std::vector<std::thread> readers;
  // Sized up front: each thread writes only its own element, so the vector needs no lock.
  std::vector<std::string> seen(8);
  // Even readers use e and odd ones use copy. Both point at one node, so they compete for the same
  // single Describe call.
  for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = (i % 2 ? copy : e).message(); });
  for (std::thread& t : readers) t.join();
  for (const std::string& text : seen) EXPECT_EQ(text, "slow text");
  EXPECT_EQ(Errorf("wrapped: %w", e).message(), "wrapped: slow text");
  // Still one after eight readers and one wrapping: Errorf used the text already made.
  EXPECT_EQ(describes.load(), 1);
}

TEST(Error, JoinSeesEveryError) {
  Error a("first");
  Error b = Error::WithPayload("second", StatusPayload(500));
  // The empty error in the middle leaves no blank line in the message.
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(Is(j, a));
  // The first joined error has no such payload, so As goes on to the second.
  EXPECT_EQ(As<StatusPayload>(j)->status, 500);
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());

  // several %w: all causes stay testable
  Error both = Errorf("%w and %w", a, b);
  EXPECT_EQ(both.message(), "first and second");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

TEST(Error, CleanupErrorIsAppended) {
  Error first("provision x: bad");
  Error cleanup("closing file: busy");
  Error both = WithCleanupError(first, "cleaning up", cleanup);
  EXPECT_EQ(both.message(), "provision x: bad; additionally, cleaning up: closing file: busy");
  EXPECT_TRUE(Is(both, first));
  // With nothing to add, the first error comes back itself, not a wrapper.
  EXPECT_TRUE(WithCleanupError(first, "x", Error()).sameAs(first));
  // Without a first error the clean-up failure is reported on its own, with its context in front.
  EXPECT_EQ(WithCleanupError(Error(), "cleaning up", cleanup).message(), "cleaning up: closing file: busy");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error("nope");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // The fallback is returned only because bad holds no value.
  EXPECT_EQ(bad.valueOr(7), 7);

  // an empty error never yields a value-less success
  Result<int> broken = Error();
  // The constructor puts an internal error in place of the empty one, so code that tests the
  // result never dereferences a missing value.
  EXPECT_FALSE(broken);
  EXPECT_FALSE(broken.error().ok());

  // A string literal is neither the value type nor an Error, so the converting constructor builds
  // the string in place.
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
  // Dereferencing an rvalue Result moves the string out instead of copying it.
  std::string moved = *std::move(s);
  EXPECT_EQ(moved, "text");
}

}  // namespace
}  // namespace ferni::lib
