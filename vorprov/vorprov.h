// vorprov: the provisioning run at boot.  Brings the device's files in line with its
// provisioning record (zuprov): the TLS certificate and key files of the management clients
// and the broker's bridge, the package-source line, and, for a newly provisioned device,
// the area and role of the identity record followed by one reboot.
#pragma once

#include <string>
#include <string_view>

#include "zucore/error.h"

namespace vorprov {

struct Settings {
  // Prefix of every installed path ("" for the real root); tests use a temporary tree.
  std::string root;
  // The environment's MODEL: "ARDEN-..." models take their package source from /etc/vpt.
  std::string model;
};

// One installed file: its path relative to the root (also the digest's prefix), its mode,
// and whether it is the broker's key (group of the broker's user).
struct InstalledFile {
  const char* rel;
  unsigned mode;
  bool broker_group;
};
inline constexpr InstalledFile kFiles[6] = {
    {"etc/vor/ssl/ca.crt", 0644, false},
    {"etc/vor/ssl/client.pem", 0644, false},
    {"etc/vor/ssl/client.key", 0600, false},
    {"etc/mosquitto/ca_certificates/ca.crt", 0644, false},
    {"etc/mosquitto/certs/client.pem", 0644, false},
    {"etc/mosquitto/certs/client.key", 0640, true},
};

// SHA-256 (64 lowercase hexadecimal digits) of the relative path immediately followed by
// the file's bytes: the digest the provisioning record lists for each file.
std::string FileDigest(std::string_view rel, std::string_view bytes);

// Strict standard base64 (RFC 4648 alphabet, "=" fill only at the end, length a multiple
// of 4; no line breaks or blanks).  False on anything else.
bool Base64Decode(std::string_view in, std::string& out);

// Checks a package-source line: one line of printable characters, "deb" or "deb-src"
// first, and no option that turns off the signature checks (trusted, allow-insecure,
// allow-weak, allow-downgrade-to-insecure).
zu::Error CheckSourceLine(std::string_view line);

// The package-source file for a model.
std::string SourceListPath(std::string_view model);

// The whole run (logged; never fails the process).  The identity record and the
// provisioning record are read from their modules' paths (zucfgvor::SetPath,
// zuprov::SetPath).
void Run(const Settings& s);

}  // namespace vorprov
