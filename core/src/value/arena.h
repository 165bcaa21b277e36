#pragma once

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

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Block& b : blocks_) {
      TAMARIND_UNPOISON(b.base, b.size);
      ::operator delete(b.base);
    }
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
    for (const Block& b : blocks_) {
      if (c >= b.base && c < b.base + b.size) return true;
    }
    return false;
  }

  // Keeps the first block for the next call; larger runs give their memory back.
  void reset() {
    while (blocks_.size() > 1) {
      TAMARIND_UNPOISON(blocks_.back().base, blocks_.back().size);
      ::operator delete(blocks_.back().base);
      blocks_.pop_back();
    }
    if (!blocks_.empty()) {
      next_ = blocks_[0].base;
      end_ = next_ + blocks_[0].size;
      // Under the sanitizers a value read after its call ended is reported, not reused.
      TAMARIND_POISON(next_, blocks_[0].size);
    }
  }

 private:
  struct Block {
    char* base;
    size_t size;
  };

  void grow(size_t bytes) {
    size_t size = bytes > kBlock ? bytes : kBlock;
    char* base = static_cast<char*>(::operator new(size));
    TAMARIND_POISON(base, size);
    blocks_.push_back(Block{base, size});
    next_ = base;
    end_ = base + size;
  }

  std::vector<Block> blocks_;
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
