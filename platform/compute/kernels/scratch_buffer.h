// Scratch memory of one dispatch, reused from one dispatch to the next on the thread that
// runs them: a stream of small kernels then neither allocates nor faults pages in, and a
// kernel that writes every float it reads pays for no zeroing either. Internal to the compute
// layer.
#pragma once

#include <cstddef>
#include <memory>

namespace platform::compute::kernels {

class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ~ScratchBuffer();  // the storage goes back to the thread for its next dispatch
  ScratchBuffer(ScratchBuffer&& other) noexcept;
  ScratchBuffer& operator=(ScratchBuffer&& other) noexcept;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // `count` floats, the first ones kept; those past the old size hold anything (NaN in
  // sanitizer builds, so that a read before its write shows in the tests).
  void resize(size_t count);
  // `count` floats, all `value`.
  void assign(size_t count, float value);

  float* data() { return storage_.get(); }
  const float* data() const { return storage_.get(); }
  size_t size() const { return size_; }
  float& operator[](size_t i) { return storage_[i]; }
  const float& operator[](size_t i) const { return storage_[i]; }

 private:
  void reserve(size_t count);

  std::unique_ptr<float[]> storage_;
  size_t capacity_ = 0, size_ = 0;
};

}  // namespace platform::compute::kernels
