// Loading from disk: read failures (and which of them may be replaced by the sample),
// the standard-error report of rejected sections, and the sample file itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.hpp"
#include "config/config_test_printers.hpp"
#include "config/sample_config.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a modifiable
    // string, and it holds the real directory name only after the call.
    std::string pattern = (fs::temp_directory_path() / "quorvel_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports through its argument instead of throwing, so a failed
    // clean-up does not fail a test. remove_all removes symbolic links themselves and does not
    // follow them, which matters for the link to /dev/zero.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // path is returned and the file is loaded. Writing a std::string also keeps NUL bytes, and an
  // existing file is truncated first.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(PathOf(name), std::ios::binary) << bytes;
    return PathOf(name);
  }

  // A file that cannot be opened reads as an empty string, so this helper cannot tell a missing
  // file from an empty one.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path directory_;
};

TEST_F(ConfigFileTest, ReadFailuresTellMissingFromUnreadable) {
  // The byte E9 announces a three-byte UTF-8 sequence, but ']' follows instead of a continuation
  // byte, so the text is invalid. The rest of the file would parse as a local port.
  const std::string not_utf8 = Write("latin1.ini", "[caf\xE9]\nnetwork = local\n");
  fs::create_directory(PathOf("a_directory.ini"));
  // The link itself exists but its target is never created. Opening follows the link and finds
  // nothing, so this counts as missing, just like the absent path.
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling.ini"));
  // `missing` is true only where nothing exists to read. The last path uses a regular file as a
  // directory, which is a different error from a missing file, so it must not count as missing.
  struct Case {
    const char* what;
    std::string path;
    bool missing;
  } cases[] = {
      {"no such file", PathOf("absent.ini"), true},
      {"a link to nothing", PathOf("dangling.ini"), true},
      {"not valid UTF-8", not_utf8, false},
      {"a directory", PathOf("a_directory.ini"), false},
      {"a path through a file", not_utf8 + "/x.ini", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigLoadResult loaded = Config::load_from_file(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(!loaded && loaded.error().file_missing, c.missing);
    // Only the start of the text is fixed here, because the reason after the path differs from
    // case to case.
    EXPECT_THAT(loaded.error().text, ::testing::StartsWith(c.path + ": "));
  }
  EXPECT_EQ(Read(not_utf8), "[caf\xE9]\nnetwork = local\n") << "a failed load never writes";
}

TEST_F(ConfigFileTest, WhatIsNotARegularFileOfSaneSizeIsRefusedAtOnce) {
  // Each of these used to hang start-up (a FIFO waits for a writer) or eat memory (an
  // endless device, a huge file read whole).
  ASSERT_EQ(::mkfifo(PathOf("fifo.ini").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", PathOf("zero.ini"));
  // The bound is 1 << 20 = 1048576 bytes, or 1024 KiB. This file is one byte longer and the next
  // one exactly that long. Both hold a single comment line of '#' characters, so size alone
  // decides the result.
  const std::string huge = Write("huge.ini", std::string((std::size_t{1} << 20) + 1, '#'));
  const std::string largest = Write("largest.ini", std::string(std::size_t{1} << 20, '#'));
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  } cases[] = {
      {"a FIFO", PathOf("fifo.ini"), ": a FIFO, not a regular file"},
      {"a link to an endless device", PathOf("zero.ini"),
       ": a character device, not a regular file"},
      {"a file beyond the size bound", huge, ": larger than 1024 KiB, not a configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigLoadResult loaded = Config::load_from_file(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_FALSE(loaded.error().file_missing) << "never replaced by the sample";
    // The whole message is compared, so the detected file type and the size bound are part of what
    // is tested.
    EXPECT_EQ(loaded.error().text, c.path + c.error);
  }
  EXPECT_TRUE(Config::load_from_file(largest).has_value()) << "the bound itself is allowed";
}

TEST_F(ConfigFileTest, RejectedSectionsAreReportedOnStandardErrorOnly) {
  // One good section comes before two that each lack one required key. The good port has to
  // survive the rejection of its neighbours, and the reports have to follow file order.
  const std::string path = Write("quorvel.ini",
                                 "[keep]\r\nmode = tx\r\nnetwork = auto\r\n"
                                 "[no_mode]\r\nnetwork = auto\r\n"
                                 "[no_network]\r\nmode = rx\r\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const ConfigLoadResult loaded = Config::load_from_file(path);
  // Both captures end before the first assertion, because a fatal assertion returns from the test
  // at once and would leave the streams redirected.
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  const std::string standard_output = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->ports.size(), 1U);
  EXPECT_NE(loaded->ports.find("keep"), nullptr);
  EXPECT_EQ(standard_error,
            "\xE2\x9A\xA0\xEF\xB8\x8F  Failed to parse port 'no_mode': Missing mode\n"
            "\xE2\x9A\xA0\xEF\xB8\x8F  Failed to parse port 'no_network': Missing network\n");
  EXPECT_EQ(standard_output, "");
}

TEST_F(ConfigFileTest, ContentNeverMakesLoadingFail) {
  // The stray lines all come before any header, so they make no port. "[" is too short to be a
  // header, "[x" and "x]" lack one bracket each, and "=" yields an empty key that is dropped with
  // the nameless section. The NUL case passes its length, 22, because a plain C string would end
  // after "[a".
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"only comments", "# one\n; two\n"},
      {"stray lines", "]\n[\n=\n==\n\"\n[x\nx]\n\r\n\r\r\n"},
      {"a NUL byte in a name", std::string("[a\0b]\nnetwork = local\n", 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigLoadResult loaded = Config::load_from_file(Write("x.ini", c.bytes));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_TRUE(loaded->validate().empty());
  }
}

TEST(SampleConfig, IsExactlyTheDocumentedTwentyLines) {
  // The parentheses around the two adjacent literals mark them as one element. They form a single
  // line of the file, split only to fit the source.
  const char* const lines[] = {
      "# Quorvel Configuration Sample",
      "[midi_sync]",
      "mode = rx",
      "loopback = off",
      "network = auto",
      "",
      "[midi_video]",
      "mode = rx",
      "loopback = off",
      "network = auto",
      "",
      "# Local-only port (IAC / loopMIDI equivalent): same-machine MIDI routing with no",
      ("# network involvement. Do NOT set 'mode' or 'loopback' \xE2\x80\x94 a local port is "
       "intrinsically"),
      "# bidirectional and loopback. Uncomment to enable:",
      "# [to_bitwig]",
      "# network = local",
      "",
      "[startup commands]",
      "midi monitor on",
      "discovery 3",
  };
  std::string expected;
  for (const char* line : lines) {
    expected += std::string(line) + "\n";
  }
  EXPECT_EQ(std::size(lines), 20U);
  // The size counts bytes, not characters: the dash in the long comment line takes three, and each
  // of the twenty lines adds its line feed.
  EXPECT_EQ(expected.size(), 439U);
  EXPECT_EQ(std::string(kSampleConfig), expected);
}

TEST_F(ConfigFileTest, WrittenSampleLoadsCleanAndNothingIsOverwritten) {
  const std::string path = PathOf("quorvel.ini");
  ASSERT_TRUE(write_sample_config(path).has_value());
  EXPECT_EQ(Read(path), kSampleConfig);

  const ConfigLoadResult loaded = Config::load_from_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  // Copied into a vector so that the ports can be compared, in order, with a literal list.
  std::vector<std::pair<std::string, MidiPortConfig>> ports(loaded->ports.begin(),
                                                            loaded->ports.end());
  const MidiPortConfig rx_auto{"rx", "off", "auto"};
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(ports, (decltype(ports){{"midi_sync", rx_auto}, {"midi_video", rx_auto}}));
  EXPECT_EQ(loaded->startup_commands, (std::vector<std::string>{"midi monitor on", "discovery 3"}));
  EXPECT_TRUE(loaded->validate().empty());

  // A file that is there, however unreadable, and a link that points nowhere stay as they are.
  const std::string existing = Write("existing.ini", "\xFF");
  // The existing file holds one byte that is not valid UTF-8, so loading it would fail. Writing
  // the sample must still leave it alone, since a file that cannot be read is not a missing one.
  const Status again = write_sample_config(existing);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().text, ::testing::HasSubstr("File exists"));
  EXPECT_EQ(Read(existing), "\xFF");

  // Loading through such a link reports a missing file, yet creation must fail too. O_EXCL refuses
  // a link as the last path component, whereas a plain O_CREAT would follow it and create the
  // target.
  fs::create_symlink(PathOf("elsewhere"), PathOf("dangling.ini"));
  EXPECT_FALSE(write_sample_config(PathOf("dangling.ini")).has_value());
  EXPECT_FALSE(fs::exists(PathOf("elsewhere")));

  // Only the file itself is created, never a directory leading to it.
  EXPECT_FALSE(write_sample_config(PathOf("no_such_dir/quorvel.ini")).has_value());
}

}  // namespace
}  // namespace quorvel
