// A view of a reader that stops after a limit and counts what passed, for
// writer wrappers that copy a reader in pieces or must know how much of it
// moved when the copy fails. When the source is a file section the view is
// one too, so writers that send files without copying still can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"

namespace ferni::fernihttp {

class CountingReader {
 public:
  // Told the count after every step of a copy through the view.
  class Observer {
   public:
    virtual void Passed(int64_t count) = 0;

   protected:
    ~Observer() = default;
  };

  // limit < 0: no limit. observer may be null.
  CountingReader(lib::http::Reader& src, int64_t limit, Observer* observer = nullptr);
  CountingReader(const CountingReader&) = delete;
  CountingReader& operator=(const CountingReader&) = delete;

  // The reader to hand to the copy.
  lib::http::Reader& reader() {
    return file_ ? static_cast<lib::http::Reader&>(file_view_) : static_cast<lib::http::Reader&>(plain_view_);
  }
  // Bytes that passed so far.
  int64_t count() const { return count_; }

 private:
  class PlainView final : public lib::http::Reader {
   public:
    explicit PlainView(CountingReader& p) : p_(p) {}
    lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override { return p_.read(buf); }

   private:
    CountingReader& p_;
  };

  class FileView final : public lib::http::Reader, public lib::http::FileSection {
   public:
    explicit FileView(CountingReader& p) : p_(p) {}
    lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override { return p_.read(buf); }
    int Fd() const override { return p_.file_->Fd(); }
    int64_t Offset() const override { return p_.file_->Offset(); }
    int64_t Remaining() const override;
    std::span<const char> Memory() const override;
    lib::fs::ContentsHold HoldMemory() const override { return p_.file_->HoldMemory(); }
    void Advance(int64_t n) override {
      p_.file_->Advance(n);
      p_.passed(n);
    }

   private:
    CountingReader& p_;
  };

  lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf);
  void passed(int64_t n) {
    count_ += n;
    if (observer_) observer_->Passed(count_);
  }

  lib::http::Reader& src_;
  lib::http::FileSection* file_;
  int64_t limit_;
  Observer* observer_;
  int64_t count_ = 0;
  PlainView plain_view_{*this};
  FileView file_view_{*this};
};

}  // namespace ferni::fernihttp
