/*
 * Walks the text once, line by line, and feeds each line to a Parser that holds the section
 * currently open. Key lines only collect in a table; the port is built when the next header or
 * finish() closes the section, so a section is judged as a whole. Startup commands skip that table
 * and go straight into the result.
 */
#include "config/config_parser.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kStartupSection = "startup commands";

// Full Unicode lower-casing, without the round trip through ICU for the usual ASCII text
// (the two agree on ASCII).
std::string lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? to_lower_ascii(text) : to_lower(text);
}

class Parser {
 public:
  void add_line(std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      return;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Must come before the lines below, because it still needs the old section's name, flag and
      // keys.
      close_section();
      section_ = std::string(trim(line.substr(1, line.size() - 2)));
      in_startup_section_ = lower(section_) == kStartupSection;
      keys_.clear();
      return;
    }
    if (in_startup_section_) {
      result_.config.startup_commands.emplace_back(line);
      return;
    }
    add_key_line(line);
  }

  // Closes the last section, which no header follows. The result is moved out, so the parser is
  // spent afterwards.
  ParsedConfig finish() && {
    close_section();
    return std::move(result_);
  }

 private:
  void add_key_line(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return;
    }
    std::string key = lower(trim(line.substr(0, equals)));
    const std::string_view value = trim(line.substr(equals + 1));
    // A quoted value is kept exactly as written between the quotes.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    keys_.insert_or_assign(std::move(key),
                           quoted ? std::string(value.substr(1, value.size() - 2)) : lower(value));
  }

  void close_section() {
    // Key lines before the first header and under "[]" belong to no port.
    if (section_.empty() || in_startup_section_) {
      return;
    }
    auto port = Config::create_midi_port_config(keys_);
    if (!port) {
      result_.rejected_sections.push_back("\u26A0\uFE0F  Failed to parse port '" + section_ +
                                          "': " + port.error().text + "\n");
      // A port stored earlier under the same name stays in force.
      return;
    }
    result_.config.ports.insert_or_assign(section_, std::move(*port));
  }

  ParsedConfig result_;
  std::string section_;
  bool in_startup_section_ = false;
  KeyTable keys_;
};

}  // namespace

ParsedConfig parse_config(std::string_view text) {
  Parser parser;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed `end` is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    parser.add_line(line);
    // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return std::move(parser).finish();
}

}  // namespace quorvel
