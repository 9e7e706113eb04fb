#pragma once
// A read-only, memory-mapped reader of safetensors files: an 8-byte
// little-endian header length, a JSON header naming each tensor's dtype,
// shape and byte range, then the raw little-endian tensor data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zentu::cache::safetensors {

struct TensorInfo {
  std::string dtype;  // e.g. "F32"
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // byte offsets into the data section
  std::size_t end = 0;
};

// A view of one F32 tensor. `data` points into the mapping when it is
// suitably aligned, else into a copy held by the file object.
struct F32Tensor {
  const float* data = nullptr;
  std::vector<std::size_t> shape;
  std::size_t size() const {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
  }
};

class SafeTensors {
 public:
  // Maps the file and checks its header: every tensor's range lies inside
  // the data section and matches its dtype and shape.
  static util::Result<std::shared_ptr<SafeTensors>, std::string> open(const std::string& path);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

  // The named tensor as 32-bit floats; an error when it is missing or of
  // another dtype. Valid while this object lives.
  util::Result<F32Tensor, std::string> f32(const std::string& name) const;

 private:
  SafeTensors() = default;
  const std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  const std::uint8_t* data_ = nullptr;  // start of the data section
  std::map<std::string, TensorInfo> tensors_;
  // Copies of tensors whose data is not aligned for float reads.
  mutable std::vector<std::unique_ptr<float[]>> copies_;
  mutable std::mutex copies_mu_;
};

}  // namespace zentu::cache::safetensors
