// The runtime's own reading of the properties file, for what must not create the runtime
// directory or log while it reads (the log's per-tag levels).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hwhost {

// The properties whose keys start with `prefix`, sorted by key: none when the runtime directory
// does not exist yet or fails its checks (a symlink, not ours or a sharing user's, writable by
// others). Creates nothing and logs nothing. Any thread.
std::vector<std::pair<std::string, std::string>> propertiesWithPrefix(const std::string& prefix);

}  // namespace hwhost
