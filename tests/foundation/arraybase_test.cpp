/*
 * Exercises the owning list: it must keep elements in insertion order and at a fixed address, and
 * destroy those it removes. Element destructors add their name to one shared vector, which shows
 * both what was freed and in which order. The tests that compare this vector clear it first,
 * because elements of other tests leave their names in it too.
 */
#include "foundation/arraybase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

std::vector<std::string> freed;

struct TOneItem : TArrayBaseObject {
  explicit TOneItem(std::string n) : name(std::move(n)) {}
  ~TOneItem() override { freed.push_back(name); }
  std::string name;
};

using TItemList = TArrayBaseList<TOneItem>;

std::vector<std::string> Names(const TItemList& list) {
  std::vector<std::string> names;
  for (const TOneItem& item : list) names.push_back(item.name);
  return names;
}

TEST(TArrayBaseList, KeepsOrderAndAddresses) {
  TItemList list;
  EXPECT_EQ(list.First(), nullptr);
  TOneItem& a = list.Emplace("a");
  list.Append(std::make_unique<TOneItem>("b"));
  list.Emplace("c");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.First(), &a);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c"}));
  for (TOneItem& item : list) item.name += "!";
  EXPECT_EQ(a.name, "a!");
}

TEST(TArrayBaseList, RemoveFreesTheElementAndRelinks) {
  freed.clear();
  TItemList list;
  TOneItem& a = list.Emplace("a");
  TOneItem& b = list.Emplace("b");
  list.Emplace("c");
  EXPECT_TRUE(list.Remove(&a));  // the first: its successor becomes first
  EXPECT_EQ(list.First(), &b);
  EXPECT_FALSE(list.Remove(&a));
  TOneItem stranger("x");
  EXPECT_FALSE(list.Remove(&stranger));
  EXPECT_EQ(list.RemoveIf([](const TOneItem& i) { return i.name == "c"; }), 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b"}));
  // "b" is still in the list and stranger still in scope, so neither name may appear yet.
  EXPECT_EQ(freed, (std::vector<std::string>{"a", "c"}));
}

TEST(TArrayBaseList, DeleteAllFreesInListOrder) {
  freed.clear();
  {
    TItemList list;
    for (const char* n : {"1", "2", "3"}) list.Emplace(n);
    list.DeleteAll();
    EXPECT_EQ(list.Count(), 0);
    // The list must stay usable after DeleteAll; "4" is freed by the list's own destructor, hence
    // the check after the block.
    list.Emplace("4");
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"1", "2", "3", "4"}));
}

}  // namespace
}  // namespace pelmar
