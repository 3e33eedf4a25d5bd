// Replays the inputs kept with the fuzz targets (seeds and every input that once found a
// fault) through the same properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/properties.h"

namespace kavrik::fuzz {
namespace {

namespace fs = std::filesystem;

template <class Property>
void replay(const char* corpus, Property property) {
  const fs::path dir = fs::path(__FILE__).parent_path() / ".." / "fuzz" / "corpus" / corpus;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t seen = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    EXPECT_EQ(property(buf.str()), "") << e.path();
    ++seen;
  }
  EXPECT_GT(seen, 0u);
}

TEST(FuzzReplay, Preprocess) { replay("preprocess", preprocessProperty); }
TEST(FuzzReplay, Render) { replay("render", renderProperty); }
TEST(FuzzReplay, ProxyHeader) { replay("proxy_header", proxyHeaderProperty); }
TEST(FuzzReplay, HelloPeek) { replay("hello_peek", helloPeekProperty); }

}  // namespace
}  // namespace kavrik::fuzz
