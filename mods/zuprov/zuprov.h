// The device's provisioning record (module zuprov): what the factory or the management
// cloud hands a device once, read by vorprov (certificate files, package source, area and
// role), vorbroker (the cloud bridge) and voragent (the boot notification).
//
// Storage: one JSON file, /etc/vor/provision.json, mode 0600 (it holds the broker key).
// Delivery: a new record is dropped as /etc/vor/provision.json.new; Take() checks it,
// stores it in place of the old one and removes the drop, and says that it was new.
//
//   zuprov::Record r;  bool fresh = false;
//   if (auto e = zuprov::Take(r, fresh)) ...      // vorprov, once per boot
//   if (auto e = zuprov::Read(r)) ...             // everyone else
//
// File form (keys of the JSON object; all optional, texts unless said):
//   "mqttAddr" cloud broker address ("host" or "host:port"), "mqttKey" the bridge's password,
//   "aptSource" package-source line, "ifname" uplink interface, "area", "role",
//   "fileSha256" list of digests, "fileContent" list of base64 contents (entry i of each
//   belongs to installed file i).
// The broker key is never logged nor put into an error text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"

namespace zuprov {

struct Record {
  std::string mqttAddr;
  std::string mqttKey;  // secret
  std::string aptSource;
  std::string ifname;
  std::string area;
  std::string role;
  std::vector<std::string> fileSha256;
  std::vector<std::string> fileContent;
};

// Settings of the module (program start; tests point them into a temporary directory).
void SetPath(std::string path);  // default "/etc/vor/provision.json"
const std::string& Path();
// Where a newly delivered record is dropped: Path() + ".new".
std::string PendingPath();

// Reads the stored record.  Errors: the file's read error (kind NotFound when there is
// none) or the decoding error naming the field.
zu::Error Read(Record& out);
// Parses a record from its JSON text.
zu::Error Parse(std::string_view text, Record& out);

// Takes a newly delivered record when one is waiting: parses it, stores it as the record
// (mode 0600, atomically) and removes the drop; `fresh` is then true.  Else reads the
// stored record with `fresh` false.  A drop that does not parse is left where it is and
// reported (the stored record is not touched).
zu::Error Take(Record& out, bool& fresh);

// The local broker's user (default "mosquitto"): files the broker reads after it has dropped
// root (the bridge's key) or that hold its secrets are given that user's primary group.
void SetBrokerUser(std::string user);
const std::string& BrokerUser();
// The primary group of BrokerUser(); false when the user does not exist.
bool BrokerGid(gid_t& gid);

// Lowercase hexadecimal SHA-256 of the record's stored text (what identifies "the same
// record" across boots); empty when the file cannot be read.
std::string StoredDigest();

// The local broker's user (default "mosquitto"): files the broker reads after it has dropped
// root (the bridge's key) or that hold its secrets are given that user's primary group.
void SetBrokerUser(std::string user);
const std::string& BrokerUser();
// The primary group of BrokerUser(); false when the user does not exist.
bool BrokerGid(gid_t& gid);

// Lowercase hexadecimal SHA-256 of `data` (64 digits).
std::string Sha256Hex(std::string_view data);

// True for a non-empty name of letters, digits, '_' and '-' only (areas, device ids: they
// become topic levels and configuration words).
bool IsName(std::string_view s);
// True when `s` has no control character (bytes below 0x20 and 0x7f) and no blank.
bool IsWord(std::string_view s);

}  // namespace zuprov
