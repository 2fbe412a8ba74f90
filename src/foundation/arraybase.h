// `TArrayBaseList`: the owning list that the system's element lists derive
// from (boxes, accounts, cache entries, UID records, ...).
//
// Elements derive from `TArrayBaseObject`, are owned by the list, keep the
// order in which they were appended and stay at the same address until they
// are removed.
//
//   Append(element) / Emplace(args...): adds at the end, returns the element.
//   Remove(element): frees the element; false when it is not in the list.
//   RemoveIf(predicate): frees every element the predicate selects; count.
//   DeleteAll(): frees every element in list order.
//   Count(), First(), iteration in list order (elements as references).
// No lock: lists shared between threads are guarded by their owners.
#pragma once

#include <iterator>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

namespace pelmar {

class TArrayBaseObject {
 public:
  virtual ~TArrayBaseObject() = default;
};

template <class T>
class TArrayBaseList {
  static_assert(std::is_base_of_v<TArrayBaseObject, T>,
                "list elements derive from TArrayBaseObject");
  using TItems = std::list<std::unique_ptr<T>>;

  template <class Base, class Ref>
  class TIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = Ref;
    using pointer = std::remove_reference_t<Ref>*;

    TIterator() = default;
    explicit TIterator(Base it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    TIterator& operator++() {
      ++it_;
      return *this;
    }
    TIterator operator++(int) {
      TIterator old = *this;
      ++it_;
      return old;
    }
    TIterator& operator--() {
      --it_;
      return *this;
    }
    TIterator operator--(int) {
      TIterator old = *this;
      --it_;
      return old;
    }
    bool operator==(const TIterator& other) const { return it_ == other.it_; }

   private:
    Base it_{};
  };

 public:
  using iterator = TIterator<typename TItems::iterator, T&>;
  using const_iterator = TIterator<typename TItems::const_iterator, const T&>;

  TArrayBaseList() = default;
  virtual ~TArrayBaseList() { DeleteAll(); }
  TArrayBaseList(const TArrayBaseList&) = delete;
  TArrayBaseList& operator=(const TArrayBaseList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  T* First() const { return items_.empty() ? nullptr : items_.front().get(); }

  T& Append(std::unique_ptr<T> element) {
    items_.push_back(std::move(element));
    return *items_.back();
  }
  template <class... Args>
  T& Emplace(Args&&... args) {
    return Append(std::make_unique<T>(std::forward<Args>(args)...));
  }

  bool Remove(const T* element) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->get() == element) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  template <class Predicate>
  int RemoveIf(Predicate predicate) {
    int removed = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (predicate(static_cast<const T&>(**it))) {
        it = items_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }
  // Frees in list order (std::list::clear gives no order).
  void DeleteAll() {
    while (!items_.empty()) items_.pop_front();
  }

  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

 private:
  TItems items_;
};

}  // namespace pelmar
