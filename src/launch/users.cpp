#include "launch/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kavrik::launch {
namespace {

constexpr size_t kMaxBuffer = size_t{1} << 20;

// Runs a reentrant database lookup, growing the buffer while it reports ERANGE.
// Returns 0 with found set or clear, or the lookup's error number.
template <class Entry, class Fn>
int lookup(Fn fn, Entry& entry, std::vector<char>& buf, bool& found) {
  // The buffer belongs to the caller because the entry's strings point into it. It doubles from
  // 1024 bytes up to 1 MiB; an ERANGE at that size is returned as the error.
  buf.resize(1024);
  for (;;) {
    Entry* result = nullptr;
    const int rc = fn(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    found = rc == 0 && result != nullptr;
    // Some libraries report a missing entry as one of these instead of a null result.
    if (rc == ENOENT || rc == ESRCH) {
      return 0;
    }
    return rc;
  }
}

Result<UserEntry> systemUser(const std::string& name) {
  passwd pw{};
  std::vector<char> buf;
  bool found = false;
  const int rc = lookup([&](passwd* e, char* b, size_t n,
                            passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); },
                        pw, buf, found);
  if (rc != 0) {
    return Error("user: lookup username " + name + ": " + std::strerror(rc));
  }
  if (!found) {
    return Error("user: unknown user " + name);
  }
  // The texts are copied while buf is alive; pw.pw_name points into it.
  return UserEntry{pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
}

Result<GroupEntry> systemGroup(const std::string& name) {
  group gr{};
  std::vector<char> buf;
  bool found = false;
  const int rc = lookup(
      [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name.c_str(), e, b, n, r); },
      gr, buf, found);
  if (rc != 0) {
    return Error("group: lookup groupname " + name + ": " + std::strerror(rc));
  }
  if (!found) {
    return Error("group: unknown group " + name);
  }
  return GroupEntry{gr.gr_name, std::to_string(gr.gr_gid)};
}

}  // namespace

const UserDb& systemUserDb() {
  static const UserDb db{systemUser, systemGroup};
  return db;
}

Result<uint32_t> parseId(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error("strconv.ParseUint: parsing \"" + std::string(text) + "\": " + why);
  };
  if (text.empty()) {
    return fail("invalid syntax");
  }
  uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return fail("invalid syntax");
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) {
      range = true;
      v = std::numeric_limits<uint32_t>::max();
    }
  }
  if (range) {
    return fail("value out of range");
  }
  return static_cast<uint32_t>(v);
}

Result<Ids> GetUserIds(const std::string& user, const std::string& group, const UserDb& db) {
  auto u = db.lookupUser(user);
  if (!u) {
    return u.error();
  }
  auto uid = parseId(u->uid);
  if (!uid) {
    return uid.error();
  }
  std::string gidText = u->gid;
  if (!group.empty()) {
    auto g = db.lookupGroup(group);
    if (!g) {
      return g.error();
    }
    gidText = g->gid;
  }
  auto gid = parseId(gidText);
  if (!gid) {
    return gid.error();
  }
  return Ids{*uid, *gid};
}

Result<std::string> currentUserName() {
  const uid_t uid = getuid();
  passwd pw{};
  std::vector<char> buf;
  bool found = false;
  const int rc =
      lookup([&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
             pw, buf, found);
  if (rc == 0 && found) {
    return std::string(pw.pw_name);
  }
  const char* user = std::getenv("USER");
  const char* home = std::getenv("HOME");
  if (user != nullptr && *user != '\0' && home != nullptr && *home != '\0') {
    return std::string(user);
  }
  if (rc != 0) {
    return Error("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
  }
  return Error("user: unknown userid " + std::to_string(uid));
}

Result<std::vector<gid_t>> groupList(const std::string& user, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (getgrouplist(user.c_str(), gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // n now holds the number needed; a count that does not grow means the lookup failed.
    if (static_cast<size_t>(n) <= groups.size()) {
      if (groups.size() >= 65536) {
        return Error("getgrouplist " + user + ": too many groups");
      }
      n = static_cast<int>(groups.size() * 2);
    }
    groups.resize(static_cast<size_t>(n));
  }
}

}  // namespace kavrik::launch
