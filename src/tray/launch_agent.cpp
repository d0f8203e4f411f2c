/*
 * Produces the text of the launch agent and tells launchctl when it comes or goes. The toggle in
 * LoginEntryFile drives it: switching on renders the text, writes the file and then loads it,
 * while switching off unloads the file before deleting it. The executable's path is first checked,
 * then escaped, before it enters the XML.
 */
#include "tray/launch_agent.hpp"

#include "base/spawn.hpp"
#include "tray/user_paths.hpp"

namespace quorvel::tray {
namespace {

// With "-w", launchctl also records the agent as enabled or disabled, beyond loading or unloading
// it now.
void launchctl(const char* verb, const std::filesystem::path& file) {
  // Its outcome shows in whether the agent runs; the check mark follows the file only.
  (void)run_and_capture("launchctl", {verb, "-w", file.string()});
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out(text);
  // The order matters: "&" first, so the entities added next are not escaped again.
  constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}};
  for (const auto& [from, to] : kEntities) {
    // The search resumes after the inserted entity, since "&amp;" itself contains "&" and would
    // match forever. In "a&b" the match is at 1, the text becomes "a&amp;b", and the search goes
    // on at 6.
    for (std::size_t at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

Result<std::string> launch_agent_plist(std::string_view executable) {
  // Escaping cannot help here: XML 1.0 forbids most control characters even as references, and the
  // header below declares UTF-8.
  if (!fits_login_file(executable)) {
    return Error{"the tray's path cannot be written into a launch agent"};
  }
  // These are std::string because "+" cannot join a literal to a const char*.
  const std::string label = kLaunchAgentLabel;
  const std::string log = kTrayLogPath;
  // The path is a single array entry, so a space in it does not split it into two arguments.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>" +
         label +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         escape_xml_text(executable) +
         "</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         log +
         "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         log +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::filesystem::path> LaunchAgent::default_file() {
  auto home = home_directory();
  if (!home) {
    return std::nullopt;
  }
  return *home / "Library/LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist");
}

void LaunchAgent::after_writing(const std::filesystem::path& file) { launchctl("load", file); }

// launchctl reads the agent from this file, so the unload has to come while it still exists.
void LaunchAgent::before_removing(const std::filesystem::path& file) { launchctl("unload", file); }

}  // namespace quorvel::tray
