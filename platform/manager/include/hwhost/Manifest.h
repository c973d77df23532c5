// The host manifest: which transport serves each declared interface instance, as a device's
// manifest says it. One declaration per line,
//     <package>@<major>.<minor>::<interface>/<instance> hwbinder|passthrough
// with '#' starting a comment and blank lines ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hwhost {

enum class DeclaredTransport { kHwbinder, kPassthrough };

struct ParsedManifest {
    // (descriptor, instance) -> transport; empty when any line was refused.
    std::map<std::pair<std::string, std::string>, DeclaredTransport> declared;
    // One message per refused line, each naming its line number; empty when the text is good.
    std::vector<std::string> problems;
};

// Strict: a malformed name, an unknown transport, a missing or extra field, or an instance
// declared twice refuses the whole text (a half-read manifest would route some instances one
// way and silently the rest the other).
ParsedManifest parseManifest(std::string_view text);

// The declaration of descriptor/instance in the manifest HWBINDER_MANIFEST names; nothing when
// there is no manifest, it does not declare the instance, or it was refused (reported once per
// version of the file). The file is read again when it changes. Thread-safe.
std::optional<DeclaredTransport> declaredTransport(const std::string& descriptor, const std::string& instance);

}  // namespace hwhost
