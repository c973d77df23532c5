// Entry files of the registry: one per registered instance, "<dir>/<descriptor>/<instance>",
// naming the endpoint that serves it, the endpoint's incarnation and the object within it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hwhost/Endpoint.h>
#include <utils/Errors.h>

namespace hwhost {

struct RegistryEntry {
    EndpointAddress endpoint;
    uint64_t objectId = 0;
};

// Bytes an entry file may hold; a longer file is not an entry.
constexpr size_t kMaxEntryBytes = 512;

// The text of an entry file:
//   hwbinder-entry 1
//   endpoint <absolute path>
//   incarnation <16 lowercase hex digits>
//   object <decimal>
// each line ending in '\n', nothing after the last.
std::string formatEntry(const RegistryEntry& entry);
// Strict: any deviation from the form above (another version, extra spaces or lines, a
// relative or over-long path, a short or upper-case incarnation, a leading zero) is no entry.
std::optional<RegistryEntry> parseEntry(std::string_view text);

// A descriptor names a directory of the registry: the instance-name rules, and not one of
// the registry's own subdirectories ("ep", "tmp").
bool isValidDescriptorName(const std::string& descriptor);

// Writes the entry in "<dir>/tmp/" and renames it over "<dir>/<descriptor>/<instance>", so a
// reader sees the old entry or the new one, never a part. The descriptor directory is created
// as needed. With shareWithUids the file is readable (0644) and the directory traversable.
android::status_t writeEntry(const std::string& dir, const std::string& descriptor, const std::string& instance,
                             const RegistryEntry& entry, bool shareWithUids);
// The entry, or nothing when it is missing, not a regular file, or does not parse.
std::optional<RegistryEntry> readEntry(const std::string& dir, const std::string& descriptor,
                                       const std::string& instance);

// Instance names with a parseable entry under `descriptor`, sorted.
std::vector<std::string> listEntries(const std::string& dir, const std::string& descriptor);
// Descriptor directories of the registry, sorted.
std::vector<std::string> listDescriptors(const std::string& dir);

}  // namespace hwhost
