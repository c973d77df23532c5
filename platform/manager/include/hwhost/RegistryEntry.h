// Entry files of the registry: one per registered instance, "<dir>/<descriptor>/<instance>",
// naming the endpoint that serves it, the endpoint's incarnation and the object within it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hwhost/Endpoint.h>
#include <utils/Errors.h>

namespace hwhost {

struct RegistryEntry {
    EndpointAddress endpoint;
    uint64_t objectId = 0;
    pid_t pid = 0;  // the serving process; 0 when an old entry does not say

    // The same registration: one object of one endpoint incarnation.
    bool sameRegistration(const RegistryEntry& o) const {
        return objectId == o.objectId && endpoint.path == o.endpoint.path &&
               endpoint.incarnation == o.endpoint.incarnation;
    }
};

// Bytes an entry file may hold; a longer file is not an entry.
constexpr size_t kMaxEntryBytes = 512;

// The text of an entry file:
//   hwbinder-entry 2
//   endpoint <absolute path>
//   incarnation <16 lowercase hex digits>
//   pid <decimal, 1 to 4194304>
//   object <decimal>
// each line ending in '\n', nothing after the last. Version 1 is the same without the pid
// line; it still reads, its pid taken from the endpoint's name ("<pid>-<incarnation>") when
// that has the form, else 0. An entry with pid 0 is written in the version 1 form.
std::string formatEntry(const RegistryEntry& entry);
// Strict: any deviation from the forms above (another version, extra spaces or lines, a
// relative or over-long path, a short or upper-case incarnation, a leading zero) is no entry.
std::optional<RegistryEntry> parseEntry(std::string_view text);

// A descriptor names a directory of the registry: the instance-name rules, and not one of
// the registry's own subdirectories ("ep", "tmp").
bool isValidDescriptorName(const std::string& descriptor);

// Writes the entry in "<dir>/tmp/" and renames it over "<dir>/<descriptor>/<instance>", so a
// reader sees the old entry or the new one, never a part. The descriptor directory is created
// as needed. With shareWithUids the file is readable (0644) and the directory traversable.
// Registration and the owner's removal exclude each other (a lock on the descriptor
// directory), so a removal never takes away an entry that replaced the one it checked.
// `replaced`, when given, receives the entry that was there before, if any.
// Writes `text` into a new file `<dir>/tmp/<prefix><pid>-<n>` of `mode` (whatever the umask),
// to be renamed into place: the path in *tmpPath and OK, or -errno with nothing left behind.
android::status_t writeStagedFile(const std::string& dir, const std::string& prefix, const std::string& text,
                                  unsigned mode, std::string* tmpPath);

android::status_t writeEntry(const std::string& dir, const std::string& descriptor, const std::string& instance,
                             const RegistryEntry& entry, bool shareWithUids,
                             std::optional<RegistryEntry>* replaced = nullptr);
// Removes the entry only while it is still `ours` (the same registration). True when removed.
// Only the registering process calls this; listers and lookups never remove entries.
bool removeEntryIfOwned(const std::string& dir, const std::string& descriptor, const std::string& instance,
                        const RegistryEntry& ours);
// Undoes a registration's write: while the entry is still `ours`, puts `previous` back in its
// place (atomically), or removes it when there was none. True when the entry was ours.
bool restoreEntryIfOwned(const std::string& dir, const std::string& descriptor, const std::string& instance,
                         const RegistryEntry& ours, const std::optional<RegistryEntry>& previous,
                         bool shareWithUids);
// The bytes of an entry file as they are (at most kMaxEntryBytes + 1), or nothing when it is
// missing or not a regular file.
std::optional<std::string> readEntryText(const std::string& dir, const std::string& descriptor,
                                         const std::string& instance);
// Removes the entry of another, dead process (hwcall prune): only while the file still holds
// exactly `probedText`, checked under the lock registration takes, so a registration made
// since the probe is never removed. True when removed.
bool removeEntryIfUnchanged(const std::string& dir, const std::string& descriptor, const std::string& instance,
                            const std::string& probedText);
// The entry, or nothing when it is missing, not a regular file, or does not parse.
std::optional<RegistryEntry> readEntry(const std::string& dir, const std::string& descriptor,
                                       const std::string& instance);

// Instance names with a parseable entry under `descriptor`, sorted.
std::vector<std::string> listEntries(const std::string& dir, const std::string& descriptor);
// The same with the entries as read, so a lister reads each file once.
std::vector<std::pair<std::string, RegistryEntry>> readEntries(const std::string& dir,
                                                               const std::string& descriptor);
// Descriptor directories of the registry, sorted.
std::vector<std::string> listDescriptors(const std::string& dir);

}  // namespace hwhost
