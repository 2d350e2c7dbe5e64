// vorbroker: writes the local broker's bridge to the management cloud just before the
// broker starts and removes it once the broker has started or stopped, so the file that
// holds the bridge's password exists only while the broker reads its configuration.
#pragma once

#include <string>

#include "zucore/error.h"

namespace vorbroker {

// Where the bridge file goes and the TLS files it names (installed by vorprov).
struct Paths {
  std::string conf = "/etc/mosquitto/conf.d/vor_cc.conf";
  std::string cafile = "/etc/mosquitto/ca_certificates/ca.crt";
  std::string certfile = "/etc/mosquitto/certs/client.pem";
  std::string keyfile = "/etc/mosquitto/certs/client.key";
};

// The values of the bridge: role, area, broker address and key from the provisioning
// record, the device id from the environment.
struct Bridge {
  std::string role;
  std::string address;
  std::string key;  // the bridge's password: never logged
  std::string dev_id;
  std::string area;
};

// The bridge file's text (25 lines).  Every value becomes part of a configuration line,
// so each is checked first: address and key must be non-empty without blanks or control
// characters, device id and area names of letters, digits, '_' and '-'.  An error names
// the value that was refused (never the key's text).
zu::Error BridgeConf(const Bridge& b, const Paths& p, std::string& out);

// "startpre": reads the provisioning record and DEVID and creates the bridge file anew
// (mode 0640, group of the broker's user, through a rename: an existing path, link or
// not, is replaced and never written through).  Failures are logged at trace level.
void StartPre(const Paths& p);
// "startpost" / "stoppost": removes the bridge file; a missing file is no error.
void Remove(const Paths& p);

// The command line: `vorbroker action [t]`.  Returns the exit status.
int Main(int argc, const char* const* argv, const Paths& p, const char* revision);

}  // namespace vorbroker
