// The live status intake: a client of the local broker ("vorweb") that subscribes the
// modem IMSI, modem status and aggregation status topics and keeps the latest of each in
// the stores of zustatus.  vorweb publishes nothing.
#pragma once

#include <string>

#include "zucore/context.h"

namespace vorweb::zumqtt {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string password = "kotlaw";  // the broker account of the user "vorweb"; never logged
};

// The intake task: builds the client from the identity record (device id and class word
// of the topics), connects and resubscribes on every connection, and runs until `ctx` is
// cancelled.  Without an identity record it only waits for the cancellation.
void Run(zu::Context ctx, Settings s);

}  // namespace vorweb::zumqtt
