// Exactly `length` bytes of an open file from `offset`, as the body of an upload part.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "remote/http_types.h"

namespace tarnwell::remote {

// A file that ends before the range does has shrunk since it was measured: the read fails with
// an error of the ErrSourceChanged kind, like every other change found during an upload.
class FileRangeSource : public BodySource {
 public:
  // The file stays open and outlives the source.
  FileRangeSource(const platform::File& file, int64_t offset, int64_t length)
      : file_(file), start_(offset), offset_(offset), left_(length), length_(length) {}
  base::Result<size_t> Read(char* buffer, size_t size) override;
  int64_t Length() const override { return length_; }
  // Read from the file again; the part's digest, sent with it, still vouches for the bytes.
  bool Rewind() override {
    offset_ = start_;
    left_ = length_;
    return true;
  }

 private:
  const platform::File& file_;
  int64_t start_;
  int64_t offset_;
  int64_t left_;
  int64_t length_;
};

}  // namespace tarnwell::remote
