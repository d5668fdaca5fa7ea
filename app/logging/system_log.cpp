/*
 * Writes finished lines to the systemd journal or to standard error, and chooses between them when
 * the log is opened. Both ways escape the line first, so a line break inside it cannot start a
 * second line. The journal log sends each line as a set of fields and hands it to its standard
 * error log if the send fails. No state changes between writes, so they need no lock.
 */
#include "logging/system_log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <array>
#include <string>

#include "values/text.h"

namespace trelk::logging {

std::string_view logTypeName(LogType type) {
  switch (type) {
    case LogType::debug:
      return "debug";
    case LogType::standard:
      // The written name differs from the enumerator: a standard line is labelled "default".
      return "default";
    case LogType::error:
      return "error";
    case LogType::fault:
      return "fault";
  }
  return "default";
}

// On the syslog scale a lower number is more urgent. A value outside the enumerators gets 5, like
// standard.
int journalPriority(LogType type) {
  switch (type) {
    case LogType::debug:
      return 7;
    case LogType::standard:
      return 5;
    case LogType::error:
      return 3;
    case LogType::fault:
      return 2;
  }
  return 5;
}

void StderrLog::write(std::string_view subsystem, std::string_view category, LogType type,
                      std::string_view line) {
  std::string text;
  // The fixed parts need at most 14 bytes: 2 for each bracket piece, 7 for "default", 2 for the
  // colon and space, 1 for the line break. Escaping can lengthen the line, and then the string
  // simply grows.
  text.reserve(subsystem.size() + category.size() + line.size() + 16);
  text.append(subsystem).append(" [").append(category).append("] ");
  // The closing line break is added after the escaping, or it would be escaped too.
  text.append(logTypeName(type)).append(": ").append(values::text::escapedForLog(line)).push_back('\n');
  // One write, so lines from several threads do not interleave.
  std::string_view rest = text;
  // A write may take only part of the text: if 60 of 100 bytes go out, the next round sends the
  // other 40. An error or a zero result drops the rest without a report.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void JournalLog::write(std::string_view subsystem, std::string_view category, LogType type,
                       std::string_view line) {
  // The vectors below point into these strings, so they must stay alive and unchanged until the
  // send returns.
  const std::string fields[] = {
      // The journal would keep a line break, and a reader would show what follows it as a line.
      "MESSAGE=" + values::text::escapedForLog(line),
      "PRIORITY=" + std::to_string(journalPriority(type)),
      std::string("SYSLOG_IDENTIFIER=").append(subsystem),
      std::string("TRELK_SUBSYSTEM=").append(subsystem),
      std::string("TRELK_CATEGORY=").append(category),
  };
  // The size follows from the fields, so a new field needs no change here.
  std::array<iovec, std::size(fields)> vectors{};
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // iovec has no const form; the send only reads the data.
    vectors[i].iov_base = const_cast<char*>(fields[i].data());
    vectors[i].iov_len = fields[i].size();
  }
  // The fallback gets the original line, not the MESSAGE field, because it adds its own layout and
  // does its own escaping.
  if (sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) < 0) {
    fallback_.write(subsystem, category, type, line);
  }
}

std::shared_ptr<SystemLog> openSystemLog(const std::filesystem::path& journalSocket) {
  struct stat info {};
  // A missing path and a path that is not a socket both lead to standard error. The path only
  // decides which log is made and is not passed on to JournalLog. The choice is made once, at
  // opening.
  if (::stat(journalSocket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    return std::make_shared<JournalLog>();
  }
  return std::make_shared<StderrLog>();
}

}  // namespace trelk::logging
