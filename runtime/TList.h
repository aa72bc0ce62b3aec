// TList: the doubly linked list every collection of the server is built on, with its iterators.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/NodePool.h"
#include "runtime/OVException.h"

// The fixed texts with which the containers report misuse. Callers and logs match them
// character for character, so they live in one place.
namespace container_text {
inline constexpr char kRemoveMissing[] = "TList::remove(): value does not exist";
inline constexpr char kListStep[] = "TList::Step(): No more entries.  Unable to step.";
inline constexpr char kListIterator[] = "TList::iterator(): the interator is null.";
inline constexpr char kIteratorStep[] =
    "TList::Iterator::Step(): No more entries.  Unable to step.";
inline constexpr char kIteratorIterator[] = "TList::Iterator::iterator(): the interator is null.";
inline constexpr char kConstIteratorStep[] =
    "TList::ConstIterator::Step(): No more entries.  Unable to step.";
inline constexpr char kConstIteratorIterator[] =
    "TList::ConstIterator::iterator(): the interator is null.";
inline constexpr char kPopEmpty[] = "pop(): the list is empty.  Nothing to pop.";
inline constexpr char kPeekEmpty[] = "peek(): the list is empty.  Nothing to peek at.";
}  // namespace container_text

// Holds copies of its elements, one node per element; a list of pointers never owns the
// pointees. Not thread-safe: the owner serialises access. Besides the two iterator classes the
// list has one built-in cursor (first/isDone/Step/iterator) for one walk at a time.
template <typename T>
class TList {
 protected:
  struct Node {
    T value;
    Node* next;
    Node* prev;
  };
  using Pool = NodePool<sizeof(Node)>;

 public:
  // A read-write forward walk; any number may walk one list as long as nobody removes the node
  // one of them stands on.
  class Iterator {
   public:
    explicit Iterator(TList& list) : list_(&list), current_(list.head_) {}
    virtual ~Iterator() = default;

    bool isDone() const { return current_ == nullptr; }
    void Step() {
      if (current_ == nullptr) throw OVException(container_text::kIteratorStep);
      current_ = current_->next;
    }
    T& iterator() const {
      if (current_ == nullptr) throw OVException(container_text::kIteratorIterator);
      return current_->value;
    }
    // Drops the current element and moves on to its successor, so a walk that removes must not
    // also Step() for that element.
    void remove() {
      if (current_ == nullptr) throw OVException(container_text::kRemoveMissing);
      Node* next = current_->next;
      list_->erase(current_);
      current_ = next;
    }

   private:
    TList* list_;
    Node* current_;
  };

  class ConstIterator {
   public:
    explicit ConstIterator(const TList& list) : current_(list.head_) {}
    virtual ~ConstIterator() = default;

    bool isDone() const { return current_ == nullptr; }
    void Step() {
      if (current_ == nullptr) throw OVException(container_text::kConstIteratorStep);
      current_ = current_->next;
    }
    const T& iterator() const {
      if (current_ == nullptr) throw OVException(container_text::kConstIteratorIterator);
      return current_->value;
    }

   private:
    const Node* current_;
  };

  TList() = default;
  // Copies the elements in order; the cursor is not copied.
  TList(const TList& other) {
    try {
      for (const Node* node = other.head_; node != nullptr; node = node->next) append(node->value);
    } catch (...) {
      clear();  // no destructor runs for a constructor that throws
      throw;
    }
  }
  // Builds the copy first, so a failed copy leaves this list as it was.
  TList& operator=(const TList& other) {
    if (this != &other) {
      TList copy(other);
      clear();
      splice(copy, *this);
    }
    return *this;
  }
  virtual ~TList() { clear(); }

  void append(const T& value) { insertBefore(nullptr, value); }

  // Removes the first element equal to `value` by T's operator==.
  void remove(const T& value) {
    Node* node = findNode([&value](const T& element) { return element == value; });
    if (node == nullptr) throw OVException(container_text::kRemoveMissing);
    erase(node);
  }

  int count() const { return count_; }

  // The list's own cursor.
  void first() { cursor_ = head_; }
  bool isDone() const { return cursor_ == nullptr; }
  void Step() {
    if (cursor_ == nullptr) throw OVException(container_text::kListStep);
    cursor_ = cursor_->next;
  }
  T& iterator() {
    if (cursor_ == nullptr) throw OVException(container_text::kListIterator);
    return cursor_->value;
  }

 protected:
  // The first node whose element satisfies `matches`, searching from the head; null if none.
  template <typename Predicate>
  Node* findNode(Predicate matches) const {
    for (Node* node = head_; node != nullptr; node = node->next) {
      if (matches(node->value)) return node;
    }
    return nullptr;
  }

  // Links a copy of `value` in front of `position`, or at the tail when `position` is null.
  void insertBefore(Node* position, const T& value) {
    Node* prev = position != nullptr ? position->prev : tail_;
    void* memory = Pool::allocate();
    Node* node;
    try {
      node = new (memory) Node{value, position, prev};
    } catch (...) {
      Pool::release(memory);
      throw;
    }
    (prev != nullptr ? prev->next : head_) = node;
    (position != nullptr ? position->prev : tail_) = node;
    ++count_;
  }

  // Unlinks and destroys `node`. The cursor moves on rather than dangle when it stood there.
  void erase(Node* node) {
    (node->prev != nullptr ? node->prev->next : head_) = node->next;
    (node->next != nullptr ? node->next->prev : tail_) = node->prev;
    if (cursor_ == node) cursor_ = node->next;
    --count_;
    node->~Node();
    Pool::release(node);
  }

  // Removes the head and returns its element; the queues' pop.
  T popHead() {
    if (head_ == nullptr) throw OVException(container_text::kPopEmpty);
    T value(std::move(head_->value));
    erase(head_);
    return value;
  }

  // The head element; the queues' peek.
  T& peekHead() {
    if (head_ == nullptr) throw OVException(container_text::kPeekEmpty);
    return head_->value;
  }

  // The tail element; only called on a non-empty list.
  T& peekTail() { return tail_->value; }

  // Moves every node of `from` onto the tail of `to` in order, in constant time and without
  // copying; `from` is left empty with a null cursor. Static so that the queues may move nodes
  // between lists of any class of the family.
  static void splice(TList& from, TList& to) {
    if (from.head_ == nullptr || &from == &to) return;
    from.head_->prev = to.tail_;
    (to.tail_ != nullptr ? to.tail_->next : to.head_) = from.head_;
    to.tail_ = from.tail_;
    to.count_ += from.count_;
    from.head_ = from.tail_ = from.cursor_ = nullptr;
    from.count_ = 0;
  }

 private:
  void clear() {
    while (head_ != nullptr) erase(head_);
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
  int32_t count_ = 0;
};
