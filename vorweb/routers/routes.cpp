// The route table of the web API.  Later views add their line here.
#include "controller/aggregator.h"
#include "controller/arp.h"
#include "controller/auth.h"
#include "controller/hotspot.h"
#include "controller/lan.h"
#include "controller/modem.h"
#include "controller/nat.h"
#include "controller/p2p.h"
#include "controller/route.h"
#include "controller/startup.h"
#include "controller/status.h"
#include "controller/system.h"
#include "controller/switch.h"
#include "controller/vpn.h"
#include "controller/wan.h"
#include "controller/wifi.h"
#include "middlewares/blocker.h"
#include "routers/engine.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/modlock.h"

namespace vorweb::routers {

// Merges two sources: model and role from the identity record, the rest from the start-up values
// and HasModem. A failed load is printed and not returned, so the engine is still built.
Gates ReadGates() {
  Gates g;
  {
    zucfgvor::Vor vor = zucfgvor::New();
    // Runs at the closing brace on both branches, which is why model and role are assigned inside
    // the scope.
    auto done = zu::Defer([&] { vor.Unload(); });
    if (auto e = vor.Load()) {
      std::puts(e.text().c_str());
      // Neither fallback value opens the nat, ipsec or l2tp gate, so those routes are absent after
      // a failed load.
      g.model = "BALTO";
      g.role = "device";
    } else {
      // Upper case lets Routes compare the prefix ARDEN- whatever the stored case.
      g.model = controller::ToUpper(vor.GetModel());
      g.role = vor.GetRole();
    }
  }
  const auto& s = controller::StartupValues();
  g.area = s.area;
  g.hasWan = s.hasWan;
  g.hasLan = s.hasLan;
  g.hasHotspot = s.hasHotspot;
  g.hasWifi = s.hasWifi;
  g.hasModem = controller::HasModem();
  return g;
}

void Routes(Engine& e, const Gates& g) {
  using namespace controller;
  const bool notMorbel = g.area != "MORBEL";
  // Without a token.
  e.Handle({"GET"}, "/logo", NoToken, LogoHandler);
  e.Handle({"PUT"}, "/reset_password", NoToken, ResetPasswordHandler);
  e.Handle({"POST"}, "/auth/login", NoToken, LoginHandler);
  // The path itself contains refresh_token, so this GET also empties the limiter's table.
  e.Handle({"GET"}, "/auth/refresh_token", NoToken, RefreshTokenHandler);
  // Behind the token check.
  e.Handle({"POST"}, "/password", Token, ChangePasswordHandler);
  e.Handle({"GET"}, "/navigator", Token, NavigatorHandler);
  e.Handle({"GET", "PUT"}, "/network/aggregator", Token, Aggregator, notMorbel);
  e.Handle({"GET"}, "/status/device", Token, DeviceStatus);
  e.Handle({"GET"}, "/status/netspeed", Token, NetSpeed);
  e.Handle({"GET"}, "/status/zuiface", Token, ZUiface);
  e.Handle({"GET"}, "/status/arp", Token, Arp);
  e.Handle({"GET"}, "/status/network", Token, NetworkStatus);
  e.Handle({"GET"}, "/system/device/reboot", Token, Reboot);
  e.Handle({"GET"}, "/system/device/upgrade", Token, Upgrade);
  // Unqualified, Init would name this namespace's engine builder, which does not fit Handler.
  e.Handle({"GET"}, "/system/device/init", Token, controller::Init);
  e.Handle({"GET", "PUT"}, "/advanced/nat", Token, Nat, g.role == "aggserv");
  e.Handle({"GET", "PUT"}, "/advanced/p2p", Token, P2Phandler, notMorbel);
  e.Handle({"GET", "PUT"}, "/advanced/route", Token, RouteHandler, notMorbel);
  e.Handle({"GET", "PUT"}, "/network/wan", Token, Wan, g.hasWan);
  e.Handle({"GET", "PUT"}, "/network/lan", Token, Lan, g.hasLan);
  e.Handle({"GET", "PUT"}, "/network/hotspot", Token, HotSpot, g.hasHotspot);
  e.Handle({"GET", "PUT"}, "/network/wifi", Token, Wifi, g.hasWifi && notMorbel);
  e.Handle({"GET", "PUT"}, "/network/modem", Token, Modem, g.hasModem);
  // rfind from position 0 is a prefix test; ARDEN- has six characters, so size 7 asks for at least
  // one more: ARDEN-1 passes, ARDEN- alone does not.
  e.Handle({"GET", "PUT"}, "/advanced/ipsec", Token, Ipsec, g.model.size() >= 7 && g.model.rfind("ARDEN-", 0) == 0);
  e.Handle({"GET", "PUT"}, "/advanced/l2tp", Token, L2tp, g.model.size() >= 7 && g.model.rfind("ARDEN-", 0) == 0);
  e.Handle({"GET", "PUT"}, "/advanced/switch", Token, Switch, notMorbel);
  (void)g;
}

// The gates are read once here, so a model or role changed later alters the table just when an
// engine is built again. Routes runs before the engine is handed out, as serving threads must not
// see the map change.
std::unique_ptr<Engine> Init(const std::string& static_dir) {
  Gates g = ReadGates();
  auto e = std::make_unique<Engine>(std::make_shared<middlewares::ZuBlocker>("all", 1000), static_dir);
  Routes(*e, g);
  return e;
}

}  // namespace vorweb::routers
