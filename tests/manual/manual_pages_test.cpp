// The manual pages, read from their sources, against the program itself: the options of
// the help text, the console's commands as "help" lists them, the keys a port section
// reads and the sample configuration. A command, option or key added to the program
// and not to its manual (or left in the manual after it went) fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "commands/command_interpreter.hpp"
#include "commands/report_fixture.hpp"
#include "config/midi_port_config.hpp"
#include "config/sample_config.hpp"
#include "entry/command_line.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

using testing_support::AppFixture;
using testing_support::ConsoleCapture;

std::string ReadPage(std::string_view name) {
  std::ifstream file(testing_support::source_path(QUORVEL_MANUAL_DIR) + "/" + std::string(name) +
                     ".scd");
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The lines of one "# HEADING" section, up to the next heading (a literal block's lines
// are never headings).
std::vector<std::string> Section(const std::string& page, std::string_view heading) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  bool inside = false;
  bool literal = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "```") {
      literal = !literal;
    }
    if (!literal && line.starts_with("# ")) {
      inside = line.substr(2) == heading;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  EXPECT_FALSE(lines.empty()) << "no section " << heading;
  return lines;
}

// The text without the page's emphasis marks and without placeholders in angle brackets.
// As scdoc reads it, an underscore inside a word ("session_port") is part of the word.
std::string Bare(std::string_view marked) {
  const auto inside_word = [&](std::size_t i) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    return i > 0 && i + 1 < marked.size() && alnum(marked[i - 1]) && alnum(marked[i + 1]);
  };
  std::string bare;
  int placeholder_depth = 0;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    const char c = marked[i];
    if (c == '<') {
      ++placeholder_depth;
    } else if (c == '>') {
      --placeholder_depth;
    } else if (placeholder_depth == 0 && c != '*' && (c != '_' || inside_word(i))) {
      bare += c;
    }
  }
  return std::string(trim(bare));
}

// The names that a definition list of a section defines: each term line (one not
// indented, followed by its indented definition) holds one or more names, separated by
// commas.
std::set<std::string> Terms(const std::vector<std::string>& section) {
  std::set<std::string> terms;
  for (std::size_t i = 0; i + 1 < section.size(); ++i) {
    const std::string& line = section[i];
    if (line.empty() || line.starts_with('\t') || !section[i + 1].starts_with('\t')) {
      continue;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      terms.insert(Bare(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
  }
  return terms;
}

class ManualPagesTest : public AppFixture {
 protected:
  // The console's commands as "help" lists them, without their placeholders, "quit /
  // exit" as its two words.
  std::set<std::string> HelpCommands() {
    ConsoleCapture console;
    process_command(app_, "help");
    std::set<std::string> commands;
    for (const LogMessage& line : console.lines()) {
      const std::size_t dash = line.text.find(" - ");
      if (!line.text.starts_with("  ") || dash == std::string::npos) {
        continue;
      }
      const std::string bare = Bare(line.text.substr(0, dash));
      std::string_view usage = bare;
      while (!usage.empty()) {
        const std::size_t slash = usage.find(" / ");
        commands.insert(std::string(usage.substr(0, slash)));
        usage = slash == std::string_view::npos ? std::string_view() : usage.substr(slash + 3);
      }
    }
    EXPECT_GT(commands.size(), 10u);
    return commands;
  }

  bool IsKnownCommand(const std::string& words) {
    ConsoleCapture console;
    process_command(app_, words);
    return console.count([](const LogMessage& line) {
      return line.text.find("Unknown command") != std::string::npos;
    }) == 0;
  }
};

TEST_F(ManualPagesTest, TheEnginePageDescribesEveryConsoleCommandAndNoOther) {
  const std::set<std::string> in_help = HelpCommands();
  const std::set<std::string> in_manual = Terms(Section(ReadPage("quorvel.1"), "COMMANDS"));
  for (const std::string& command : in_help) {
    EXPECT_TRUE(in_manual.contains(command)) << "not in the manual: " << command;
  }
  for (const std::string& command : in_manual) {
    // Another spelling of a listed command (show quorvel devices) is run to prove it.
    EXPECT_TRUE(in_help.contains(command) || IsKnownCommand(command))
        << "in the manual but not a command: " << command;
  }
}

TEST_F(ManualPagesTest, TheEnginePageDescribesEveryOptionAndNoOther) {
  const std::set<std::string> in_manual = Terms(Section(ReadPage("quorvel.1"), "OPTIONS"));
  std::istringstream help{std::string(help_text())};
  std::size_t options = 0;
  for (std::string line; std::getline(help, line);) {
    const std::string_view text = trim(line);
    if (text.starts_with("--")) {
      const std::string option(text.substr(0, text.find(' ')));
      EXPECT_TRUE(in_manual.contains(option)) << "not in the manual: " << option;
      ++options;
    }
  }
  EXPECT_GE(options, 4u);
  // The options the help text keeps to itself are documented too.
  for (const std::string option : {"--attach", "--daemon-internal", "-h"}) {
    EXPECT_TRUE(in_manual.contains(option)) << "not in the manual: " << option;
  }
  for (const std::string& option : in_manual) {
    const std::vector<std::string> arguments = {"quorvel", option};
    EXPECT_NE(choose_job(arguments), Job::kEngineForeground)
        << "in the manual but not an option: " << option;
  }
}

TEST_F(ManualPagesTest, TheConfigurationPageDescribesEveryPortKeyAndTheSample) {
  const std::string page = ReadPage("quorvel.ini.5");
  std::set<std::string> in_manual;
  for (const std::string& term : Terms(Section(page, "PORT KEYS"))) {
    in_manual.insert(std::string(trim(term.substr(0, term.find('=')))));
  }
  const std::set<std::string> read(kPortKeys.begin(), kPortKeys.end());
  EXPECT_EQ(in_manual, read);
  EXPECT_TRUE(Terms(Section(page, "SYNTAX")).contains("[startup commands]"));

  // The example is the sample, line for line.
  const std::vector<std::string> example = Section(page, "EXAMPLE");
  const auto opening = std::find(example.begin(), example.end(), "```");
  ASSERT_NE(opening, example.end());
  const auto closing = std::find(opening + 1, example.end(), "```");
  ASSERT_NE(closing, example.end());
  std::string shown;
  for (auto line = opening + 1; line != closing; ++line) {
    shown += *line + "\n";
  }
  EXPECT_EQ(shown, kSampleConfig);
}

}  // namespace
}  // namespace quorvel
