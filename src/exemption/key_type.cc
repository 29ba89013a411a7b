/*
 * Decides whether any line of a key text names an allowed key type, and logs each step under
 * either the listed-user or the invoking-user messages. Lines come from conf::StringStripLines,
 * and only each line's first field is compared, so an options field or a later field never counts.
 */
#include "exemption/key_type.h"

#include "base/strings.h"
#include "conf/strip_lines.h"

namespace tf::exemption {

bool hasAllowedKeyType(std::string_view keyText, const std::vector<std::string>& allowed, Logger& log,
                       std::optional<std::string_view> listedUser) {
  bool found = false;
  for (const std::string& line : conf::StringStripLines(keyText)) {
    std::string_view field = FirstField(line);
    std::string_view type = field;
    // One "ssh-" is removed, and the match is case-sensitive: "ssh-ssh-ed25519" becomes
    // "ssh-ed25519", and "SSH-ED25519" stays as it is, so neither equals "ed25519".
    if (type.starts_with("ssh-")) type.remove_prefix(4);
    if (listedUser) {
      log.Debug("ExemptionList.Read: Checking user '%v' for key type on key '%v'", *listedUser, field);
      log.Debug("ExemptionList.Read: Key type '%v' for user '%v' resolved to type '%v'.", field, *listedUser, type);
    } else {
      log.Debug("ExemptionList.AddUser: Checking for key type on key '%v'", field);
      log.Debug("ExemptionList.AddUser: Key type '%v' resolved to type '%v'.", field, type);
    }
    for (const std::string& want : allowed) {
      if (type != want) continue;
      if (listedUser) {
        log.Debug("ExemptionList.Read: Found match for user '%v' key type '%v'.", *listedUser, type);
      } else {
        log.Debug("ExemptionList.AddUser: Found match for key type '%v'.", type);
      }
      found = true;
      break;
    }
    if (found) break;
  }
  if (listedUser) {
    log.Debug("ExemptionList.Read: Found allowed key type for user '%v': %v", *listedUser, found);
  } else {
    log.Debug("ExemptionList.AddUser: Found allowed key type: %v", found);
  }
  return found;
}

}  // namespace tf::exemption
