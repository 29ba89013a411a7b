/*
 * Picks the single destination for log messages and builds the matching logger, with a logger that
 * drops every message as the last resort.
 */
#include "cli/log_setup.h"

#include "cli/log_journal.h"
#include "cli/log_syslog.h"

namespace tf::cli {
namespace {

class DiscardLogger final : public Logger {
 public:
  explicit DiscardLogger(bool debug) : Logger(debug) {}

 protected:
  void Write(Level, std::string_view, const std::source_location&) override {}
};

}  // namespace

std::pair<std::shared_ptr<Logger>, Error> NewLogger(const LoggerOptions& opts) {
  if (JournalReachable(opts.journalSocket)) return {std::make_shared<JournalLogger>(opts.debug, opts.prefix), {}};
  if (SyslogAvailable(opts.syslogPath)) return {std::make_shared<SyslogLogger>(opts.debug, opts.prefix), {}};
  // path is a copy for each entry because OpenLogFile rewrites it to canonical form and opts is
  // const. FileLogger records the canonical form.
  for (std::string path : opts.files) {
    auto fd = OpenLogFile(path, opts.uid, opts.gid);
    if (!fd) continue;
    // Only the file logger gets the prefix with a trailing blank, as FormatLogLine expects. The
    // journal and syslog loggers take it bare.
    return {std::make_shared<FileLogger>(opts.debug, std::move(*fd), path, opts.prefix + " ", opts.flags, opts.clock),
            {}};
  }
  return {std::make_shared<DiscardLogger>(opts.debug), {}};
}

}  // namespace tf::cli
