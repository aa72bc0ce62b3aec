// NodePool: recycles the fixed-size nodes of the container templates.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

// Tasks and messages cross threads as list nodes: made on one thread, freed on another. The
// general allocator is slow at exactly that (the freeing thread contends for the making thread's
// arena), so nodes are recycled: each thread keeps a small cache, and full chains of kChain nodes
// move between threads through a shared stack, one lock operation per kChain nodes.
//
// Sanitizer builds use plain new and delete, so a use after free of a node is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define VESSIK_PLAIN_NODES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESSIK_PLAIN_NODES 1
#endif
#endif

template <size_t Size>
class NodePool {
 public:
  static void* allocate() {
#ifdef VESSIK_PLAIN_NODES
    return ::operator new(Size);
#else
    Cache& cache = localCache();
    if (!cache.alive) return ::operator new(Size);
    if (cache.head == nullptr) cache.refill();
    if (cache.head == nullptr) return ::operator new(Size);
    FreeNode* node = cache.head;
    cache.head = node->next;
    --cache.count;
    return node;
#endif
  }

  static void release(void* memory) {
#ifdef VESSIK_PLAIN_NODES
    ::operator delete(memory);
#else
    Cache& cache = localCache();
    if (!cache.alive) return ::operator delete(memory);
    FreeNode* node = static_cast<FreeNode*>(memory);
    node->next = cache.head;
    cache.head = node;
    if (++cache.count >= 2 * kChain) cache.giveBackChain();
#endif
  }

 private:
  static_assert(Size >= sizeof(void*), "a node must hold a link when free");
  static constexpr int kChain = 64;
  static constexpr size_t kMaxSharedChains = 1024;  // beyond this, free memory goes back to malloc

  struct FreeNode {
    FreeNode* next;
  };

  // Never destroyed: threads may hand nodes back while the process exits.
  struct Shared {
    std::mutex mutex;
    std::vector<FreeNode*> chains;  // each a chain of exactly kChain nodes
  };
  static Shared& shared() {
    static Shared* instance = new Shared;
    return *instance;
  }

  struct Cache {
    FreeNode* head = nullptr;
    int count = 0;
    // Cleared when the thread's cache is gone; nodes freed later by static destructors on this
    // thread take the plain path.
    bool alive = true;

    void refill() {
      Shared& s = shared();
      std::lock_guard<std::mutex> guard(s.mutex);
      if (s.chains.empty()) return;
      head = s.chains.back();
      s.chains.pop_back();
      count = kChain;
    }

    // Cuts kChain nodes off the front and hands them to the other threads.
    void giveBackChain() {
      FreeNode* chain = head;
      FreeNode* last = head;
      for (int i = 1; i < kChain; ++i) last = last->next;
      head = last->next;
      last->next = nullptr;
      count -= kChain;
      Shared& s = shared();
      {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.chains.size() < kMaxSharedChains) {
          s.chains.push_back(chain);
          return;
        }
      }
      freeChain(chain);
    }

    ~Cache() {
      while (count >= kChain) giveBackChain();
      freeChain(head);
      head = nullptr;
      count = 0;
      alive = false;
    }

    static void freeChain(FreeNode* node) {
      while (node != nullptr) {
        FreeNode* next = node->next;
        ::operator delete(node);
        node = next;
      }
    }
  };

  static Cache& localCache() {
    thread_local Cache cache;
    return cache;
  }
};
