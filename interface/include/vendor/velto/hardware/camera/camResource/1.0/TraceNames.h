// The names of the trace sections that the proxy, the stub and the passthrough wrapper open:
// "HIDL::IHwCameraResourceService::<method>::<side>", thirty in all.
#pragma once

#include <cutils/trace.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {
namespace trace_names {

// The HAL tag, tested anew at each begin and at each end of a section.
inline bool halTraceEnabled() { return (atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0; }

// The seven interface methods, on every side.
inline constexpr char kIsCopybitSupportedOutFormatClient[] =
    "HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::client";
inline constexpr char kIsCopybitSupportedOutFormatServer[] =
    "HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::server";
inline constexpr char kIsCopybitSupportedOutFormatPassthrough[] =
    "HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::passthrough";
inline constexpr char kGetCopybitDefaultOutFormatClient[] =
    "HIDL::IHwCameraResourceService::getCopybitDefaultOutFormat::client";
inline constexpr char kGetCopybitDefaultOutFormatServer[] =
    "HIDL::IHwCameraResourceService::getCopybitDefaultOutFormat::server";
inline constexpr char kGetCopybitDefaultOutFormatPassthrough[] =
    "HIDL::IHwCameraResourceService::getCopybitDefaultOutFormat::passthrough";
inline constexpr char kGetCopybitOutUsageClient[] =
    "HIDL::IHwCameraResourceService::getCopybitOutUsage::client";
inline constexpr char kGetCopybitOutUsageServer[] =
    "HIDL::IHwCameraResourceService::getCopybitOutUsage::server";
inline constexpr char kGetCopybitOutUsagePassthrough[] =
    "HIDL::IHwCameraResourceService::getCopybitOutUsage::passthrough";
inline constexpr char kJpegencodeClient[] = "HIDL::IHwCameraResourceService::jpegencode::client";
inline constexpr char kJpegencodeServer[] = "HIDL::IHwCameraResourceService::jpegencode::server";
inline constexpr char kJpegencodePassthrough[] =
    "HIDL::IHwCameraResourceService::jpegencode::passthrough";
inline constexpr char kCopybitClient[] = "HIDL::IHwCameraResourceService::copybit::client";
inline constexpr char kCopybitServer[] = "HIDL::IHwCameraResourceService::copybit::server";
inline constexpr char kCopybitPassthrough[] =
    "HIDL::IHwCameraResourceService::copybit::passthrough";
inline constexpr char kJpegOpenClientClient[] =
    "HIDL::IHwCameraResourceService::jpegOpenClient::client";
inline constexpr char kJpegOpenClientServer[] =
    "HIDL::IHwCameraResourceService::jpegOpenClient::server";
inline constexpr char kJpegOpenClientPassthrough[] =
    "HIDL::IHwCameraResourceService::jpegOpenClient::passthrough";
inline constexpr char kJpegCloseClientClient[] =
    "HIDL::IHwCameraResourceService::jpegCloseClient::client";
inline constexpr char kJpegCloseClientServer[] =
    "HIDL::IHwCameraResourceService::jpegCloseClient::server";
inline constexpr char kJpegCloseClientPassthrough[] =
    "HIDL::IHwCameraResourceService::jpegCloseClient::passthrough";

// Base-interface methods are traced under this interface's name only in the passthrough
// wrapper; the proxy and stub trace the interface's own methods only.
inline constexpr char kInterfaceChainPassthrough[] =
    "HIDL::IHwCameraResourceService::interfaceChain::passthrough";
inline constexpr char kDebugPassthrough[] = "HIDL::IHwCameraResourceService::debug::passthrough";
inline constexpr char kInterfaceDescriptorPassthrough[] =
    "HIDL::IHwCameraResourceService::interfaceDescriptor::passthrough";
inline constexpr char kGetHashChainPassthrough[] =
    "HIDL::IHwCameraResourceService::getHashChain::passthrough";
inline constexpr char kLinkToDeathPassthrough[] =
    "HIDL::IHwCameraResourceService::linkToDeath::passthrough";
inline constexpr char kPingPassthrough[] = "HIDL::IHwCameraResourceService::ping::passthrough";
inline constexpr char kGetDebugInfoPassthrough[] =
    "HIDL::IHwCameraResourceService::getDebugInfo::passthrough";
inline constexpr char kNotifySyspropsChangedPassthrough[] =
    "HIDL::IHwCameraResourceService::notifySyspropsChanged::passthrough";
inline constexpr char kUnlinkToDeathPassthrough[] =
    "HIDL::IHwCameraResourceService::unlinkToDeath::passthrough";

}  // namespace trace_names
}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
