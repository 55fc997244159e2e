#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

// Writes every byte straight to the descriptor (no stdio buffering), retrying
// on interrupts and short writes. Returns false with errno set on failure.
bool writeAll(int fd, const char* data, std::size_t size);

// A growable byte buffer on malloc/realloc. For large documents glibc grows an
// mmapped block with mremap, so growing does not briefly hold two copies the
// way std::string's allocate-copy-free growth does.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { std::free(data_); }

  void append(const char* bytes, std::size_t count) {
    if (count == 0) return;  // bytes may be null then, which memcpy does not allow
    if (count > capacity_ - size_) grow(count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  void clear() { size_ = 0; }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(std::size_t extra) {
    std::size_t wanted = capacity_ + capacity_ / 2;
    if (wanted < size_ + extra) wanted = size_ + extra;
    if (wanted < 4096) wanted = 4096;
    void* moved = std::realloc(data_, wanted);
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    capacity_ = wanted;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
