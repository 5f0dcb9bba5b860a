// Build settings and the two payloads carried in the executable image.
// Each executable links one generated variant file that defines these.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vun {

struct BuildSettings {
  std::wstring cliVersion;          // names the CLI cache folder, e.g. "1.1.9"
  std::wstring runtimeVersion;      // the pinned runtime version, e.g. "1.3.12"
  std::wstring runtimeAssetURL;     // download address of bun-windows-x64.zip
  std::string runtimeAssetSHA256;   // 64 lowercase hex digits
  std::wstring productSite;         // https://... of the product
  unsigned downloadSilenceSeconds;  // the longest a download waits for the server to send anything
};

const BuildSettings& buildSettings();

// Views into the image's read-only data; never copied.
std::span<const std::byte> cliBundle();
std::span<const std::byte> embeddedRuntime();

}  // namespace vun
