/*
 * Exercises the saved batch state from memory to disk and back: encodeState gives the text, save
 * writes it or deletes the file when no batch is left, loadState parses it, and complete drops
 * finished batches. The tests share a fixture that holds the path of one state.json, so they can
 * plant raw text there without going through save and look at the result without going through
 * loadState.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os.h"
#include "support/private_file.h"
#include "support/scratch.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

class StateFile : public scratchTest {
 protected:
  void write(const std::string& text) { scratch.write("state.json", text); }
  // A failed read gives a marker text, so a comparison fails with a readable message instead of
  // reading an empty result.
  std::string read() { return readFile(path_).value_or("<missing>"); }

  std::string path_ = scratch.path("state.json");
};

const std::string keyA(32, 'a');
const std::string keyB(32, 'b');

TEST_F(StateFile, EncodesMembersInOrderAndKeysSorted) {
  state s;
  s.Plan = "0123456789abcdef0123456789abcdef";
  s.Left = 42;
  // Inserted in reverse, so the expected text can only match if the order comes from the keys and
  // not from insertion.
  s.Batches[keyB] = {"batch_2", 1};
  s.Batches[keyA] = {"batch_1", 0};
  EXPECT_EQ(encodeState(s),
            "{\n"
            "  \"plan\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"left\": 42,\n"
            "  \"batches\": {\n"
            "    \"" +
                keyA +
                "\": {\n"
                "      \"batch\": \"batch_1\",\n"
                "      \"attempt\": 0\n"
                "    },\n"
                "    \"" +
                keyB +
                "\": {\n"
                "      \"batch\": \"batch_2\",\n"
                "      \"attempt\": 1\n"
                "    }\n"
                "  }\n"
                "}\n");
}

TEST_F(StateFile, SaveWritesPrivateFileAndLoadReadsItBack) {
  // Nothing has been written yet: a missing file loads as an empty state, and loading does not
  // create it.
  auto s = loadState(path_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->Batches.empty());
  EXPECT_FALSE(fileExists(path_));
  s->Plan = "p";
  s->Left = 3;
  s->Batches[keyA] = {"batch_1", 0};
  s->Batches[keyB] = {"", 0};  // carries nothing: dropped
  // Both the target and its .tmp neighbour exist beforehand. The save has to replace the old text,
  // and the result has to be private whatever mode the leftovers had.
  write("stale");
  std::ofstream(path_ + ".tmp") << "left over by a crash";  // 0644, not ours
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read(), encodeState(*s));
  // The empty entry is gone from memory too, not just from the file, which is why encodeState
  // after the save matches what was read.
  EXPECT_EQ(s->Batches.size(), 1u);
  EXPECT_TRUE(privateToOwner(path_));

  auto again = loadState(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Plan, "p");
  EXPECT_EQ(again->Left, 3);
  ASSERT_EQ(again->Batches.size(), 1u);
  EXPECT_EQ(again->Batches[keyA].Batch, "batch_1");
  EXPECT_EQ(encodeState(*again), encodeState(*s));
}

TEST_F(StateFile, SaveKeepsRaisedAttemptsAndDeletesWhenEmpty) {
  state s;
  s.path = path_;
  s.Plan = "p";
  s.Left = 1;
  // A raised attempt is enough to keep an entry without a batch name. Once it is back to 0 the
  // entry carries nothing, and Plan and Left alone do not keep the file.
  s.Batches[keyA] = {"", 2};
  ASSERT_TRUE(s.save());
  EXPECT_NE(read().find("\"attempt\": 2"), std::string::npos);
  s.Batches[keyA] = {"", 0};
  ASSERT_TRUE(s.save());
  EXPECT_FALSE(fileExists(path_));
  ASSERT_TRUE(s.save());  // deleting a missing file is no error
}

TEST_F(StateFile, CompleteForgetsFinishedBatches) {
  state s;
  s.path = path_;
  s.Batches[keyA] = {"batch_1", 0};
  s.Batches[keyB] = {"batch_2", 0};
  ASSERT_TRUE(s.save());
  s.finished = {keyA};
  ASSERT_TRUE(s.complete());
  auto loaded = loadState(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Batches.size(), 1u);
  EXPECT_TRUE(loaded->Batches.contains(keyB));
  // keyA has already left the file, and naming it again does no harm. With keyB finished too, no
  // batch remains and the file goes.
  s.finished = {keyA, keyB};
  ASSERT_TRUE(s.complete());
  EXPECT_FALSE(fileExists(path_));
}

TEST_F(StateFile, LoadsLooseLayouts) {
  // A null stands for an absent value, both for the whole of batches and for one entry, and
  // unknown members are skipped.
  struct {
    std::string text;
    size_t batches;
  } cases[] = {
      {R"({"plan":"p","left":5})", 0},
      {R"({"plan":"p","left":5,"batches":null})", 0},
      {R"({"batches":{")" + keyA + R"(":null}, "extra": [1]})", 0},
      {R"({"batches":{")" + keyA + R"(":{"batch":"b","attempt":1,"x":true}}})", 1},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = loadState(path_);
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(s->Batches.size(), c.batches) << c.text;
    // loadState records where it read from, so a later save needs no path set by the caller.
    EXPECT_EQ(s->path, path_);
  }
  // A plan without batches is not kept by the next save.
  write(R"({"plan":"p","left":5})");
  auto s = loadState(path_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->save());
  EXPECT_FALSE(fileExists(path_));
}

TEST_F(StateFile, LoadErrors) {
  struct {
    // The wanted text is what follows the path in the message.
    std::string text, want;
  } cases[] = {
      {"",
       ": invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"({"left":"5"})", ": JSON member \"left\" is string, want integer"},
      {R"({"left":1.5})", ": JSON member \"left\" is number, want integer"},
      {R"({"batches":[]})", ": JSON member \"batches\" is array, want object"},
      {R"([])", ": the state is array, want object"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = loadState(path_);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), path_ + c.want);
  }
  // Any other read failure comes back unchanged.
  fs::remove(path_);
  // A directory cannot be read as a file, and unlike a missing file this is an error.
  fs::create_directory(path_);
  auto s = loadState(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read " + path_ + ": is a directory");
}

}  // namespace
}  // namespace truvello
