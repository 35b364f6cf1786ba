// The store over BBS.TXT and the lock it shares with the sysop's tools: what
// the store decides on its own (a listed number is never added twice, and a
// check counts only for its own number) and what a tool holding the lock
// does to a door's append.
#include "list/store.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/door_process.hpp"

namespace vq::list {
namespace {

namespace fs = std::filesystem;
using vq::test::TempDir;

const std::string kStamp = "Sat Mar 05 14:03:09 1994";

Record entry(const char* name, const char* last_four) {
  return {name, "555", "123", last_four, kStamp};
}

// Whether another open file of `path` could take its lock now.
bool lock_is_free(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A number already listed is refused whether or not the caller checked it
// first, and wherever it is in the file.
TEST(FileListStore, NeverAddsAListedNumber) {
  TempDir dir;
  const Record old = entry("Old BBS", "4567");
  std::string head;
  while (head.size() < 4096) head += "Some line of the list, not a record\r\n";
  for (const std::string& before : {old.line(), old.line() + head, head + old.line()}) {
    SCOPED_TRACE(before.size());
    const fs::path file = dir.write(kListFile, before);
    Error error;
    EXPECT_EQ(FileListStore(file).append(entry("New BBS", "4567"), error), AppendResult::duplicate);
    EXPECT_EQ(dir.read(kListFile), before);
    EXPECT_TRUE(error.empty()) << error.text();
  }
}

// The hook of an append runs once the record shows and before the lock goes:
// a door's log line is written in the order of the appends. Nothing calls it
// for an entry that was not added.
TEST(FileListStore, OnAddedRunsUnderTheLockWithTheRecordInPlace) {
  TempDir dir;
  const Record old = entry("Old BBS", "4567");
  const fs::path file = dir.write(kListFile, old.line() + "unended");
  FileListStore store(file);
  std::vector<Record> seen;
  store.on_added([&](const Record& r) {
    seen.push_back(r);
    EXPECT_FALSE(lock_is_free(file));
    EXPECT_TRUE(dir.read(kListFile).ends_with(r.line()));
  });
  Error error;
  const Record added = entry("New BBS", "1234");
  EXPECT_EQ(store.append(added, error), AppendResult::added);
  EXPECT_EQ(store.append(entry("Again BBS", "1234"), error), AppendResult::duplicate);
  dir.write(kListFile, dir.read(kListFile) + "\x1ahidden");
  EXPECT_EQ(store.append(entry("Hidden BBS", "9999"), error), AppendResult::failed);
  EXPECT_EQ(seen, std::vector<Record>{added});
  EXPECT_TRUE(lock_is_free(file));
}

// What the check saw lets the append read again only the end of the file,
// but only for the number checked: another number is looked for everywhere.
TEST(FileListStore, ACheckCountsForItsOwnNumberOnly) {
  TempDir dir;
  std::string text = entry("Early BBS", "1111").line();
  while (text.size() < 8192) text += "Some line of the list, not a record\r\n";
  const fs::path file = dir.write(kListFile, text);
  FileListStore store(file);
  Error error;
  ASSERT_EQ(store.has_phone("555-123-2222", error), PhoneCheck::not_found);
  EXPECT_EQ(store.append(entry("Early again", "1111"), error), AppendResult::duplicate);
  EXPECT_EQ(dir.read(kListFile), text);
  EXPECT_EQ(store.append(entry("Checked BBS", "2222"), error), AppendResult::added) << error.text();
  EXPECT_EQ(dir.read(kListFile), text + entry("Checked BBS", "2222").line());
}

// A sysop's tool holds the lock: a door's append waits as its session lets
// it, and goes in once the tool has let go.
TEST(ListLock, ADoorWaitsForTheToolsLock) {
  TempDir dir;
  const fs::path file = dir.write(kListFile, "Old\r\n");
  Error error;
  std::optional<ListLock> tool = ListLock::take(file, {}, error);
  ASSERT_TRUE(tool.has_value()) << error.text();
  EXPECT_FALSE(tool->created());
  EXPECT_FALSE(lock_is_free(file));

  // A lock moved away is held once, by its new owner.
  std::optional<ListLock> moved(std::move(*tool));
  tool.reset();
  EXPECT_FALSE(lock_is_free(file));

  int waits = 0;
  FileListStore door(file, ListWatch{nullptr, [&](int) {
                                       if (++waits == 3) {
                                         EXPECT_TRUE(moved->release());
                                       }
                                       return true;
                                     }});
  EXPECT_EQ(door.append(entry("My BBS", "4567"), error), AppendResult::added) << error.text();
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(dir.read(kListFile), "Old\r\n" + entry("My BBS", "4567").line());
  EXPECT_TRUE(lock_is_free(file));
  EXPECT_TRUE(moved->release()) << "a second release does nothing";
}

TEST(ListLock, MakesAMissingListAndSaysWhyItCannot) {
  TempDir dir;
  const fs::path file = dir.path() / kListFile;
  Error error;
  {
    std::optional<ListLock> lock = ListLock::take(file, {}, error);
    ASSERT_TRUE(lock.has_value()) << error.text();
    EXPECT_TRUE(lock->created());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_TRUE(lock_is_free(file));

  const fs::path nowhere = dir.path() / "gone" / kListFile;
  EXPECT_FALSE(ListLock::take(nowhere, {}, error).has_value());
  EXPECT_EQ(error.text().rfind(nowhere.string() + ": ", 0), 0u) << error.text();
}

// The listings read through the store; a list that is not there is said so,
// naming the file.
TEST(FileListStore, ReadsTheListOrSaysWhyNot) {
  TempDir dir;
  Error error;
  FileListStore missing(dir.path() / kListFile);
  EXPECT_EQ(missing.read(error), nullptr);
  EXPECT_EQ(error.text().rfind((dir.path() / kListFile).string() + ": ", 0), 0u) << error.text();

  const fs::path file = dir.write(kListFile, "one\r\ntwo\r\n");
  auto list = FileListStore(file).read(error);
  ASSERT_NE(list, nullptr) << error.text();
  EXPECT_EQ(list->count_rest(), 2);
}

}  // namespace
}  // namespace vq::list
