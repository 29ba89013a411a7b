#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/strings.h"
#include "exemption/exemption_list.h"
#include "exemption/list_file.h"

namespace tf::exemption {
namespace {

constexpr std::size_t kWriteBlock = 64 * 1024;

// A temporary file beside the list; removed on destruction unless Keep()
// was called after it was renamed into place.
class TempFile {
 public:
  static std::expected<TempFile, Error> Create(const std::string& target) {
    std::string dir = ParentDir(target);
    std::string base = target.substr(target.find_last_of('/') + 1);
    std::string name = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::FromErrno("create temporary file in " + dir, errno));
    TempFile t;
    t.fd_ = Fd(fd);
    t.path_ = std::move(name);
    return t;
  }
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int Get() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  TempFile() = default;
  Fd fd_;
  std::string path_;
};

// Writes all of data through the write call, continuing after a short
// count; a count of zero or a failure is an error naming path.
Error writeFully(const std::function<ssize_t(int, const void*, std::size_t)>& call, int fd, std::string_view data,
                 const std::string& path) {
  while (!data.empty()) {
    ssize_t n = call ? call(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path, errno);
    }
    if (n == 0) return Error("write " + path + ": short write", EIO);
    data.remove_prefix(static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), data.size())));
  }
  return {};
}

// Gives the temporary file the mode and owner the list must keep: those of
// the existing list, or 0644 and root for a new one.
Error adoptModeAndOwner(int fd, const LockedListFile& list, const std::string& path) {
  mode_t mode = 0644;
  uid_t uid = ::geteuid();
  gid_t gid = uid == 0 ? 0 : ::getegid();
  if (!list.created) {
    mode = list.st.st_mode & 07777;
    uid = list.st.st_uid;
    gid = list.st.st_gid;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path, errno);
  // Changing the owner clears set-id bits, so the mode comes after it.
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
    return Error::FromErrno("chown " + path, errno);
  if (::fchmod(fd, mode) != 0) return Error::FromErrno("chmod " + path, errno);
  return {};
}

}  // namespace

Error ExemptionList::Write() {
  Logger& l = *log_;
  l.Debug("ExemptionList.Write: Writing file '%v'.", filePath_);
  if (!Users || !UserRefs) {
    l.Debug("ExemptionList.Write: Users or UserRefs nil; performing read for existing list (if any).");
    if (Error err = Read()) {
      l.Err("ExemptionList.Write: Received error when trying to read existing exemptions: %v", err);
      return err;
    }
  }
  // Every name this run holds a verdict on, valid or not.
  std::set<std::string, std::less<>> judged;
  if (Users)
    for (const std::string& n : *Users) judged.emplace(TrimSpace(n));
  l.Debug("ExemptionList.Write: Performing pre-write Clean.");
  if (Error err = Clean()) {
    l.Err("ExemptionList.Write: Received error when performing pre-write Clean: %v", err);
    return err;
  }

  const std::string dir = ParentDir(filePath_);
  l.Debug("ExemptionList.Write: Ensuring parent path '%v' exists.", dir);
  if (Error err = MakeDirs(dir, 0755)) {
    l.Err("ExemptionList.Write: Received error when ensuring parent dir '%v' exists: %v", dir, err);
    return err;
  }
  auto locked = lockListFile(filePath_, LockWaitLimit, l);
  if (!locked) return locked.error();
  const int fd = locked->fd.Get();

  // Runs that wrote since this list read the file must not lose their
  // changes, so the file as it is now is merged with this run's verdicts.
  l.Debug("ExemptionList.Write: Reading current content of file '%v' on FD %v for merging.", filePath_, fd);
  auto current = ReadAll(fd, filePath_, kMaxReadSize);
  if (!current) {
    l.Err("ExemptionList.Write: Received error when reading current content of file '%v' on FD %v: %v", filePath_,
          fd, current.error());
    return current.error();
  }
  const std::map<std::string, std::string> now = parseListFile(*current);
  std::set<std::string, std::less<>> base;
  if (base_) base.insert(base_->begin(), base_->end());
  std::set<std::string, std::less<>> added;
  for (const std::string& n : added_) added.emplace(TrimSpace(n));

  std::vector<std::string> names;
  for (const std::string& n : *Users) {
    if (added.contains(n) || !base.contains(n) || now.contains(n)) {
      names.push_back(n);
    } else {
      l.Debug("ExemptionList.Write: User '%v' was removed from file '%v' by another run; not writing it.", n,
              filePath_);
    }
  }
  std::map<std::string, std::string> foreign;
  for (const auto& [n, source] : now) {
    if (judged.contains(n) || base.contains(n)) continue;
    l.Debug("ExemptionList.Write: User '%v' was added to file '%v' by another run; keeping it.", n, filePath_);
    foreign.emplace(n, source);
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());

  auto tmp = TempFile::Create(filePath_);
  if (!tmp) {
    l.Err("ExemptionList.Write: Received error when creating temporary file for '%v': %v", filePath_, tmp.error());
    return tmp.error();
  }
  l.Debug("ExemptionList.Write: Writing users to temporary file '%v' for file '%v'.", tmp->Path(), filePath_);
  l.Debug("ExemptionList.Write: Writing out %v users to file '%v'...", names.size(), filePath_);
  // Records go out in blocks rather than one request each: a list of
  // thousands of users would otherwise cost thousands of system calls.
  std::string block;
  std::string blockFirst;  // the first user of the block, for the error message
  auto flush = [&]() -> Error {
    if (Error err = writeFully(WriteCall, tmp->Get(), block, tmp->Path())) {
      l.Err("ExemptionList.Write: Received error when writing user '%v to file '%v': %v", blockFirst, filePath_, err);
      return err;
    }
    block.clear();
    return {};
  };
  for (const std::string& name : names) {
    l.Debug("ExemptionList.Write: Writing user '%v'", name);
    std::string source;
    if (auto f = foreign.find(name); f != foreign.end()) {
      source = f->second;
    } else if (auto r = UserRefs->find(name); r == UserRefs->end() || !r->second) {
      l.Warning("ExemptionList.Write: Failed to find user ref for user '%v'!", name);
      source = kUnknownSource;
    } else if (const userRef& ref = *r->second; ref.hasAuthKeys && !ref.hasAuthKeyFile && cfg_->KeysCmd) {
      source = Format("via command '%v %v'", *cfg_->KeysCmd, ref.uname);
    } else {
      source = ref.authKeyFile;
    }
    l.Debug("ExemptionList.Write: Writing user '%v' with auth key file '%v'", name, source);
    if (block.empty()) blockFirst = name;
    block += "# ";
    block += source;
    block += '\n';
    block += name;
    block += '\n';
    if (block.size() >= kWriteBlock) {
      if (Error err = flush()) return err;
    }
  }
  if (!block.empty()) {
    if (Error err = flush()) return err;
  }
  if (::fsync(tmp->Get()) != 0) {
    Error err = Error::FromErrno("fsync " + tmp->Path(), errno);
    l.Err("ExemptionList.Write: Received error when syncing temporary file '%v': %v", tmp->Path(), err);
    return err;
  }
  if (Error err = adoptModeAndOwner(tmp->Get(), *locked, tmp->Path())) {
    l.Err("ExemptionList.Write: Received error when setting mode and owner of temporary file '%v': %v", tmp->Path(),
          err);
    return err;
  }
  l.Debug("ExemptionList.Write: Replacing file '%v' with temporary file '%v'.", filePath_, tmp->Path());
  if (::rename(tmp->Path().c_str(), filePath_.c_str()) != 0) {
    Error err = Error::FromErrno("rename " + tmp->Path() + " to " + filePath_, errno);
    l.Err("ExemptionList.Write: Received error when replacing file '%v' with '%v': %v", filePath_, tmp->Path(), err);
    return err;
  }
  tmp->Keep();
  // Make the rename itself durable; the list is already complete either way.
  if (auto d = OpenFile(dir, O_RDONLY | O_DIRECTORY)) ::fsync(d->Get());

  *Users = names;
  base_ = std::move(names);
  return {};
}

}  // namespace tf::exemption
