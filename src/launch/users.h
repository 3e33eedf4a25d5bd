// The target identity of the relaunched process: user and group lookups by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kavrik::launch {

// Entries as the databases give them; ids are kept as texts and read by GetUserIds.
struct UserEntry {
  std::string name;
  std::string uid;
  std::string gid;  // primary group
};
struct GroupEntry {
  std::string name;
  std::string gid;
};

// The user and group databases, by name only. A missing name is an error whose text is
// "user: unknown user NAME" or "group: unknown group NAME".
struct UserDb {
  std::function<Result<UserEntry>(const std::string&)> lookupUser;
  std::function<Result<GroupEntry>(const std::string&)> lookupGroup;
};
const UserDb& systemUserDb();

struct Ids {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The user's id and the named group's id, or the user's primary group when group is empty.
Result<Ids> GetUserIds(const std::string& user, const std::string& group,
                       const UserDb& db = systemUserDb());

// An id text: unsigned decimal digits only, at most 32 bits.
Result<uint32_t> parseId(std::string_view text);

// The login name of the process's real user id; when the database has no entry, $USER
// provided both $USER and $HOME are set and not empty.
Result<std::string> currentUserName();

// The user's supplementary groups including gid, as initgroups would set them.
Result<std::vector<gid_t>> groupList(const std::string& user, gid_t gid);

}  // namespace kavrik::launch
