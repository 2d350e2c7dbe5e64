// vorprov: the provisioning run at boot (no arguments; always exit status 0).
#include <cstdlib>

#include "vorprov/vorprov.h"

int main() {
  vorprov::Settings s;
  if (const char* m = std::getenv("MODEL")) s.model = m;
  vorprov::Run(s);
  return 0;
}
