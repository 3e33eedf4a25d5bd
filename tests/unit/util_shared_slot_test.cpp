// The shared slot: what readers keep, what they see after a replacement, and that taking a
// reference leaves the value's own count alone.
#include "util/shared_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavrik::util {
namespace {

TEST(SharedSlot, ReadersKeepWhatTheyTookAndLaterReadersGetTheNewValue) {
  auto first = std::make_shared<const std::string>("first");
  SharedSlot<const std::string> slot(first, 3);
  // Each reader's copy, and an index past the last wraps round.
  std::vector<std::shared_ptr<const std::string>> taken;
  for (size_t reader : {0u, 1u, 2u, 5u}) {
    taken.push_back(slot.load(reader));
    EXPECT_EQ(*taken.back(), "first") << reader;
  }
  slot.store(std::make_shared<const std::string>("second"));
  for (size_t reader : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(*slot.load(reader), "second") << reader;
  }
  for (const auto& t : taken) {
    EXPECT_EQ(*t, "first");
  }
  // Once the slot and the readers let go, the old value goes.
  const std::weak_ptr<const std::string> gone = first;
  first.reset();
  taken.clear();
  EXPECT_TRUE(gone.expired());
}

// A reader's reference counts on its own copy: the value's count, shared by every reader,
// is written only by a replacement.
TEST(SharedSlot, TakingAReferenceLeavesTheValuesCountAlone) {
  auto value = std::make_shared<const int>(7);
  SharedSlot<const int> slot(value, 4);
  const long before = value.use_count();
  std::vector<std::shared_ptr<const int>> taken;
  for (size_t reader = 0; reader < 4; ++reader) {
    taken.push_back(slot.load(reader));
    taken.push_back(slot.load(reader));
  }
  EXPECT_EQ(value.use_count(), before);
  EXPECT_EQ(*taken.front(), 7);
}

TEST(SharedSlot, ReadersOnTheirThreadsWhileTheWriterReplaces) {
  SharedSlot<const int> slot(std::make_shared<const int>(0), 4);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < 4; ++r) {
    readers.emplace_back([&slot, r] {
      int last = 0;
      for (int i = 0; i < 20000; ++i) {
        const int seen = *slot.load(r);
        EXPECT_GE(seen, last);  // one writer, rising values: never an older one again
        last = seen;
      }
    });
  }
  for (int v = 1; v <= 2000; ++v) {
    slot.store(std::make_shared<const int>(v));
  }
  for (auto& t : readers) {
    t.join();
  }
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(*slot.load(r), 2000);
  }
}

}  // namespace
}  // namespace kavrik::util
