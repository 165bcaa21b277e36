#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAMARIND_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TAMARIND_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TAMARIND_POISON(p, n) ((void)(p), (void)(n))
#define TAMARIND_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tamarind::value {

// Bump allocation for the containers of one call: every value built while a scope is open
// comes from a few contiguous blocks that the next call reuses while they are still in cache,
// and frees cost nothing. Values must not outlive the scope they were built in.
class Arena {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  // Blocks double up to this size, so a large call spans a few blocks, not hundreds.
  static constexpr size_t kMaxBlock = 4 * 1024 * 1024;
  // What a reset keeps: memory handed back and faulted in again on every call cost large calls
  // a fifth of their time; beyond this a rare huge call gives the rest back.
  static constexpr size_t kRetained = 16 * 1024 * 1024;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Block& b : blocks_) release(b);
  }

  void* allocate(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (bytes > static_cast<size_t>(end_ - next_)) grow(bytes);
    void* p = next_;
    next_ += bytes;
    TAMARIND_UNPOISON(p, bytes);
    return p;
  }

  bool owns(const void* p) const {
    auto* c = static_cast<const char*>(p);
    for (size_t i = 0; i < used_; ++i) {
      const Block& b = blocks_[i];
      if (c >= b.base && c < b.base + b.size) return true;
    }
    return false;
  }

  // Starts over in the first block, keeping the blocks that fit the retained budget.
  void reset() {
    size_t kept = 0;
    size_t n = 0;
    while (n < blocks_.size() && kept + blocks_[n].size <= kRetained) kept += blocks_[n++].size;
    while (blocks_.size() > n) {
      release(blocks_.back());
      blocks_.pop_back();
    }
    // Under the sanitizers a value read after its call ended is reported, not reused.
    for (Block& b : blocks_) TAMARIND_POISON(b.base, b.size);
    used_ = 0;
    next_ = end_ = nullptr;
    if (!blocks_.empty()) enter(0);
  }

 private:
  struct Block {
    char* base;
    size_t size;
  };

  static void release(Block& b) {
    TAMARIND_UNPOISON(b.base, b.size);
    ::operator delete(b.base);
  }

  void enter(size_t i) {
    used_ = i + 1;
    next_ = blocks_[i].base;
    end_ = next_ + blocks_[i].size;
  }

  void grow(size_t bytes) {
    for (size_t i = used_; i < blocks_.size(); ++i) {
      if (blocks_[i].size >= bytes) {
        std::swap(blocks_[used_], blocks_[i]);
        return enter(used_);
      }
    }
    size_t size = used_ == 0 ? kBlock : std::min(blocks_[used_ - 1].size * 2, kMaxBlock);
    size = std::max(size, bytes);
    char* base = static_cast<char*>(::operator new(size));
    TAMARIND_POISON(base, size);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(used_), Block{base, size});
    enter(used_);
  }

  std::vector<Block> blocks_;
  size_t used_ = 0;  // blocks_[0, used_) hold this call's values
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// The arena that this thread's containers allocate from, or null for the heap.
inline thread_local Arena* tl_arena = nullptr;

// Opens an arena of its own for one call; with `enabled` false it closes any open arena until
// it ends, for calls whose values outlive them. Host code can run inside a call and start
// another call on the same thread, any number deep: each enabled scope takes the next arena of
// the thread's stack, so an inner call resets only what it built and an outer call's values
// stay where they are. Scopes on one thread end in the reverse order they began.
class ArenaScope {
 public:
  explicit ArenaScope(bool enabled = true) : prev_(tl_arena) {
    if (!enabled) {
      tl_arena = nullptr;
      return;
    }
    Stack& s = stack();
    if (s.used == s.arenas.size()) s.arenas.push_back(std::make_unique<Arena>());
    own_ = s.arenas[s.used++].get();
    tl_arena = own_;
  }
  ~ArenaScope() {
    if (own_) {
      own_->reset();
      --stack().used;
    }
    tl_arena = prev_;
  }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  struct Stack {
    std::vector<std::unique_ptr<Arena>> arenas;
    size_t used = 0;
  };
  static Stack& stack() {
    static thread_local Stack s;
    return s;
  }
  Arena* prev_;
  Arena* own_ = nullptr;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() = default;
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>&) {}

  T* allocate(size_t n) {
    if (Arena* a = tl_arena) return static_cast<T*>(a->allocate(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (Arena* a = tl_arena; a && a->owns(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>&) const {
    return true;
  }
};

}  // namespace tamarind::value
