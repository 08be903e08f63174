/*
 * Exercises read_exact and read_to_end over real pipes: data arriving in pieces from another
 * thread, end of file, a closed descriptor, and streams read whole or cut off at a limit.
 */
#include "base/fd.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vemo {
namespace {

TEST(ReadExact, AcrossShortWrites) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  std::thread writer([&] {
    (void)write_all(p->write.get(), "abc");
    // The yield lets the reader find the first three bytes on their own, so read_exact may have to
    // loop over a short read.
    std::this_thread::yield();
    (void)write_all(p->write.get(), "defg");
  });
  char buf[6];
  auto r = read_exact(p->read.get(), buf);
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdef");
  char rest[1];
  ASSERT_TRUE(read_exact(p->read.get(), rest).has_value());
  EXPECT_EQ(rest[0], 'g');
}

TEST(ReadExact, Failures) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(write_all(p->write.get(), "ab").has_value());
  // Closing the write end makes the reader see end of file after "ab" instead of blocking.
  p->write.reset();
  char buf[3];
  auto eof = read_exact(p->read.get(), buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(), "failed to fill whole buffer");

  UniqueFd closed = std::move(p->read);
  const int number = closed.get();
  closed.reset();
  // The number was closed just before, so the read gets EBADF, error 9.
  auto bad = read_exact(number, buf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

TEST(ReadToEnd, WholeStreamAndLimit) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t limit;
    std::size_t expected;
  };
  // Expected is limit+1 when the data is longer: 50 bytes with a limit of 10 give 11, and a limit
  // of zero gives 1.
  const Row rows[] = {
      {"more than one chunk and one pipe buffer", 200000, static_cast<std::size_t>(-1), 200000},
      {"empty", 0, static_cast<std::size_t>(-1), 0},
      {"exactly the limit", 10, 10, 10},
      {"over the limit: one byte more than it, to tell", 50, 10, 11},
      {"a limit of zero", 5, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = make_pipe();
    ASSERT_TRUE(p.has_value());
    std::string data(row.size, '\0');
    // The repeating a to z pattern makes a byte taken from the wrong offset show in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
      (void)write_all(p->write.get(), data);
      p->write.reset();
    });
    auto r = read_to_end(p->read.get(), row.limit);
    // A limited read stops early; drain so that the writer can finish.
    auto drained = read_to_end(p->read.get());
    writer.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(drained.has_value());
    EXPECT_EQ(*r, data.substr(0, row.expected));
  }
}

}  // namespace
}  // namespace vemo
